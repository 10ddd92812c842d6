/*
 * Checks how the `tun` and `tuic-server` sections of a BaseConfig are read from a reply and
 * written back. A helper for each section wraps the body under its key, decodes the whole
 * configuration and writes out that one member, or returns "ERROR " with the message. The tables
 * compare exact strings, so they fix key order, omitted fields and error columns. Reading uses
 * hyphenated keys and writing uses camelCase, so what is written cannot simply be read again.
 */
#include <gtest/gtest.h>

#include "core-controller/records/base-config.h"

namespace tolvane::core_controller {
namespace {

// The written "tun" member of the configuration read from a reply holding `tun_body` under "tun".
std::string tun_written(std::string_view tun_body) {
  // The body is pasted in as it stands, so it has to be one complete JSON value. The text in front
  // of it shifts the columns of the errors.
  auto config = BaseConfig::deserialize(std::string(R"({"tun":)") + std::string(tun_body) + "}");
  if (!config) return "ERROR " + config.error().message();
  std::string out;
  // Writing just this member keeps the expected strings free of the other configuration fields.
  config->tun.write(out);
  return out;
}

// The counterpart of tun_written for the `tuic-server` section. It decodes a complete
// configuration too, so a refusal inside the section fails the whole read.
std::string tuic_written(std::string_view body) {
  auto config = BaseConfig::deserialize(std::string(R"({"tuic-server":)") + std::string(body) + "}");
  if (!config) return "ERROR " + config.error().message();
  std::string out;
  config->tuic_server.write(out);
  return out;
}

// The six fields that open each written tun section, at their defaults. The closing brace is
// missing on purpose: a case appends its optional fields, then `fileDescriptor`, and closes the
// object itself.
constexpr std::string_view kTunPrefix = R"({"enable":false,"device":"","stack":"Mixed","dnsHijack":[],"autoRoute":false,"autoDetectInterface":false)";

// Optional fields are left out when missing or null, but an empty list counts as given and is
// written as `[]`. The order follows the record, not the input: `sendmsgx` is read first, yet
// `recvmsgx` is written before it, and both come after `fileDescriptor`. Unlisted pairs go last,
// and a repeated one keeps its later value.
TEST(TunConfig, WrittenForms) {
  struct Case {
    std::string_view tun;
    std::string expected;
  };
  const std::string p(kTunPrefix);
  const Case cases[] = {
      {"{}", p + R"(,"fileDescriptor":0})"},
      {R"({"mtu":null})", p + R"(,"fileDescriptor":0})"},
      {R"({"mtu":4294967295})", p + R"(,"mtu":4294967295,"fileDescriptor":0})"},
      {R"({"inet4-address":[]})", p + R"(,"inet4Address":[],"fileDescriptor":0})"},
      {R"({"udp-timeout":-1,"file-descriptor":-1})", p + R"(,"udpTimeout":-1,"fileDescriptor":-1})"},
      {R"({"exclude-src-port":[53,65535],"exclude-src-port-range":["1000:2000"]})",
       p + R"(,"excludeSrcPort":[53,65535],"excludeSrcPortRange":["1000:2000"],"fileDescriptor":0})"},
      {R"({"include-uid":[0,4294967295],"include-android-user":[-1],"sendmsgx":true,"recvmsgx":false})",
       p + R"(,"includeUid":[0,4294967295],"includeAndroidUser":[-1],"fileDescriptor":0,"recvmsgx":false,"sendmsgx":true})"},
      // Written keys are not read keys: the pair is kept and the field keeps its default.
      {R"({"dnsHijack":["any:53"]})", p + R"(,"fileDescriptor":0,"dnsHijack":["any:53"]})"},
      {R"({"x":1,"x":2})", p + R"(,"fileDescriptor":0,"x":2})"},
      {R"({"dns\u002dhijack":["a"]})",
       R"({"enable":false,"device":"","stack":"Mixed","dnsHijack":["a"],"autoRoute":false,"autoDetectInterface":false,"fileDescriptor":0})"},
      {R"({"stack":"gVisor"})",
       R"({"enable":false,"device":"","stack":"gVisor","dnsHijack":[],"autoRoute":false,"autoDetectInterface":false,"fileDescriptor":0})"},
      {R"({"stack":"gvisor"})",
       R"({"enable":false,"device":"","stack":"gvisor","dnsHijack":[],"autoRoute":false,"autoDetectInterface":false,"fileDescriptor":0})"},
      {R"({"auto-redirect-iproute2-fallback-rule-index":32768,"gso":true,"gso-max-size":65536})",
       p + R"(,"gso":true,"gsoMaxSize":65536,"autoRedirectIproute2FallbackRuleIndex":32768,"fileDescriptor":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tun_written(c.tun), c.expected) << c.tun;
}

// In the first row the 7 bytes of prefix and the 13 of `{"stack":null` give column 20. Null is
// fine for `mtu` but not for `file-descriptor` or a list element, and a null `mtu` still counts as
// the first occurrence when the key is repeated. A fraction is refused even when it is whole, as
// in 1500.0.
TEST(TunConfig, Refusals) {
  struct Case {
    std::string_view tun;
    std::string_view error;
  };
  // Columns count from the start of `{"tun":`, 7 bytes.
  const Case cases[] = {
      {R"({"stack":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"dns-hijack":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"mtu":1500.0})", "invalid type: floating point `1500.0`, expected u32 at line 1 column 20"},
      {R"({"mtu":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"mtu":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"mtu":null,"mtu":1})", "duplicate field `mtu` at line 1 column 24"},
      {R"({"exclude-src-port":[65536]})", "invalid value: integer `65536`, expected u16 at line 1 column 33"},
      {R"({"exclude-src-port-range":[1000]})", "invalid type: integer `1000`, expected a string at line 1 column 38"},
      {R"({"include-uid":[null]})", "invalid type: null, expected u32 at line 1 column 27"},
      {R"({"enable":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"file-descriptor":null})", "invalid type: null, expected i64 at line 1 column 30"},
      {R"({"udp-timeout":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {R"("tun")", "invalid type: string \"tun\", expected struct TunConfig at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(tun_written(c.tun), "ERROR " + std::string(c.error)) << c.tun;
}

// The five fields written even when nothing was given. The remaining ones appear only when they
// hold a value.
constexpr std::string_view kTuicDefault = R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":""})";

// A null `mux-option` is omitted, while `{}` and `[]` are written as an empty `muxOption`. Lists
// fill fields by position: `[true]` sets `padding`, and `[true,"10 Mbps"]` sets `enabled` and `up`
// of `brutal`. Unlisted keys are kept at the top level, so `privateKey` shows up twice, but are
// dropped inside `mux-option`.
TEST(TuicServer, WrittenForms) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{}", kTuicDefault},
      {R"({"private-key":"k","max-idle-time":-1})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"k","echKey":"","maxIdleTime":-1})"},
      {R"({"privateKey":"k"})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","privateKey":"k"})"},
      {R"({"max-idle-time":null,"mux-option":null,"token":null})", kTuicDefault},
      {R"({"mux-option":{}})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{}})"},
      {R"({"mux-option":{"unlisted":[1,2],"padding":false}})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{"padding":false}})"},
      {R"({"mux-option":{"brutal":[true,"10 Mbps"]}})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{"brutal":{"enabled":true,"up":"10 Mbps"}}})"},
      {R"({"mux-option":{"brutal":{"up":"5"}}})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{"brutal":{"enabled":false,"up":"5"}}})"},
      {R"({"mux-option":[true]})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{"padding":true}})"},
      {R"({"mux-option":[]})",
       R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":"","muxOption":{}})"},
      {R"({"users":{"a":"x","a":"y"},"token":["t"],"alpn":["h3"],"cwnd":32,"bbr-profile":"p","client-auth-type":"none"})",
       R"({"enable":false,"listen":"","token":["t"],"users":{"a":"y"},"clientAuthType":"none","certificate":"","privateKey":"","echKey":"","alpn":["h3"],"cwnd":32,"bbrProfile":"p"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tuic_written(c.body), c.expected) << c.body;
}

// For 1.5 the sum is 15 bytes of prefix plus 20 up to the last digit, so column 35. The surplus
// rows show how long the lists may be: two elements for `mux-option`, three for `brutal`. The
// duplicate check also applies inside nested objects, as with `padding`.
TEST(TuicServer, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Columns count from the start of `{"tuic-server":`, 15 bytes.
  const Case cases[] = {
      {R"({"max-idle-time":1.5})", "invalid type: floating point `1.5`, expected isize at line 1 column 35"},
      {R"({"max-idle-time":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected isize at line 1 column 51"},
      {R"({"users":["a"]})", "invalid type: sequence, expected a map at line 1 column 24"},
      {R"({"users":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"token":"t"})", "invalid type: string \"t\", expected a sequence at line 1 column 27"},
      {R"({"enable":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"private-key":"a","private-key":"b"})", "duplicate field `private-key` at line 1 column 47"},
      {R"({"mux-option":"x"})", "invalid type: string \"x\", expected struct MuxOption at line 1 column 32"},
      {R"({"mux-option":[true,null,1]})", "trailing characters at line 1 column 41"},
      {R"({"mux-option":{"brutal":5}})", "invalid type: integer `5`, expected struct BrutalOption at line 1 column 40"},
      {R"({"mux-option":{"brutal":[true,"a","b",1]}})", "trailing characters at line 1 column 54"},
      {R"({"mux-option":{"brutal":{"up":1}}})", "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"mux-option":{"padding":true,"padding":false}})", "duplicate field `padding` at line 1 column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(tuic_written(c.body), "ERROR " + std::string(c.error)) << c.body;
}

}  // namespace
}  // namespace tolvane::core_controller
