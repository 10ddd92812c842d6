// The page knobs of the stand-in core through its routes: named delays, failing provider updates,
// the count and churn of synthetic connections, the reported mode and the close record.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/test-support/temp-dir.h"
#include "peers/core/controller-routes.h"

namespace tolvane::peers::core {
namespace {

// The endings after "~" pick one delay outcome each: a number, a timeout and an error, while
// "plain" leaves the choice to the core. The providers are inline, so an update that fails does so
// because of a knob and not for want of a network.
constexpr const char* kConfig = R"(
mode: rule
proxies:
  - {name: "HK ~120", type: ss, server: 127.0.0.1, port: 8388}
  - {name: "JP ~timeout", type: vmess, server: 127.0.0.1, port: 443}
  - {name: "US ~error", type: trojan, server: 127.0.0.1, port: 443}
  - {name: plain, type: trojan, server: 127.0.0.1, port: 443}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK ~120", "JP ~timeout", "US ~error", plain]}
proxy-providers:
  sub: {type: inline, payload: [{name: sub-1, type: ss, server: 127.0.0.1, port: 8388}]}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.test]}
  bad: {type: inline, behavior: domain, payload: [b.test]}
rules:
  - MATCH,Proxy
)";

// The routes work on the very state object the tests change, which is how a knob set on the state
// shows up in the next reply. The state is declared first, so it is destroyed after the routes
// that refer to it.
struct Fixture : ::testing::Test {
  test_support::TempDir tmp{"view-knobs"};
  std::optional<CoreState> state;
  std::optional<ControllerRoutes> routes;

  // The state is built here because it needs a parsed configuration. A failed ASSERT in SetUp
  // keeps the test body from running, so no test dereferences an empty optional.
  void SetUp() override {
    auto cfg = parse_core_config(kConfig, tmp.path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().full();
    state.emplace(std::move(*cfg));
    routes.emplace(*state);
  }
  Reply call(std::string method, std::string target) { return routes->handle(Request{std::move(method), std::move(target), ""}); }
};

// "~0" and "plain" both carry 0 ms, so only the kind tells a delay of zero from no choice at all.
// "tilde ~x" shows that a tilde alone is not enough.
TEST(NamedDelay, ReadsTheValueTimeoutAndErrorFromTheName) {
  struct Case {
    const char* name;
    NamedDelay kind;
    std::uint32_t ms;
  } cases[] = {
      {"HK ~120", NamedDelay::Value, 120}, {"~0", NamedDelay::Value, 0},     {"JP ~timeout", NamedDelay::Timeout, 0},
      {"US ~error", NamedDelay::Error, 0}, {"plain", NamedDelay::None, 0},   {"tilde ~x", NamedDelay::None, 0},
  };
  for (const auto& c : cases) {
    auto d = named_delay(c.name);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.ms, c.ms) << c.name;
  }
}

TEST_F(Fixture, DelayAnswersFollowTheNames) {
  Reply value = call("GET", "/proxies/HK%20~120/delay?url=http%3A%2F%2Fx.test&timeout=5000");
  EXPECT_EQ(value.status, 200u);
  EXPECT_EQ((*value.body)["delay"], 120);
  // The same proxy now fails, since its 120 ms exceed the 100 ms the request allows. The status is
  // the one a proxy that never answers gives.
  EXPECT_EQ(call("GET", "/proxies/HK%20~120/delay?url=http%3A%2F%2Fx.test&timeout=100").status, 504u);
  EXPECT_EQ(call("GET", "/proxies/JP%20~timeout/delay?url=http%3A%2F%2Fx.test&timeout=5000").status, 504u);
  Reply error = call("GET", "/proxies/US%20~error/delay?url=http%3A%2F%2Fx.test&timeout=5000");
  EXPECT_EQ(error.status, 503u);
  EXPECT_EQ((*error.body)["message"], "An error occurred in the delay test");
}

