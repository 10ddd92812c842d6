/*
 * Checks how `BaseConfig` reads a JSON reply and writes it back. Bodies go through
 * `BaseConfig::deserialize`, which yields either a record or an error with a message. Listed keys
 * are read in kebab-case and written in camelCase, and unlisted keys are carried in `other_keys`
 * to the tail of the output. Two helpers turn both outcomes into plain text, so tables of cases
 * can compare strings. The refusal tables pin message wording and position, so a change in the
 * reader's error text shows up here.
 */
#include <gtest/gtest.h>

#include "core-controller/records/base-config.h"
#include "core-controller/records/tests/json-compare.h"

namespace tolvane::core_controller {
namespace {

using testing::compare_json;
using testing::read_fixture;

// The `tun` object of a default record, spliced whole into `default_written`. The stack defaults
// to the named value `Mixed`, while `dnsHijack` is an empty list and not null.
constexpr std::string_view kDefaultTun =
    R"({"enable":false,"device":"","stack":"Mixed","dnsHijack":[],"autoRoute":false,"autoDetectInterface":false,"fileDescriptor":0})";
constexpr std::string_view kDefaultTuic =
    R"({"enable":false,"listen":"","certificate":"","privateKey":"","echKey":""})";

// Spells out the complete output of a default record, in written order. The tests compare it as an
// exact string, so adding, moving or renaming a listed key means editing this text as well.
std::string default_written() {
  return std::string(R"({"port":0,"socksPort":0,"redirPort":0,"tproxyPort":0,"mixedPort":0,"tun":)") +
         std::string(kDefaultTun) + R"(,"tuicServer":)" + std::string(kDefaultTuic) +
         R"(,"ssConfig":"","vmessConfig":"","authentication":null,"skipAuthPrefixes":null,"lanAllowedIps":null,)"
         R"("lanDisallowedIps":null,"allowLan":false,"bindAddress":"","inboundTfo":false,"inboundMptcp":false,)"
         R"("mode":"rule","unifiedDelay":false,"logLevel":"INFO","ipv6":false,"interfaceName":"","routingMark":0,)"
         R"("geoxUrl":{"geoIp":"","mmdb":"","asn":"","geoSite":""},"geoAutoUpdate":false,"geoUpdateInterval":0,)"
         R"("geodataMode":false,"geodataLoader":"","geositeMatcher":"","tcpConcurrent":false,)"
         R"("findProcessMode":"Off","sniffing":false,"globalUa":"","etagSupport":false,"keepAliveInterval":0,)"
         R"("keepAliveIdle":0,"disableKeepAlive":false})";
}

// A failed read comes back as text starting with "ERROR ", so a case that expects a written member
// fails with the reader's message and `error()` is touched only when there is one.
std::string base_config_written(std::string_view body) {
  auto config = BaseConfig::deserialize(body);
  if (!config) return "ERROR " + config.error().message();
  return config->to_json();
}

// The opposite of `base_config_written`: a body that is accepted yields "(read fine)", which
// matches no expected message, so an unexpected success fails the comparison.
std::string error_of(std::string_view body) {
  auto config = BaseConfig::deserialize(body);
  return config ? "(read fine)" : config.error().message();
}

TEST(BaseConfig, EmptyObjectIsTheDefaultRecord) {
  // Whitespace before, inside the lines around and after the object must not count as trailing
  // characters.
  EXPECT_EQ(base_config_written(" \t\r\n{}\n "), default_written());
  EXPECT_EQ(BaseConfig{}.to_json(), default_written());
  // Compares the records themselves too, which would catch a field that differs but does not show
  // in the JSON.
  EXPECT_EQ(*BaseConfig::deserialize("{}"), BaseConfig{});
}

// Reads the fixture twice: once for the written text, once to look at single fields that the text
// comparison cannot tell apart from their key spelling.
TEST(BaseConfig, FixtureReplyIsWrittenWithCamelCaseKeys) {
  const std::string out = base_config_written(read_fixture("configs.reply.json"));
  EXPECT_EQ(compare_json(read_fixture("configs.written.json"), out), "") << out;
  auto config = *BaseConfig::deserialize(read_fixture("configs.reply.json"));
  EXPECT_EQ(config.mixed_port, 7897);
  EXPECT_EQ(config.log_level, LogLevel::Warning);
  EXPECT_EQ(config.find_process_mode, FindProcessMode::Strict);
  // A stack name outside the known kinds is kept as an "other" value and does not fail the read.
  EXPECT_TRUE(config.tun.stack.is_other());
  EXPECT_EQ(config.socks_port, 7891);
  // `socks_port` is 7891 while the camelCase `socksPort` holds 1080: the two spellings are
  // separate keys on input, and the second lands among the unknown ones.
  EXPECT_EQ(config.other_keys.at("socksPort"), 1080);
  EXPECT_EQ(config.other_keys.size(), 3u);
}

// The input key `socksPort` is not the listed `socks-port`, so the field stays 0 and the unknown
// 1080 is appended after the last listed key. The output then holds `socksPort` twice, which is
// why the test searches text and does not parse it.
TEST(BaseConfig, CamelCaseKeyIsKeptAsUnknownAndWrittenTwice) {
  const std::string out = base_config_written(R"({"socksPort":1080})");
  EXPECT_NE(out.find(R"("socksPort":0,)"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("disableKeepAlive":false,"socksPort":1080})")) << out;
}

// Several input spellings map to one written spelling: `warning` is written as `WARNING` and `off`
// as `Off`.
TEST(BaseConfig, EnumerationSpellings) {
  struct Case {
    std::string_view body;
    std::string_view written_member;
  };
  const Case cases[] = {
      {R"({"log-level":"warning"})", R"("logLevel":"WARNING")"},
      {R"({"log-level":"SILENT"})", R"("logLevel":"SILENT")"},
      {R"({"find-process-mode":"off"})", R"("findProcessMode":"Off")"},
      {R"({"find-process-mode":"Always"})", R"("findProcessMode":"Always")"},
      {R"({"mode":"global"})", R"("mode":"global")"},
      {R"({"mode":"direct"})", R"("mode":"direct")"},
  };
  // Looks for the one member in the full output, so the defaults around it do not matter to the
  // case.
  for (const auto& c : cases) EXPECT_NE(base_config_written(c.body).find(c.written_member), std::string::npos) << c.body;
}

TEST(BaseConfig, ValuesThatReadFine) {
  EXPECT_NE(base_config_written(R"({"mixed-port":7890})").find(R"("mixedPort":7890)"), std::string::npos);
  EXPECT_NE(base_config_written(R"({"routing-mark":-1})").find(R"("routingMark":-1)"), std::string::npos);
  // Null and an empty list are different values for `authentication`, and each must survive the
  // round trip.
  EXPECT_NE(base_config_written(R"({"authentication":null})").find(R"("authentication":null)"), std::string::npos);
  EXPECT_NE(base_config_written(R"({"authentication":[]})").find(R"("authentication":[])"), std::string::npos);
  EXPECT_NE(base_config_written(R"({"geox-url":{"mmdb":"m"}})").find(R"("geoxUrl":{"geoIp":"","mmdb":"m","asn":"","geoSite":""})"),
            std::string::npos);
  // The hyphen given as an escape matches the plain key.
  EXPECT_NE(base_config_written(R"({"mixed\u002dport":7890})").find(R"("mixedPort":7890)"), std::string::npos);
  // An unknown key given twice keeps its last value and is written once.
  const std::string twice = base_config_written(R"({"external-controller":"a","external-controller":"b"})");
  // Matching from the last listed key to the closing brace proves that the first value, "a", was
  // not written as well.
  EXPECT_TRUE(twice.ends_with(R"("disableKeepAlive":false,"external-controller":"b"})")) << twice;
  // A null unknown key is kept as null.
  EXPECT_TRUE(base_config_written(R"({"x":null})").ends_with(R"(,"x":null})"));
}

// Each body holds one fault. Columns count from 1 and normally name the last character consumed:
// in `{"port":1,"port":2}` the second key closes at column 16, so the duplicate is reported before
// its value is read. A bracket of the wrong kind is reported before it is consumed, so
// `{"tun":[]}` gives column 7, the colon, and a top-level array gives column 0.
TEST(BaseConfig, StrictReaderRefusals) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Enumerations are matched exactly: `log-level` takes all upper or all lower case, so `Warning`
  // is refused. Numbers keep their kind: 7890.0 and 7e3 are floating point even though their
  // values are whole, and 65536 is one past the top of a u16.
  const Case cases[] = {
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
      {R"({"authentication":null,"authentication":[]})", "duplicate field `authentication` at line 1 column 39"},
      {R"({"geox-url":{"mmdb":"a","mmdb":"b"}})", "duplicate field `mmdb` at line 1 column 30"},
      {R"({"mixed-port":7890.0})", "invalid type: floating point `7890.0`, expected u16 at line 1 column 20"},
      {R"({"mixed-port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 19"},
      {R"({"mixed-port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 16"},
      {R"({"mixed-port":null})", "invalid type: null, expected u16 at line 1 column 18"},
      {R"({"mixed-port":"7890"})", "invalid type: string \"7890\", expected u16 at line 1 column 20"},
      {R"({"mixed-port":7e3})", "invalid type: floating point `7000.0`, expected u16 at line 1 column 17"},
      {R"({"allow-lan":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"bind-address":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"authentication":[1]})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"tun":null})", "invalid type: null, expected struct TunConfig at line 1 column 11"},
      {R"({"tun":[]})", "invalid type: sequence, expected struct TunConfig at line 1 column 7"},
      {R"({"tuic-server":null})", "invalid type: null, expected struct TuicServer at line 1 column 19"},
      {R"({"geox-url":null})", "invalid type: null, expected struct GeoXUrl at line 1 column 16"},
      {R"({"mode":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"mode":"Global"})", "unknown variant `Global`, expected one of `rule`, `global`, `direct` at line 1 column 16"},
      {R"({"log-level":"Warning"})",
       "unknown variant `Warning`, expected one of `DEBUG`, `INFO`, `WARNING`, `ERROR`, `SILENT`, `debug`, `info`, "
       "`warning`, `error`, `silent` at line 1 column 22"},
      {R"({"find-process-mode":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"find-process-mode":"OFF"})",
       "unknown variant `OFF`, expected one of `Strict`, `Always`, `Off`, `strict`, `always`, `off` at line 1 column 26"},
      {R"([{"port":1}])", "invalid type: sequence, expected struct BaseConfig at line 1 column 0"},
      {"null", "invalid type: null, expected struct BaseConfig at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"({"port" 1})", "expected `:` at line 1 column 9"},
      {R"({"port":1,})", "trailing comma at line 1 column 11"},
      {R"({"port":1)", "EOF while parsing an object at line 1 column 9"},
      {R"({"ipv6":ture})", "expected ident at line 1 column 10"},
      {"{\n  \"port\": 1,\n  \"port\": 2\n}", "duplicate field `port` at line 3 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

// Pins both sides of the nesting limit: 127 levels read, 128 do not.
TEST(BaseConfig, DepthLimitCountsTheOutermostObject) {
  auto nest = [](int levels) {
    // The record itself is the first level; the unknown key's value adds the rest.
    std::string body = R"({"deep":)";
    // Starts at 1 because the record's own brace is already one level, so `nest(128)` adds 127
    // brackets.
    for (int i = 1; i < levels; ++i) body += "[";
    for (int i = 1; i < levels; ++i) body += "]";
    return body + "}";
  };
  EXPECT_TRUE(BaseConfig::deserialize(nest(127)).has_value());
  // The prefix `{"deep":` is 8 characters and the 127th bracket is at 8 + 127 = 135, so the error
  // is raised on the bracket that opens level 128.
  EXPECT_EQ(error_of(nest(128)), "recursion limit exceeded at line 1 column 135");
}

}  // namespace
}  // namespace tolvane::core_controller
