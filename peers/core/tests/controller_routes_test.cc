/*
 * Drives the controller's routes in process, with no socket: a request goes straight into
 * ControllerRoutes::handle and the reply's status and JSON are checked. Each fixture test starts
 * from the same parsed configuration in its own temporary home. Within a test the state carries
 * over from call to call, so the order of requests matters: selections, delay histories, patches
 * and closed connections show up in later reads.
 */
#include "peers/core/controller-routes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/base/ascii.h"

#include "libs/test-support/temp-dir.h"

namespace tolvane::peers::core {
namespace {

namespace fs = std::filesystem;

// The tests depend on details here. "HK 01" and "a/b" need percent-encoding in a path, JP-timeout
// is the member whose delay tests time out, and node_a.b belongs to Auto-Select but not to Proxy.
// The counts asserted below (four proxies, three groups, two rules, two payload entries) come from
// this text, so change them together.
constexpr const char* kConfig = R"(
mixed-port: 7897
mode: rule
proxies:
  - {name: "HK 01", type: ss, server: 127.0.0.1, port: 8388}
  - {name: JP-timeout, type: vmess, server: 127.0.0.1, port: 443}
  - {name: node_a.b, type: trojan, server: 127.0.0.1, port: 443}
  - {name: "a/b", type: http, server: 127.0.0.1, port: 80}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto-Select, "HK 01", JP-timeout, "a/b"]}
  - {name: Auto-Select, type: url-test, url: "http://127.0.0.1/t", proxies: ["HK 01", JP-timeout, node_a.b]}
  - {name: Balance, type: load-balance, proxies: ["HK 01"]}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.test, b.test]}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)";

// The member order matters: home is initialised from tmp, and routes, built from *state, is
// declared after it and so destroyed before it. The optionals delay construction until SetUp has a
// parsed configuration.
struct Fixture : ::testing::Test {
  test_support::TempDir tmp{"routes"};
  const fs::path home = tmp.path;
  std::optional<CoreState> state;
  std::optional<ControllerRoutes> routes;

  void SetUp() override {
    auto cfg = parse_core_config(kConfig, home);
    // A fatal assertion, because the next line dereferences cfg.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().full();
    state.emplace(std::move(*cfg));
    routes.emplace(*state);
  }

  Reply call(std::string method, std::string target, std::string body = "") {
    return routes->handle(Request{std::move(method), std::move(target), std::move(body)});
  }
  // For requests that must answer 200. A reply without a body becomes a null Json, so the caller's
  // comparison fails instead of an empty optional being read.
  Json get(std::string target) {
    Reply r = call("GET", std::move(target));
    EXPECT_EQ(r.status, 200u);
    return r.body.value_or(Json());
  }
};

TEST(Target, SplitsBeforeDecodingAndDecodesTheQueryAsAForm) {
  Target t = parse_target("/proxies/a%2Fb/delay?timeout=5000&url=http%3A%2F%2Fx.test%2Fa+b");
  // Splitting comes before decoding, so the encoded slash stays inside its segment: "proxies",
  // "a/b", "delay". Decoding first would give four segments and lose the proxy's name.
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[1], "a/b");
  EXPECT_EQ(t.param("timeout"), "5000");
  // In the query a plus sign stands for a space, hence "a b" at the end.
  EXPECT_EQ(t.param("url"), "http://x.test/a b");
  // A trailing slash yields an empty last segment rather than being dropped, so a request with an
  // empty name can be told from one for the whole list.
  EXPECT_EQ(parse_target("/proxies/").segments, (std::vector<std::string>{"proxies", ""}));
  // Malformed escapes pass through unchanged: %zz has no hex digits and %4 is cut short, while the
  // three valid escapes before them become bytes.
  EXPECT_EQ(percent_decode("%E8%87%AA%zz%4", false), "\xE8\x87\xAA%zz%4");
}

TEST_F(Fixture, VersionProxiesAndGroupsInTheCoresKeys) {
  EXPECT_EQ(get("/version"), (Json{{"meta", true}, {"version", "v1.19.0-standin"}}));
  Json proxies = get("/proxies")["proxies"];
  for (const char* name : {"DIRECT", "REJECT", "HK 01", "a/b", "Proxy", "Auto-Select", "GLOBAL"})
    EXPECT_TRUE(proxies.contains(name)) << name;
  Json hk = proxies["HK 01"];
  // The reply uses the core's own type names, not the spelling in the file: ss becomes
  // Shadowsocks, and url-test becomes URLTest below.
  EXPECT_EQ(hk["type"], "Shadowsocks");
  for (const char* key : {"dialer-proxy", "routing-mark", "provider-name", "history", "extra", "udp", "xudp"})
    EXPECT_TRUE(hk.contains(key)) << key;
  EXPECT_EQ(proxies["Proxy"]["now"], "Auto-Select");
  EXPECT_EQ(proxies["Auto-Select"]["type"], "URLTest");
  // A load-balance group has no single current member, so the key is absent, not empty.
  EXPECT_EQ(proxies["Balance"].contains("now"), false);

  Json groups = get("/group")["proxies"];
  // The three configured groups plus the built-in GLOBAL, which comes last.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups.back()["name"], "GLOBAL");
  EXPECT_EQ(get("/group/Proxy")["all"].size(), 4u);
  // "HK 01" exists, but as a plain proxy; the group route answers 404 for it just as for an
  // unknown name.
  EXPECT_EQ(call("GET", "/group/HK%2001").status, 404u);
  EXPECT_EQ(call("GET", "/group/none").status, 404u);
  EXPECT_EQ(get("/proxies/a%2Fb")["name"], "a/b");
}

