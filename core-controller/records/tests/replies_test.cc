// Fixture replies of the proxy, provider, rule and version records, read and written back, and the
// malformed replies each of them refuses.
#include <gtest/gtest.h>

#include <functional>

#include "core-controller/records/providers.h"
#include "core-controller/records/proxy.h"
#include "core-controller/records/reply-decoding.h"
#include "core-controller/records/rules.h"
#include "core-controller/records/tests/json-compare.h"
#include "core-controller/records/records.h"
#include "core-controller/records/version.h"
#include "libs/json/reader.h"

namespace tolvane::core_controller {
namespace {

using testing::compare_json;
using testing::read_fixture;

// Reads a body as T and returns the record written back. A failed read gives "ERROR " and the
// message instead, so one string comparison can check either a written form or a refusal. T needs
// a static deserialize, whose result carries a value or an error, and a to_json.
template <class T>
std::string written(std::string_view body) {
  auto record = T::deserialize(body);
  if (!record) return "ERROR " + record.error().message();
  return record->to_json();
}

// Does for a single proxy what written does for the other records. It goes through the free
// functions for proxies, whose writer fills a string supplied by the caller. The "ERROR " prefix
// is the same, so both helpers fit one table in MalformedReplies.
std::string proxy_written(std::string_view body) {
  auto proxy = deserialize_core_proxy_json(body);
  if (!proxy) return "ERROR " + proxy.error().message();
  std::string out;
  serialize_core_proxy_json(out, *proxy);
  return out;
}

// Each reply is read as its own record type and written out, and the result is compared with a
// second fixture. The expectation is a separate file because writing changes the text: keys such
// as `routing-mark` become `routingMark`, and missing fields appear with their defaults.
TEST(ControllerReplies, FixturesAreWrittenBack) {
  struct Case {
    std::string_view reply;
    std::string_view expected;
    std::function<std::string(std::string_view)> write;
  };
  const Case cases[] = {
      {"proxies.reply.json", "proxies.written.json", written<Proxies>},
      {"proxy-providers.reply.json", "proxy-providers.written.json", written<ProxyProviders>},
      {"rule-providers.reply.json", "rule-providers.written.json", written<RuleProviders>},
      {"rules.reply.json", "rules.written.json", written<Rules>},
      {"group.reply.json", "group.written.json", written<Groups>},
      {"version.reply.json", "version.written.json", written<MihomoVersion>},
  };
  for (const auto& c : cases) {
    // If the read fails, out holds the "ERROR " text, which the failure output prints after the
    // fixture name, so the decode message can be seen there.
    const std::string out = c.write(read_fixture(c.reply));
    // compare_json returns a description of the difference, and an empty string means the two
    // documents match.
    EXPECT_EQ(compare_json(read_fixture(c.expected), out), "") << c.reply << ": " << out;
  }
}

// The exact text written for a proxy that was given only the name "n". Comparisons with it are
// plain string comparisons, so both the key order and the defaults count: a missing type is
// written as "Direct", and `now` and `all` are left out when they have no value.
constexpr std::string_view kBareProxy =
    R"({"alive":false,"history":[],"extra":{},"name":"n","udp":false,"uot":false,"type":"Direct","xudp":false,)"
    R"("tfo":false,"mptcp":false,"smux":false,"interface":"","dialerProxy":"","routingMark":0,"providerName":""})";

// Covers defaults, renamed keys, and text that must survive unchanged. The read key `routing-mark`
// comes back as `routingMark`, while type names keep the spelling they arrived with, even one like
// "Made-Up".
TEST(Proxy, WrittenForms) {
  EXPECT_EQ(proxy_written(R"({"name":"n"})"), kBareProxy);
  // The reader that takes a URL must give the same record as the direct path through
  // proxy_written. The URL "u" leaves no trace in the written proxy.
  EXPECT_EQ(read_json_proxy(R"({"name":"n"})", "u")->to_json(), kBareProxy);
  // Null is accepted for `now` and `all` and counts as missing. Other fields are stricter: a null
  // `name` is refused in MalformedReplies.
  EXPECT_EQ(proxy_written(R"({"name":"n","now":null,"all":null})"), kBareProxy);
  // `now` is written ahead of `alive`. substr(1) drops the opening brace of kBareProxy so that
  // `{"now":"a",` can take its place.
  EXPECT_EQ(proxy_written(R"({"name":"n","now":"a"})"), std::string(R"({"now":"a",)") + std::string(kBareProxy.substr(1)));
  EXPECT_TRUE(proxy_written(R"({"type":"vless"})").find(R"("type":"vless")") != std::string::npos);
  EXPECT_TRUE(proxy_written(R"({"type":"Made-Up"})").find(R"("type":"Made-Up")") != std::string::npos);
  EXPECT_TRUE(proxy_written(R"({"routing-mark":-1})").find(R"("routingMark":-1)") != std::string::npos);
  // The camelCase key is unlisted: the field stays empty and the stored pair follows.
  const std::string twice = proxy_written(R"({"dialerProxy":"x"})");
  EXPECT_TRUE(twice.find(R"("dialerProxy":"",)") != std::string::npos) << twice;
  // The written object therefore holds `dialerProxy` twice, first the empty field and then, after
  // the last listed field, the pair kept from the reply.
  EXPECT_TRUE(twice.ends_with(R"("providerName":"","dialerProxy":"x"})")) << twice;
  // A history entry may also be a list, read by position as time and then delay. `["t",5]` fills
  // both, and `[]` leaves an empty time and a delay of 0.
  auto history = proxy_written(R"({"history":[["t",5],[]]})");
  EXPECT_TRUE(history.find(R"("history":[{"time":"t","delay":5},{"time":"","delay":0}])") != std::string::npos);
}

// Wrappers and delays accept a list as well as an object, with list elements filling the fields in
// order: `[12]` is a delay of 12, and `[]` leaves the defaults.
TEST(Proxy, OtherRecords) {
  // 4294967295 is the largest value a u32 holds, so it must pass; one more is refused in
  // MalformedReplies. The unlisted `message` is dropped here, whereas a proxy keeps its unlisted
  // pairs.
  EXPECT_EQ(written<ProxyDelay>(R"({"delay":4294967295,"message":"x"})"), R"({"delay":4294967295})");
  EXPECT_EQ(written<ProxyDelay>("[12]"), R"({"delay":12})");
  EXPECT_EQ(written<ProxyDelay>("{}"), R"({"delay":0})");
  EXPECT_EQ(written<Groups>(R"({"proxies":[{"name":"n"}]})"), std::string(R"({"proxies":[)") + std::string(kBareProxy) + "]}");
  EXPECT_EQ(written<Groups>("[]"), R"({"proxies":[]})");
  // A name repeated inside the `proxies` map is not an error. The later entry replaces the earlier
  // one, so the proxy called "old" is gone. Repeating the field `proxies` itself is refused.
  EXPECT_EQ(written<Proxies>(R"({"proxies":{"n":{"name":"old"},"n":{"name":"n"}}})"),
            std::string(R"({"proxies":{"n":)") + std::string(kBareProxy) + "}}");
  EXPECT_EQ(written<Proxies>("{}"), R"({"proxies":{}})");
}

// Matching ignores letter case but compares the whole name. "URL-Test" fails against URLTest
// because of its hyphen, and "selecto" fails because a prefix is not enough. Types built from free
// text, such as "wireguard2", follow the same rule.
TEST(Proxy, TypeNameMatching) {
  const ProxyType selector = ProxyType(ProxyTypeTraits::Kind::Selector);
  EXPECT_TRUE(type_name_matches(selector, "selector"));
  EXPECT_TRUE(type_name_matches(selector, "SELECTOR"));
  EXPECT_TRUE(type_name_matches(selector, "SeLeCtOr"));
  EXPECT_FALSE(type_name_matches(ProxyType(ProxyTypeTraits::Kind::URLTest), "URL-Test"));
  EXPECT_TRUE(type_name_matches(ProxyType(ProxyTypeTraits::Kind::URLTest), "urltest"));
  EXPECT_TRUE(type_name_matches(ProxyType::from_text("wireguard2"), "WireGuard2"));
  EXPECT_FALSE(type_name_matches(selector, "selecto"));
}

TEST(Proxy, ExcludeTypeFilter) {
  // Pairs of group and member. The entry for "H" checks that other groups are skipped, and
  // "unknown" is deliberately missing from the type table below.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"G", "a"}, {"H", "b"}, {"G", "direct-1"}, {"G", "unknown"}, {"G", "sel"}, {"G", "c"}};
  const std::unordered_map<std::string, ProxyType> table = {
      {"a", ProxyType(ProxyTypeTraits::Kind::Vless)},
      {"direct-1", ProxyType(ProxyTypeTraits::Kind::Direct)},
      {"sel", ProxyType(ProxyTypeTraits::Kind::Selector)},
      {"c", ProxyType(ProxyTypeTraits::Kind::Trojan)}};
  // Returns a pointer into table, or null for a name it does not hold. The pointers stay valid
  // because table is const and outlives each filter built in this test.
  auto lookup = [&](std::string_view name) -> const ProxyType* {
    auto it = table.find(std::string(name));
    return it == table.end() ? nullptr : &it->second;
  };
  // Collects the members of group "G" that the filter lets through. type_of is a parameter so that
  // the last check can swap in a lookup that finds nothing.
  auto members = [&](std::vector<std::string> excluded, std::function<const ProxyType*(std::string_view)> type_of) {
    ExcludeTypeFilter f{pairs, std::move(type_of), excluded};
    std::vector<std::string> out;
    while (auto m = exclude_type_filter_next(f, "G")) out.emplace_back(*m);
    // Once exhausted, the filter must keep returning nothing when asked again.
    EXPECT_FALSE(exclude_type_filter_next(f, "G").has_value());
    return out;
  };
  // Traced through the pairs: "a" is Vless and stays, "b" belongs to H, "direct-1" matches
  // "direct", "unknown" has no type and stays, "sel" matches "SELECTOR" in spite of its case, and
  // "c" is Trojan and stays.
  EXPECT_EQ(members({"direct", "SELECTOR"}, lookup), (std::vector<std::string>{"a", "unknown", "c"}));
  EXPECT_EQ(members({}, lookup), (std::vector<std::string>{"a", "direct-1", "unknown", "sel", "c"}));
  // A member whose type cannot be found is kept, so with no types at all the exclusion list
  // removes nothing.
  EXPECT_EQ(members({"direct"}, [](std::string_view) -> const ProxyType* { return nullptr; }),
            (std::vector<std::string>{"a", "direct-1", "unknown", "sel", "c"}));
}

TEST(ProvidersAndRules, WrittenForms) {
  // An empty proxy provider writes null for `updatedAt` and `subscriptionInfo`.
  EXPECT_EQ(written<ProxyProvider>("{}"),
            R"({"name":"","type":"Proxy","vehicleType":"File","proxies":[],"testUrl":"","expectedStatus":"",)"
            R"("updatedAt":null,"subscriptionInfo":null})");
  // For a rule provider a missing `updatedAt` is an empty string, not null. The map key "r" is not
  // copied into `name`, which stays empty.
  EXPECT_EQ(written<RuleProviders>(R"({"providers":{"r":{}}})"),
            R"({"providers":{"r":{"behavior":"Domain","format":"YamlRule","name":"","ruleCount":0,"type":"Proxy",)"
            R"("updatedAt":"","vehicleType":"File"}}})");
  EXPECT_EQ(written<ProxyProviders>("[]"), R"({"providers":{}})");
  EXPECT_EQ(written<ProxyProviders>(R"({"version":1})"), R"({"providers":{}})");
  // "remote" keeps its lower case on the way out, although the default vehicle type is written as
  // "File".
  EXPECT_TRUE(written<ProxyProvider>(R"({"type":"Rule","vehicleType":"remote"})")
                  .starts_with(R"({"name":"","type":"Rule","vehicleType":"remote",)"));
  // An empty object is different from a missing one: it yields four zero figures, where a missing
  // `subscriptionInfo` is written as null.
  EXPECT_TRUE(written<ProxyProvider>(R"({"subscriptionInfo":{}})")
                  .ends_with(R"("subscriptionInfo":{"Upload":0,"Download":0,"Total":0,"Expire":0}})"));
  // The smallest signed 64-bit integer must come back digit for digit, which a detour through a
  // floating point value would not promise.
  EXPECT_TRUE(written<ProxyProvider>(R"({"subscriptionInfo":{"Expire":-9223372036854775808}})")
                  .ends_with(R"("Expire":-9223372036854775808}})"));
  EXPECT_EQ(written<Rules>("{}"), R"({"rules":[]})");
  EXPECT_EQ(written<Rules>("[]"), R"({"rules":[]})");
  // The outer list stands for the Rules record and its first element for the `rules` field, which
  // here holds one rule. Both `index` and `size` are signed, so -1 passes.
  EXPECT_EQ(written<Rules>(R"([[{"type":"Match","index":-1,"size":-1}]])"),
            R"({"rules":[{"type":"Match","index":-1,"payload":"","proxy":"","size":-1}]})");
}

// The whole message is compared, position included. For a wrong scalar the column is its last
// byte: in `{"name":null}` null covers columns 9 to 12, so 12 is reported. A list or object of the
// wrong kind is reported before its bracket is consumed, which is why `[]` for a proxy gives
// column 0. A duplicate field is reported at the end of the second key, before its value is read.
TEST(ControllerReplies, MalformedReplies) {
  struct Case {
    std::string_view name;
    std::function<std::string(std::string_view)> read;
    std::string_view body;
    std::string_view error;
  };
  // Short names for the readers keep the table rows readable. Each one turns a failed read into
  // the "ERROR " text that the loop at the end expects.
  const auto proxy = proxy_written;
  const auto delay = written<ProxyDelay>;
  const auto proxies = written<Proxies>;
  const auto groups = written<Groups>;
  const auto pp = written<ProxyProviders>;
  const auto one = written<ProxyProvider>;
  const auto rp = written<RuleProviders>;
  const auto rules = written<Rules>;
  const auto version = written<MihomoVersion>;
  // The prefix `{"x":` takes 5 bytes and opens one level; 127 brackets follow. The last of them
  // opens level 128, where the reader stops, at column 5 + 127 = 132. The nesting sits under a key
  // that MihomoVersion does not list, so the limit covers such values too.
  const std::string deep = std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + "}";
  // Number rows sit just outside their range, such as 65536 for a u16 or 2147483648 for an i32.
  // Lists that are too long fail at the first surplus element: in `[1,2]` a delay takes one value,
  // so the 2 at column 4 is trailing.
  const Case cases[] = {
      {"proxy as a list", proxy, "[]", "invalid type: sequence, expected struct Proxy at line 1 column 0"},
      {"name twice", proxy, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"routing-mark twice", proxy, R"({"routing-mark":1,"routing-mark":2})",
       "duplicate field `routing-mark` at line 1 column 32"},
      {"null name", proxy, R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"string boolean", proxy, R"({"udp":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 12"},
      {"routing mark too big", proxy, R"({"routing-mark":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
      {"history not a list", proxy, R"({"history":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {"extra not a map", proxy, R"({"extra":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {"extra entry", proxy, R"({"extra":{"u":"x"}})", "invalid type: string \"x\", expected struct Extra at line 1 column 17"},
      {"history delay", proxy, R"({"history":[{"delay":65536}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 26"},
      {"history too long", proxy, R"({"history":[["t",1,2]]})", "trailing characters at line 1 column 20"},
      {"history entry", proxy, R"({"history":[5]})", "invalid type: integer `5`, expected struct DelayHistory at line 1 column 13"},
      {"type not a string", proxy, R"({"type":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"second value", proxy, R"({"name":"a"} {"name":"b"})", "trailing characters at line 1 column 14"},
      {"delay too big", delay, R"({"delay":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"delay list too long", delay, "[1,2]", "trailing characters at line 1 column 4"},
      {"delay text", delay, R"("1")", "invalid type: string \"1\", expected struct ProxyDelay at line 1 column 3"},
      {"proxies not a map", proxies, R"({"proxies":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {"proxies twice", proxies, R"({"proxies":{},"proxies":{}})", "duplicate field `proxies` at line 1 column 23"},
      {"proxies reply", proxies, "5", "invalid type: integer `5`, expected struct Proxies at line 1 column 1"},
      {"groups reply", groups, "null", "invalid type: null, expected struct Groups at line 1 column 4"},
      {"group element", groups, R"({"proxies":[1]})", "invalid type: integer `1`, expected struct Proxy at line 1 column 13"},
      {"providers null", pp, R"({"providers":null})", "invalid type: null, expected a map at line 1 column 17"},
      {"providers two maps", pp, "[{},{}]", "trailing characters at line 1 column 5"},
      {"providers twice", pp, R"({"providers":{},"providers":{}})", "duplicate field `providers` at line 1 column 27"},
      {"provider as list", pp, R"({"providers":{"a":[]}})",
       "invalid type: sequence, expected struct ProxyProvider at line 1 column 18"},
      {"provider name twice", one, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"null vehicleType", one, R"({"vehicleType":null})", "invalid type: null, expected a string at line 1 column 19"},
      {"null proxies", one, R"({"proxies":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {"expire too big", one, R"({"subscriptionInfo":{"Expire":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 50"},
      {"five figures", one, R"({"subscriptionInfo":[1,2,3,4,5]})", "trailing characters at line 1 column 30"},
      {"figures as text", one, R"({"subscriptionInfo":"x"})",
       "invalid type: string \"x\", expected struct SubScriptionInfo at line 1 column 23"},
      {"Upload twice", one, R"({"subscriptionInfo":{"Upload":1,"Upload":2}})",
       "duplicate field `Upload` at line 1 column 40"},
      {"rule count negative", rp, R"({"providers":{"r":{"ruleCount":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {"rule count too big", rp, R"({"providers":{"r":{"ruleCount":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {"rule provider updatedAt null", rp, R"({"providers":{"r":{"updatedAt":null}}})",
       "invalid type: null, expected a string at line 1 column 35"},
      {"rules null", rules, R"({"rules":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"rules twice", rules, R"({"rules":[],"rules":[]})", "duplicate field `rules` at line 1 column 19"},
      {"rules reply", rules, R"("x")", "invalid type: string \"x\", expected struct Rules at line 1 column 3"},
      {"rule as list", rules, R"({"rules":[[]]})", "invalid type: sequence, expected struct Rule at line 1 column 10"},
      {"rule index", rules, R"({"rules":[{"index":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {"rule size fraction", rules, R"({"rules":[{"size":1.5}]})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 21"},
      {"rule payload null", rules, R"({"rules":[{"payload":null}]})",
       "invalid type: null, expected a string at line 1 column 25"},
      {"rule type null", rules, R"({"rules":[{"type":null}]})", "invalid type: null, expected a string at line 1 column 22"},
      {"rule payload twice", rules, R"({"rules":[{"payload":"a","payload":"b"}]})",
       "duplicate field `payload` at line 1 column 34"},
      {"version as list", version, "[]", "invalid type: sequence, expected struct MihomoVersion at line 1 column 0"},
      {"meta null", version, R"({"meta":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {"version twice", version, R"({"version":"a","version":"b"})", "duplicate field `version` at line 1 column 24"},
      {"version number", version, R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"deep nesting", version, deep,
       "recursion limit exceeded at line 1 column 132"},
  };
  // The row name goes into the failure output, since several rows share nearly the same message.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), "ERROR " + std::string(c.error)) << c.name;
}

TEST(Version, ReadAndWritten) {
  EXPECT_EQ(written<MihomoVersion>("{}"), R"({"meta":false,"version":""})");
  // `premium` is not among the defaults written above, yet it is kept and placed after them. The
  // keys inside it come out sorted, with `a` before `b`, although they were read the other way
  // round.
  EXPECT_EQ(written<MihomoVersion>(R"({"version":"v1.19.0","meta":true,"premium":{"b":1,"a":2}})"),
            R"({"meta":true,"version":"v1.19.0","premium":{"a":2,"b":1}})");
}

// An error body may be an object or a one-element list. Unlisted members are skipped, nested ones
// included, and a missing message reads as an empty string rather than a failure.
TEST(Version, ErrorResponses) {
  auto message = [](std::string_view body) {
    auto e = ErrorResponse::deserialize(body);
    return e ? e->message : "ERROR " + e.error().message();
  };
  EXPECT_EQ(message(R"({"message":"Body invalid","code":400,"extra":{"a":[1]}})"), "Body invalid");
  EXPECT_EQ(message(R"(["resource not found"])"), "resource not found");
  EXPECT_EQ(message("{}"), "");
  EXPECT_EQ(message("[]"), "");
  // The list form has room for the message only, so the second element is refused where it starts,
  // at column 6.
  EXPECT_EQ(message(R"(["a","b"])"), "ERROR trailing characters at line 1 column 6");
  EXPECT_EQ(message(R"({"message":1})"), "ERROR invalid type: integer `1`, expected a string at line 1 column 12");
  EXPECT_EQ(message(R"({"message":"a","message":"b"})"), "ERROR duplicate field `message` at line 1 column 24");
  EXPECT_EQ(message("5"), "ERROR invalid type: integer `5`, expected struct ErrorResponse at line 1 column 1");
}

TEST(Version, CommandArguments) {
  // Arguments are parsed into a JSON value first and only then read as a channel. Errors from the
  // second step carry no line or column, unlike those of the reply readers. "PARSE " tells a
  // syntax failure from a refused channel.
  auto channel = [](std::string_view args) {
    auto v = json::parse_lenient(args);
    if (!v) return "PARSE " + v.error().message();
    auto c = read_update_channel(*v);
    return c ? std::string(core_update_channel_text(*c)) : "ERROR " + c.error().message();
  };
  EXPECT_EQ(channel(R"("alpha")"), "alpha");
  // A channel may be a plain string or an object whose single key is the channel name. The value
  // under that key must be null, so `true` is refused, as are an object with no key and one with
  // two.
  EXPECT_EQ(channel(R"({"alpha":null})"), "alpha");
  EXPECT_EQ(channel(R"("release")"), "release");
  EXPECT_EQ(channel(R"({"alpha":true})"), "ERROR invalid type: boolean `true`, expected unit");
  EXPECT_EQ(channel("{}"), "ERROR invalid value: map, expected map with a single key");
  EXPECT_EQ(channel(R"({"alpha":null,"auto":null})"), "ERROR invalid value: map, expected map with a single key");
  EXPECT_EQ(channel("5"), "ERROR invalid type: integer `5`, expected string or map");
  EXPECT_EQ(channel(R"("nightly")"), "ERROR unknown variant `nightly`, expected one of `release`, `alpha`, `auto`");

  // Joins the two texts of a level, the upper case name and the lower case query form, so that one
  // comparison checks both.
  auto level = [](std::string_view args) {
    auto v = json::parse_lenient(args);
    auto l = read_log_level_argument(*v);
    return l ? std::string(log_level_text(*l)) + "/" + std::string(log_level_query_text(*l))
             : "ERROR " + l.error().message();
  };
  EXPECT_EQ(level(R"("warning")"), "WARNING/warning");
  EXPECT_EQ(level(R"("WARNING")"), "WARNING/warning");
  // Just the all-upper and all-lower spellings are accepted. This is an exact match, not the
  // case-blind one used for proxy types.
  EXPECT_EQ(level(R"("Warning")"),
            "ERROR unknown variant `Warning`, expected one of `DEBUG`, `INFO`, `WARNING`, `ERROR`, `SILENT`, "
            "`debug`, `info`, `warning`, `error`, `silent`");
  EXPECT_EQ(level("null"), "ERROR invalid type: null, expected a string");
}

TEST(ReplyDecoding, Failures) {
  // The URL is used for nothing but the text of the decode errors, which quote it in parentheses.
  const std::string url = "http://localhost/proxies";
  // A failed request whose body is an ErrorResponse yields its message.
  EXPECT_EQ(failed_reply_text("get all proxies failed, ", read_json_response(R"({"message":"boom","x":1})", url)), "boom");
  EXPECT_EQ(failed_reply_text("get all proxies failed, ", read_json_response(R"(["boom"])", url)), "boom");
  // An empty or foreign body gives the operation's phrase and the decode failure.
  EXPECT_EQ(failed_reply_text("get all proxies failed, ", read_json_response("", url)),
            "get all proxies failed, error decoding response body for url (http://localhost/proxies)");
  // The phrase comes from the caller and is put in front unchanged. The parser's own complaint is
  // left out of this text.
  EXPECT_EQ(failed_reply_text("flush fakeip cache failed, ", read_json_response("not json", url)),
            "flush fakeip cache failed, error decoding response body for url (http://localhost/proxies)");
  auto empty = read_json_response("", url);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrorKind::Decode));
  // The outer message names the URL, while root_cause keeps the parser's reason. Column 0 means
  // that nothing was read.
  EXPECT_EQ(empty.error().root_cause(), "EOF while parsing a value at line 1 column 0");

  // A proxy reply followed by a second value fails; white space after it is fine.
  auto trailing = read_json_proxy(R"({"name":"a"}{"name":"b"})", url);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "error decoding response body for url (http://localhost/proxies)");
  // The first object takes 12 bytes, so the second value begins at column 13.
  EXPECT_EQ(trailing.error().root_cause(), "trailing characters at line 1 column 13");
  EXPECT_TRUE(read_json_proxy("{\"name\":\"a\"}\r\n\t ", url).has_value());

  auto too_big = read_json_delay(R"({"delay":4294967296})", url);
  ASSERT_FALSE(too_big);
  // full() joins the outer message and the root cause with a colon, so both the URL and the exact
  // reason are visible.
  EXPECT_EQ(too_big.error().full(),
            "error decoding response body for url (http://localhost/proxies): invalid value: integer `4294967296`, "
            "expected u32 at line 1 column 19");
  EXPECT_EQ(read_json_delay(R"({"delay":88})", url)->delay, 88u);

  auto base = decode_reply_body<MihomoVersion>(R"({"meta":true,"version":"v1"})", url);
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->meta);
}

// The reply is a bare object from proxy name to delay, with no field around it. A repeated name
// keeps its last value: "a" goes from 120 to 80, which leaves two entries. Delays are u32, so -1
// is refused.
TEST(ReplyDecoding, GroupDelays) {
  auto delays = GroupDelays::deserialize(R"({"a":120,"b":0,"a":80})");
  ASSERT_TRUE(delays);
  EXPECT_EQ(delays->delays.at("a"), 80u);
  EXPECT_EQ(delays->delays.size(), 2u);
  EXPECT_EQ(compare_json(R"({"a":80,"b":0})", delays->to_json(), {""}), "");
  EXPECT_EQ(GroupDelays::deserialize(R"({"a":-1})").error().message(),
            "invalid value: integer `-1`, expected u32 at line 1 column 7");
}

}  // namespace
}  // namespace tolvane::core_controller