TEST_F(Fixture, OnlyTheNamedProviderFailsItsUpdate) {
  ViewKnobs k;
  k.failing_providers = {"bad"};
  state->set_view_knobs(k);
  EXPECT_EQ(call("PUT", "/providers/rules/ads").status, 204u);
  Reply failed = call("PUT", "/providers/rules/bad");
  EXPECT_EQ(failed.status, 503u);
  EXPECT_NE((*failed.body)["message"].get<std::string>().find("bad"), std::string::npos);
}

TEST_F(Fixture, AProviderReportsTheUsageItsKnobGives) {
  // Asked before the knob is set: without usage the key is absent, not zero or null.
  EXPECT_FALSE(call("GET", "/providers/proxies/sub").body->contains("subscriptionInfo"));
  ViewKnobs k;
  k.provider_usage["sub"] = ProviderUsage{200, 300, 1000, 1900000000};
  state->set_view_knobs(k);
  Reply reply = call("GET", "/providers/proxies/sub");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ((*reply.body)["subscriptionInfo"], (Json{{"Upload", 200}, {"Download", 300}, {"Total", 1000}, {"Expire", 1900000000}}));
}

TEST(ProviderUsageKnob, ReadsItemsAndRefusesMalformedOnes) {
  ::setenv("TOLVANE_CORE_PROVIDER_USAGE", "sub:200:300:1000:0,other:1:2:3:4", 1);
  // The knobs come from the process environment, which the tests in this binary share, so the
  // variable is removed again at the end.
  auto k = read_view_knobs();
  ASSERT_TRUE(k.has_value()) << k.error().full();
  ASSERT_EQ(k->provider_usage.size(), 2u);
  EXPECT_EQ(k->provider_usage.at("sub").total, 1000);
  EXPECT_EQ(k->provider_usage.at("other").expire, 4);
  // In order: a field too few, a field too many, an empty name, a field that is no number, and a
  // negative number.
  for (const char* bad : {"sub:1:2:3", "sub:1:2:3:4:5", ":1:2:3:4", "sub:1:x:3:4", "sub:-1:2:3:4"}) {
    ::setenv("TOLVANE_CORE_PROVIDER_USAGE", bad, 1);
    EXPECT_FALSE(read_view_knobs().has_value()) << bad;
  }
  ::unsetenv("TOLVANE_CORE_PROVIDER_USAGE");
}

TEST_F(Fixture, SyntheticConnectionsTheirChurnTheModeAndTheCloseRecord) {
  EXPECT_EQ(state->connections()["connections"].size(), 3u);
  ViewKnobs k;
  k.connections = 200;
  k.churn_percent = 10;
  k.mode = "script";
  state->set_view_knobs(k);
  EXPECT_EQ(state->configs()["mode"], "script");
  Json before = state->connections()["connections"];
  ASSERT_EQ(before.size(), 200u);
  EXPECT_EQ(before[0]["metadata"]["host"], "example.test");

  state->tick();
  Json after = state->connections()["connections"];
  ASSERT_EQ(after.size(), 200u);
  std::set<std::string> old_ids;
  for (const auto& c : before) old_ids.insert(c["id"].get<std::string>());
  std::size_t kept = 0;
  for (const auto& c : after) kept += old_ids.count(c["id"].get<std::string>());
  // Of 200 connections 10 % is 20, so 180 identifiers of the first snapshot must turn up in the
  // second.
  EXPECT_EQ(kept, 180u) << "a tick replaces 10 % of them";

  // The identifier comes from the snapshot after the tick, as one from before it might already
  // have been replaced.
  std::string first = after[0]["id"].get<std::string>();
  EXPECT_EQ(call("DELETE", "/connections/" + first).status, 204u);
  EXPECT_EQ(call("DELETE", "/connections").status, 204u);
  Json record = state->close_record();
  // Closing everything raises a counter and adds no identifiers, so the list still holds just the
  // one closed by name.
  EXPECT_EQ(record["closed"], Json::array({first}));
  EXPECT_EQ(record["closeAll"], 1);
}

}  // namespace
}  // namespace tolvane::peers::core