TEST_F(Fixture, DelayTestsAreDeterministicAndSomeMembersTimeOut) {
  Json first = get("/proxies/HK%2001/delay?timeout=5000&url=http%3A%2F%2F127.0.0.1%2F");
  Json again = get("/proxies/HK%2001/delay?timeout=5000&url=http%3A%2F%2F127.0.0.1%2F");
  ASSERT_TRUE(first["delay"].is_number_unsigned());
  EXPECT_EQ(first, again);
  // The measured delay is kept because it serves below both as a time limit and as the expected
  // history entry.
  std::uint32_t d = first["delay"];

  Reply timeout = call("GET", "/proxies/JP-timeout/delay?timeout=5000&url=http%3A%2F%2F127.0.0.1%2F");
  EXPECT_EQ(timeout.status, 504u);
  EXPECT_EQ((*timeout.body)["message"], "Timeout");
  // A time limit below the model's delay is a time-out too.
  EXPECT_EQ(call("GET", "/proxies/HK%2001/delay?timeout=" + std::to_string(d) + "&url=http%3A%2F%2F127.0.0.1%2F").status, 504u);
  // A missing timeout parameter is a bad request, while an unknown proxy is not found.
  EXPECT_EQ(call("GET", "/proxies/HK%2001/delay?url=x").status, 400u);
  EXPECT_EQ(call("GET", "/proxies/none/delay?timeout=1&url=x").status, 404u);

  Json history = get("/proxies/HK%2001")["history"];
  // Two successes and the time-out with limit d make three entries; the request refused with 400
  // leaves none. A time-out is stored as delay 0, and with that as the latest result the proxy is
  // no longer alive.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["delay"], d);
  EXPECT_EQ(history[2]["delay"], 0);
  EXPECT_EQ(get("/proxies/HK%2001")["alive"], false);

  Json group = get("/group/Auto-Select/delay?url=http%3A%2F%2F127.0.0.1%2Ft&timeout=5000");
  EXPECT_TRUE(group.contains("HK 01"));
  EXPECT_TRUE(group.contains("node_a.b"));
  // Members that time out are left out of a group's result instead of being listed with 0.
  EXPECT_FALSE(group.contains("JP-timeout"));
}

TEST_F(Fixture, SelectionFixingAndUnfixing) {
  EXPECT_EQ(call("PUT", "/proxies/Proxy", R"({"name":"HK 01"})").status, 204u);
  EXPECT_EQ(get("/proxies/Proxy")["now"], "HK 01");
  // node_a.b is a known proxy but not a member of Proxy, so it cannot be selected there.
  Reply missing = call("PUT", "/proxies/Proxy", R"({"name":"node_a.b"})");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(call("PUT", "/proxies/Proxy", R"({"nam":"x"})").status, 400u);
  // The name is a valid member, yet a load-balance group takes no selection.
  EXPECT_EQ(call("PUT", "/proxies/Balance", R"({"name":"HK 01"})").status, 400u);

  // On a url-test group a selection acts as a pin: "fixed" and "now" both show the chosen member
  // until DELETE clears the pin to an empty string.
  EXPECT_EQ(call("PUT", "/proxies/Auto-Select", R"({"name":"node_a.b"})").status, 204u);
  EXPECT_EQ(get("/group/Auto-Select")["fixed"], "node_a.b");
  EXPECT_EQ(get("/group/Auto-Select")["now"], "node_a.b");
  EXPECT_EQ(call("DELETE", "/proxies/Auto-Select").status, 204u);
  EXPECT_EQ(get("/group/Auto-Select")["fixed"], "");
  // The empty last segment is looked up as a name, and no proxy has it.
  EXPECT_EQ(call("DELETE", "/proxies/").status, 404u);
}

TEST_F(Fixture, ConfigsReadPatchAndReload) {
  Json cfg = get("/configs");
  EXPECT_EQ(cfg["mixed-port"], 7897);
  EXPECT_EQ(cfg["mode"], "rule");
  EXPECT_EQ(cfg["tun"]["stack"], "Mixed");
  EXPECT_TRUE(cfg.contains("geox-url"));
  EXPECT_TRUE(cfg["authentication"].is_null());

  EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"global","log-level":"warning"})").status, 204u);
  EXPECT_EQ(get("/configs")["mode"], "global");
  EXPECT_EQ(get("/configs")["log-level"], "warning");
  // One case for each way a patch can be bad: an unknown mode, a port above 65535, JSON that is
  // not an object (null and an array), and text that does not parse.
  for (const char* bad : {R"({"mode":"script"})", R"({"mixed-port":70000})", "null", "[1]", "{"})
    EXPECT_EQ(call("PATCH", "/configs", bad).status, 400u) << bad;
  // Still the value from the accepted patch, so none of the refused ones took effect.
  EXPECT_EQ(get("/configs")["mode"], "global");

  fs::path next = home / "next.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the reload reads it.
  std::ofstream(next) << "mixed-port: 7999\nproxies:\n  - {name: only, type: ss, server: 127.0.0.1, port: 1}\n";
  EXPECT_EQ(call("PUT", "/configs?force=true", Json{{"path", next.string()}}.dump()).status, 204u);
  EXPECT_EQ(get("/configs")["mixed-port"], 7999);
  EXPECT_TRUE(get("/proxies")["proxies"].contains("only"));
  // A reload replaces the proxies rather than merging them: "HK 01" is gone.
  EXPECT_FALSE(get("/proxies")["proxies"].contains("HK 01"));

  // Opening the file again truncates it, so the same path now holds an invalid configuration.
  std::ofstream(next) << "mode: nonsense\n";
  Reply refused = call("PUT", "/configs?force=true", Json{{"path", next.string()}}.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ((*refused.body)["message"], "invalid mode: nonsense");
  EXPECT_EQ(call("PUT", "/configs", R"({"path":"relative.yaml"})").status, 400u);
  EXPECT_TRUE(get("/proxies")["proxies"].contains("only"));  // a refused reload changes nothing
}

TEST_F(Fixture, ProvidersRulesConnectionsAndMaintenance) {
  Json providers = get("/providers/proxies")["providers"];
  EXPECT_EQ(providers["default"]["vehicleType"], "Compatible");
  // The "default" provider holds the four proxies from the file's own list.
  EXPECT_EQ(providers["default"]["proxies"].size(), 4u);
  EXPECT_EQ(call("GET", "/providers/proxies/none").status, 404u);
  EXPECT_EQ(call("PUT", "/providers/proxies/default").status, 204u);
  EXPECT_EQ(call("GET", "/providers/proxies/default/healthcheck").status, 204u);
  EXPECT_EQ(get("/providers/proxies/default/HK%2001/healthcheck?url=x&timeout=5000").contains("delay"), true);
  EXPECT_EQ(call("GET", "/providers/proxies/default/JP-timeout/healthcheck?url=x&timeout=5000").status, 504u);

  Json rules = get("/providers/rules")["providers"];
  // Two is the number of entries in the inline payload.
  EXPECT_EQ(rules["ads"]["ruleCount"], 2);
  EXPECT_EQ(rules["ads"]["behavior"], "Domain");
  EXPECT_EQ(call("PUT", "/providers/rules/ads").status, 204u);
  EXPECT_EQ(call("PUT", "/providers/rules/none").status, 404u);
  Json list = get("/rules")["rules"];
  ASSERT_EQ(list.size(), 2u);
  // RULE-SET,ads,REJECT appears with the core's type name, and its size is the entry count of the
  // provider it refers to.
  EXPECT_EQ(list[0], (Json{{"index", 0}, {"type", "RuleSet"}, {"payload", "ads"}, {"proxy", "REJECT"}, {"size", 2}}));

  Json conns = get("/connections");
  ASSERT_EQ(conns["connections"].size(), 3u);
  std::string id = conns["connections"][0]["id"];
  // The chain of the last rule's target, down the groups' current members.
  Json chains = conns["connections"][0]["chains"];
  // Chains run from the innermost proxy outwards. MATCH targets Proxy, whose current member is
  // Auto-Select, whose current member is a plain proxy, which makes three entries with Proxy last.
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[1], "Auto-Select");
  EXPECT_EQ(chains[2], "Proxy");
  EXPECT_EQ(call("DELETE", "/connections/" + id).status, 204u);
  EXPECT_EQ(get("/connections")["connections"].size(), 2u);
  // Without an id the request closes all connections that remain, here two.
  EXPECT_EQ(call("DELETE", "/connections").status, 204u);
  EXPECT_EQ(get("/connections")["connections"].size(), 0u);

  Reply upgrade = call("POST", "/upgrade?channel=alpha&force=true");
  EXPECT_EQ(upgrade.status, 500u);
  // Lower-casing first makes the check independent of the message's capital letters.
  EXPECT_NE(ascii_lower((*upgrade.body)["message"].get<std::string>()).find("already using latest version"),
            std::string::npos);
  EXPECT_EQ(call("POST", "/upgrade?channel=beta").status, 400u);
  for (const char* path : {"/upgrade/ui", "/upgrade/geo", "/configs/geo", "/cache/dns/flush", "/cache/fakeip/flush", "/restart"})
    EXPECT_LT(call("POST", path).status, 300u) << path;
  // A known path with the wrong method answers 405, an unknown path 404.
  EXPECT_EQ(call("GET", "/upgrade/ui").status, 405u);
  EXPECT_EQ(call("GET", "/nothing").status, 404u);
}

}  // namespace
}  // namespace tolvane::peers::core
