/*
 * Checks how a core's proxy list, its optional provider list and the runtime configuration become
 * one proxy view, and how the tray's rebuild requests are merged. The planner rows send small JSON
 * replies through the decoders and parse the resulting view's text again, so the checks read what
 * `to_json` writes. The fixture tests run `build_proxy_view` against a started core or a scripted
 * controller that can refuse one of the lists or hold back the provider list, with a manual clock
 * to reach the time limits without waiting. The last test keeps a rebuild open with a condition
 * variable, so that further requests surely fall inside it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>

#include "core-controller/client/tests/scripted-controller.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/feat/modes/proxy-view-plan.h"
#include "src/feat/modes/proxy-view.h"
#include "src/feat/modes/tests/modes-fixture.h"

namespace tolvane::feat::modes {
namespace {

using namespace testing;
using core_controller::ProxyProviders;
using core_controller::ProxyView;
using Json = nlohmann::ordered_json;

// ---- small replies ----

Json leaf(const std::string& name, const std::string& type = "Shadowsocks", const std::string& provider = "") {
  return {{"name", name}, {"type", type}, {"provider-name", provider}};
}
Json group(const std::string& name, std::vector<std::string> all, const std::string& type = "Selector") {
  return {{"name", name}, {"type", type}, {"all", std::move(all)}, {"now", all.empty() ? "" : all.front()}};
}
// "/proxies": the core's own list, provider proxies included with their provider's name.
std::string proxies_reply(const std::vector<Json>& list) {
  // `Json` is the ordered variant and keeps insertion order, so the reply lists proxies as the row
  // gives them; sorted ids in a view are therefore not inherited from the reply. Two entries with
  // the same name would collapse into one that holds the later value.
  Json proxies = Json::object();
  for (const auto& p : list) proxies[p["name"].get<std::string>()] = p;
  return Json{{"proxies", proxies}}.dump();
}
Json provider(const std::string& name, const std::string& vehicle, std::vector<Json> proxies) {
  return {{"name", name}, {"type", "Proxy"}, {"vehicleType", vehicle}, {"proxies", std::move(proxies)}};
}
std::string providers_reply(const std::vector<Json>& list) {
  Json providers = Json::object();
  for (const auto& p : list) providers[p["name"].get<std::string>()] = p;
  return Json{{"providers", providers}}.dump();
}

// The view with its text parsed back. The checks go through `json`, so they cover the
// serialization as well as the planning.
struct Planned {
  ProxyView view;
  Json json;
  // The members of the group of that name as "kind:target" ("node:p:0:0", "group:G", "unresolved:missing").
  std::vector<std::string> members(const std::string& name) const {
    for (const auto& g : json["groups"])
      if (g["name"] == name) {
        std::vector<std::string> out;
        for (const auto& m : g["members"]) {
          std::string kind = m["kind"];
          out.push_back(kind + ":" + (kind == "node" ? m["recordId"].get<std::string>()
                                      : kind == "group" ? m["name"].get<std::string>()
                                                        : m["reason"].get<std::string>()));
        }
        return out;
      }
    // A missing group answers with a text naming it, so the comparison fails readably and cannot
    // be mistaken for a group without members.
    return {"<no group " + name + ">"};
  }
  std::vector<std::string> group_names() const {
    std::vector<std::string> out;
    for (const auto& g : json["groups"]) out.push_back(g["name"]);
    return out;
  }
  std::vector<std::string> record_keys() const {
    std::vector<std::string> out;
    // The ordered `Json` hands out the keys in the order of the view's text, which makes that
    // order testable.
    for (const auto& [key, value] : json["records"].items()) out.push_back(key);
    return out;
  }
};

// Runs the planner as a caller would: decode, read the configuration, plan, serialize. `providers`
// as `nullopt` stands for a list that could not be had, and an empty vector for a list that came
// with nothing in it; the rows expect "unavailable" for the first and "ready" for the second.
Planned plan(const std::vector<Json>& core, std::optional<std::vector<Json>> providers, const std::string& runtime_yaml) {
  auto proxies = core_controller::Proxies::deserialize(proxies_reply(core));
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(proxies.has_value()) << proxies.error().full();
  std::optional<ProxyProviders> listed;
  if (providers) {
    auto decoded = ProxyProviders::deserialize(providers_reply(*providers));
    EXPECT_TRUE(decoded.has_value()) << decoded.error().full();
    listed = std::move(*decoded);
  }
  // An empty YAML text is null and not a mapping, so a row without configuration is given as `{}`.
  auto runtime = config::testing::parse_mapping(runtime_yaml.empty() ? "{}" : runtime_yaml);
  // The missing provider list reaches the planner as a null pointer.
  auto view = plan_proxy_view_groups(proxy_group_name_set(&runtime), *proxies, collect_provider_and_group_entries(&runtime),
                                     listed ? &*listed : nullptr);
  // Serialized before the view is moved into the result.
  Json json = Json::parse(view.to_json());
  return {std::move(view), std::move(json)};
}

// The planner's cases on small replies, without I/O.
TEST(ProxyModesViewPlan, RecordsGroupsAndMembers) {
  // The expected ids read as follows: `c:N` is the N-th leaf of the core's list by name, and
  // `p:P:N` is proxy N of provider P. In the row without a use list, y is the second proxy of the
  // first provider and so becomes `p:0:1`.
  struct Row {
    const char* name;
    std::vector<Json> core;
    std::optional<std::vector<Json>> providers;
    std::string runtime;
    std::function<void(const Planned&)> check;
  };
  std::vector<Json> twelve;
  // Two digits make the byte order of the names equal to the counting order (n02 before n10), so
  // n10 is surely `c:10` and the row tests the order of the record keys alone.
  for (int i = 0; i < 12; ++i) twelve.push_back(leaf(fmt::format("n{:02}", i)));
  // Some rows differ in one detail that decides them. `exclude-type` ignores case but compares
  // whole type names: `vmess` drops Vmess, while `ss` does not drop Shadowsocks. With
  // `include-all`, aa is provider 0 and comes first although the reply and the configuration name
  // zz first, and the group's own `use: [zz]` does not narrow the choice.
  const std::vector<Row> rows = {
      {"leaves b, a: a is c:0", {leaf("b"), leaf("a")}, std::vector<Json>{}, "",
       [](const Planned& p) {
         // The reply has b first, so the numbering follows the names and not the reply.
         EXPECT_EQ(p.json["records"]["c:0"]["name"], "a");
         EXPECT_EQ(p.json["records"]["c:1"]["name"], "b");
         EXPECT_EQ(p.json["records"]["c:0"]["source"], (Json{{"kind", "core"}, {"proxyName", "a"}}));
         EXPECT_EQ(p.json["standalone"], (Json{"c:0", "c:1"}));
         // No group is configured here, hence the fallback order; an empty provider list still
         // counts as ready.
         EXPECT_EQ(p.json["orderSource"], "fallback");
         EXPECT_EQ(p.json["providerState"], "ready");
       }},
      {"twelve leaves: c:10 and c:11 before c:2", twelve, std::vector<Json>{}, "",
       [](const Planned& p) {
         // The keys are ordered as text: "c:10" comes before "c:2" because '1' sorts before '2'.
         EXPECT_EQ(p.record_keys(), (std::vector<std::string>{"c:0", "c:1", "c:10", "c:11", "c:2", "c:3", "c:4", "c:5",
                                                              "c:6", "c:7", "c:8", "c:9"}));
       }},
      {"x thrice, use p1 and p2", {group("G", {"x", "x", "x"})},
       std::vector<Json>{provider("p1", "HTTP", {leaf("x", "Vmess", "p1")}), provider("p2", "File", {leaf("x", "Trojan", "p2")})},
       "proxy-groups:\n  - {name: G, use: [p1, p2]}\n",
       [](const Planned& p) {
         // Repeated names take the matching proxies of the used providers in turn. The candidates
         // are `p:0:0` and `p:1:0`, so the third x wraps round to the first.
         EXPECT_EQ(p.members("G"), (std::vector<std::string>{"node:p:0:0", "node:p:1:0", "node:p:0:0"}));
         EXPECT_EQ(p.json["records"]["p:1:0"]["source"],
                   (Json{{"kind", "provider"}, {"providerName", "p2"}, {"proxyName", "x"}}));
         EXPECT_EQ(p.json["providers"][1]["proxyRecordIds"], (Json{"p:1:0"}));
         EXPECT_EQ(p.json["orderSource"], "runtime");
       }},
      {"no use list: ambiguous, one provider: its record",
       {group("G", {"x", "y"})},
       std::vector<Json>{provider("p1", "HTTP", {leaf("x", "Vmess", "p1"), leaf("y", "Vmess", "p1")}),
                         provider("p2", "HTTP", {leaf("x", "Vmess", "p2")})},
       "proxy-groups:\n  - {name: G, type: select}\n",
       [](const Planned& p) { EXPECT_EQ(p.members("G"), (std::vector<std::string>{"unresolved:ambiguous", "node:p:0:1"})); }},
      {"exclude-type vmess|ss: Vmess skipped, Shadowsocks kept", {group("G", {"x"})},
       std::vector<Json>{provider("p1", "HTTP", {leaf("x", "Vmess", "p1")}),
                         provider("p2", "HTTP", {leaf("x", "Shadowsocks", "p2")})},
       "proxy-groups:\n  - {name: G, use: [p1, p2], exclude-type: vmess|ss}\n",
       [](const Planned& p) { EXPECT_EQ(p.members("G"), std::vector<std::string>{"node:p:1:0"}); }},
      {"every candidate excluded: the name index decides", {group("One", {"y"}), group("Two", {"x"})},
       std::vector<Json>{provider("p1", "HTTP", {leaf("x", "Vmess", "p1"), leaf("y", "Vmess", "p1")}),
                         provider("p2", "HTTP", {leaf("x", "Vmess", "p2")})},
       "proxy-groups:\n  - {name: One, use: [p1], exclude-type: VMESS}\n  - {name: Two, use: [p1], exclude-type: vmess}\n",
       [](const Planned& p) {
         // Excluding VMESS leaves no candidate in p1, so the name is looked up across the
         // providers; y exists once there and is found despite the exclusion.
         EXPECT_EQ(p.members("One"), std::vector<std::string>{"node:p:0:1"});
         // The same lookup finds x in p1 and in p2 and does not pick one.
         EXPECT_EQ(p.members("Two"), std::vector<std::string>{"unresolved:ambiguous"});
       }},
      {"include-all uses every provider in byte order", {group("G", {"x", "x"})},
       std::vector<Json>{provider("zz", "HTTP", {leaf("x", "Vmess", "zz")}), provider("aa", "HTTP", {leaf("x", "Vmess", "aa")})},
       "proxy-providers: {zz: {type: http}, aa: {type: http}}\nproxy-groups:\n  - {name: G, include-all: true, use: [zz]}\n",
       [](const Planned& p) { EXPECT_EQ(p.members("G"), (std::vector<std::string>{"node:p:0:0", "node:p:1:0"})); }},
      {"Compatible provider: not listed, no position", {group("G", {"c", "x"})},
       std::vector<Json>{provider("a", "Compatible", {leaf("c", "Direct", "a")}), provider("b", "HTTP", {leaf("x", "Vmess", "b")})},
       "",
       [](const Planned& p) {
         // Guards the index below. A fatal assertion leaves this lambda alone, so the remaining
         // rows still run.
         ASSERT_EQ(p.json["providers"].size(), 1u);
         EXPECT_EQ(p.json["providers"][0]["name"], "b");
         EXPECT_EQ(p.json["providers"][0]["vehicleType"], "HTTP");
         // Provider a would sort before b, yet b's proxy is `p:0:0`: the skipped provider uses up
         // no number.
         EXPECT_EQ(p.record_keys(), std::vector<std::string>{"p:0:0"});
         // c exists nowhere but in the skipped provider, so it counts as missing.
         EXPECT_EQ(p.members("G"), (std::vector<std::string>{"unresolved:missing", "node:p:0:0"}));
       }},
      {"GLOBAL apart, groups and DIRECT", {group("GLOBAL", {"DIRECT", "G"}), group("G", {"DIRECT", "REJECT", "gone"}),
                                          leaf("REJECT", "Reject"), leaf("DIRECT", "Direct"), leaf("a")},
       std::vector<Json>{}, "proxy-groups:\n  - {name: GLOBAL}\n  - {name: G}\n",
       [](const Planned& p) {
         EXPECT_EQ(p.json["global"]["name"], "GLOBAL");
         // GLOBAL is configured like G but appears under its own key and not among the groups.
         EXPECT_EQ(p.group_names(), std::vector<std::string>{"G"});
         EXPECT_EQ(p.json["direct"], "c:0");
         EXPECT_EQ(p.json["standalone"], (Json{"c:0", "c:1", "c:2"}));  // DIRECT, REJECT, a
         // G and GLOBAL sort between DIRECT and REJECT, yet the leaves are numbered 0, 1, 2
         // without a gap: groups take no record number.
         EXPECT_EQ(p.json["records"]["c:2"]["name"], "a");
         // "gone" is neither a leaf nor a group of the reply, so it stays in its place as
         // unresolved instead of being dropped.
         EXPECT_EQ(p.members("G"), (std::vector<std::string>{"node:c:0", "node:c:1", "unresolved:missing"}));
         EXPECT_EQ(p.json["orderSource"], "runtime");
       }},
      {"no DIRECT: standalone starts with REJECT", {leaf("A"), leaf("REJECT", "Reject")}, std::vector<Json>{}, "",
       [](const Planned& p) {
         EXPECT_TRUE(p.json["direct"].is_null());
         EXPECT_TRUE(p.json["global"].is_null());
         // A sorts first and is `c:0`, but REJECT (`c:1`) is moved ahead of it; the standalone
         // order is not simply the order of the ids.
         EXPECT_EQ(p.json["standalone"], (Json{"c:1", "c:0"}));
       }},
      {"configured names the core lacks are skipped", {group("B", {"A"}), group("A", {}), group("C", {})},
       std::vector<Json>{}, "proxy-groups:\n  - {name: nope}\n  - {name: C}\n  - {name: C}\n",
       [](const Planned& p) {
         // C is configured twice and listed once. The groups that are not configured follow in
         // byte order, although the reply has B before A.
         EXPECT_EQ(p.group_names(), (std::vector<std::string>{"C", "A", "B"}));
         // A member that names another group becomes a reference to that group and not a record.
         EXPECT_EQ(p.members("B"), std::vector<std::string>{"group:A"});
       }},
      {"only unknown configured names: fallback", {group("B", {}), group("A", {})}, std::vector<Json>{},
       "proxy-groups:\n  - {name: nope}\n",
       [](const Planned& p) {
         EXPECT_EQ(p.group_names(), (std::vector<std::string>{"A", "B"}));
         // A configuration counts as the order source when at least one of its names exists in the
         // core; here none does.
         EXPECT_EQ(p.json["orderSource"], "fallback");
       }},
      {"providers unavailable: provider leaves are core records", {group("G", {"x", "y"}), leaf("x", "Vmess", "p1")},
       std::nullopt, "proxy-groups:\n  - {name: G, use: [p1]}\n",
       [](const Planned& p) {
         EXPECT_EQ(p.json["providerState"], "unavailable");
         EXPECT_TRUE(p.json["providers"].empty());
         // x carries the provider name p1, but without a provider list the core's entry is the one
         // source for it, so it gets a core record.
         EXPECT_EQ(p.json["records"]["c:0"]["name"], "x");
         // y is in no list at all. Since the provider list is unavailable, the reason says so
         // instead of claiming that the proxy is missing.
         EXPECT_EQ(p.members("G"), (std::vector<std::string>{"node:c:0", "unresolved:provider-unavailable"}));
       }},
  };
  for (const auto& row : rows) {
    // Names the row in the output of a failure raised inside its `check`.
    SCOPED_TRACE(row.name);
    row.check(plan(row.core, row.providers, row.runtime));
  }
}

TEST(ProxyModesViewPlan, ConfigurationReaders) {
  auto config = config::testing::parse_mapping(
      "proxy-providers: {b: {}, a: {}, !!str c: {}}\n"
      "proxy-groups:\n"
      "  - {name: G, use: [x, 1, y], exclude-type: 'a| b||'}\n"
      "  - {name: '', use: [x]}\n"
      "  - {name: GLOBAL}\n"
      "  - {name: H, include-all-providers: true}\n"
      "  - {name: G, use: [z]}\n"
      "  - not a mapping\n"
      "  - {name: 7}\n");
  // Names keep the configuration's order, with a repeated G listed once. The empty name, GLOBAL,
  // the entry that is no mapping and the numeric name 7 are left out.
  EXPECT_EQ(proxy_group_name_set(&config), (std::vector<std::string>{"G", "H"}));
  auto declarations = collect_provider_and_group_entries(&config);
  EXPECT_EQ(declarations.size(), 4u);  // G (the later one), "", GLOBAL, H
  // The later G replaces the earlier one as a whole; x and y are not merged in.
  EXPECT_EQ(declarations.at("G").use, std::vector<std::string>{"z"});
  // `include-all-providers` is resolved while reading: the use list becomes the configured
  // provider names in byte order, including the key with an explicit string tag.
  EXPECT_EQ(declarations.at("H").use, (std::vector<std::string>{"a", "b", "c"}));
  // Unlike the name list, the declarations keep the empty name and GLOBAL.
  EXPECT_EQ(declarations.at("").use, std::vector<std::string>{"x"});
  // The first G is parsed on its own, because in the configuration above the later G hides it.
  auto first = config::testing::parse_mapping("proxy-groups:\n  - {name: G, use: [x, 1, y], exclude-type: 'a| b||'}\n");
  // The number 1 is no string and is dropped from `use`. The type list is split at each bar
  // without trimming, so `a| b||` gives "a", " b" and two empty parts.
  EXPECT_EQ(collect_provider_and_group_entries(&first).at("G"),
            (GroupDeclaration{"G", {"x", "y"}, {"a", " b", "", ""}}));
  // A null configuration is accepted by both readers and gives empty results.
  EXPECT_TRUE(proxy_group_name_set(nullptr).empty());
  EXPECT_TRUE(collect_provider_and_group_entries(nullptr).empty());
}

// ---- the view from a core ----

class ProxyModesView : public ModesTest {};

// From the stand-in core: the runtime configuration orders the groups, the provider's proxies are
// its records and not the core's, and a group using the provider finds them there.
TEST_F(ProxyModesView, FromTheStandInCore) {
  put(home_ / "config.yaml",
      "proxy-providers: {sub: {type: file, path: ./providers/sub.yaml}}\n"
      "proxy-groups:\n  - {name: Proxy, type: select}\n  - {name: Auto-Select, type: url-test, use: [sub]}\n");
  generate_runtime();
  start_core();
  auto view = run(build_proxy_view(*modes_, kTrayProviderLimit));
  ASSERT_TRUE(view.has_value()) << view.error().full();
  Json json = Json::parse(view->to_json());
  std::vector<std::string> groups;
  for (const auto& g : json["groups"]) groups.push_back(g["name"]);
  // Byte order would put Auto-Select first, so this order can only come from the configuration. It
  // also makes index 1 below the group that uses the provider.
  EXPECT_EQ(groups, (std::vector<std::string>{"Proxy", "Auto-Select"}));
  EXPECT_EQ(json["orderSource"], "runtime");
  EXPECT_EQ(json["providerState"], "ready");
  EXPECT_EQ(json["global"]["name"], "GLOBAL");
  ASSERT_EQ(json["providers"].size(), 1u);
  EXPECT_EQ(json["providers"][0]["name"], "sub");
  EXPECT_EQ(json["providers"][0]["proxyRecordIds"], (Json{"p:0:0"}));
  EXPECT_EQ(json["records"]["p:0:0"]["name"], "sub-1");
  // Stays false both when the member is absent and when it points to another record.
  bool found = false;
  for (const auto& m : json["groups"][1]["members"])
    if (m["name"] == "sub-1") found = m["recordId"] == "p:0:0";
  EXPECT_TRUE(found) << json["groups"][1].dump();
  // The other half of the rule: a proxy held as a provider record must not appear a second time as
  // a core record.
  for (const auto& [id, record] : json["records"].items())
    if (id.starts_with("c:")) { EXPECT_NE(record["name"], "sub-1"); }
  EXPECT_TRUE(json["direct"].is_string());
}

// A scripted core: its proxy list, and a provider list that fails, is late, or comes.
class ProxyModesViewScripted : public ModesTest {
 protected:
  ProxyModesViewScripted() {
    // The callback captures `this` and reads the flags at the time of each request, so a test can
    // change the answers between two calls.
    controller_ = core_controller::testing::ScriptedController::on_tcp([this](const auto& r) { return answer(r); });
    modes_->client = core_controller::testing::client_on_tcp(controller_->port());
  }
  core_controller::testing::ScriptedReply answer(const core_controller::testing::SeenRequest& r) {
    using core_controller::testing::reply;
    // Requests may be answered on another thread than the test's, so the flags are read and
    // written under the mutex.
    std::lock_guard lock(mu_);
    if (r.target == "/proxies")
      return proxies_fail ? reply(503, R"({"message":"core not ready"})")
                          : reply(200, proxies_reply({group("G", {"x"}), leaf("x", "Vmess", "p1"), leaf("DIRECT", "Direct")}));
    if (r.target == "/providers/proxies") {
      // Tested before `providers_fail`: flags are raised and never lowered, so a test that has set
      // the failure first can still go on to a held list.
      if (providers_hold) return {"", true};
      if (providers_fail) return reply(500, R"({"message":"broken"})");
      return reply(200, providers_reply({provider("p1", "HTTP", {leaf("x", "Vmess", "p1")})}));
    }
    return reply(404, R"({"message":"no route"})");
  }
  void set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
  }

  std::mutex mu_;
  bool proxies_fail = false, providers_fail = false, providers_hold = false;
  // Declared last and therefore destroyed first, while the mutex and the flags its callback uses
  // still exist.
  std::unique_ptr<core_controller::testing::ScriptedController> controller_;
};

TEST_F(ProxyModesViewScripted, ProviderListFailingOrLateLeavesItOut) {
  auto ready = run(build_proxy_view(*modes_));
  ASSERT_TRUE(ready.has_value());
  // With the provider list at hand, x is the provider's record; the two cases below expect the
  // same proxy as a core record.
  EXPECT_EQ(Json::parse(ready->to_json())["records"]["p:0:0"]["name"], "x");

  set(providers_fail);
  auto failed = run(build_proxy_view(*modes_));
  ASSERT_TRUE(failed.has_value()) << failed.error().full();
  Json json = Json::parse(failed->to_json());
  EXPECT_EQ(json["providerState"], "unavailable");
  EXPECT_TRUE(json["providers"].empty());
  EXPECT_EQ(json["records"]["c:1"]["name"], "x");  // DIRECT is c:0

  // Past 750 ms on the process clock the late list is given up; the proxies' answer still counts.
  runtime::ScopedManualClock clock;
  set(providers_hold);
  auto pending = runtime::spawn(*rt_, build_proxy_view(*modes_, kTrayProviderLimit));
  // The count runs over the whole test: two calls before this one made two reads each, so this
  // call's reads are the fifth and sixth.
  ASSERT_TRUE(controller_->wait_for(6));  // both reads of this call have arrived
  // The provider read's own limit and the tray's: the proxies' read has ended with its answer.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 2));
  // One millisecond short of the limit the view must still be waiting, and the next millisecond
  // ends it. Together the two steps pin the limit exactly.
  clock->advance(kTrayProviderLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(pending.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto late = run(pending.join());
  ASSERT_TRUE(late.has_value()) << late.error().full();
  EXPECT_EQ(Json::parse(late->to_json())["providerState"], "unavailable");
}

// The page's view has no limit of its own for the provider list: a list that never comes ends at the
// controller client's own limit, and the view answers without it.
class GreenProxyViewLimit : public ProxyModesViewScripted {
 protected:
  static constexpr std::chrono::seconds kClientLimit{5};
  // The base constructor has already started the controller, so its port is known here; the client
  // it installed is replaced by one with the limit this test counts on.
  GreenProxyViewLimit() { modes_->client = core_controller::testing::client_on_tcp(controller_->port(), kClientLimit); }
};

TEST_F(GreenProxyViewLimit, AProviderListThatNeverComesEndsAtTheClientsLimit) {
  runtime::ScopedManualClock clock;
  set(providers_hold);
  auto pending = runtime::spawn(*rt_, build_proxy_view(*modes_));
  // A new fixture starts counting at zero, so the two reads of this single call make 2.
  ASSERT_TRUE(controller_->wait_for(2));
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 1));  // the held provider read's limit alone
  // The clock stops at 4999 ms and then at 5000 ms, so neither an earlier nor a later end would
  // pass.
  clock->advance(kClientLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(pending.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto view = run(pending.join());
  ASSERT_TRUE(view.has_value()) << view.error().full();
  Json json = Json::parse(view->to_json());
  EXPECT_EQ(json["providerState"], "unavailable");
  EXPECT_EQ(json["records"]["c:1"]["name"], "x");
}

// The core's proxy list cannot be read: the view fails with the controller client's own text.
TEST_F(ProxyModesViewScripted, UnreadableProxiesFailWithTheClientsText) {
  set(proxies_fail);
  // Asks the client directly for the text to compare with; the flag stays set, so both calls meet
  // the same 503 reply.
  auto direct = run(modes_->client->get_proxies());
  ASSERT_FALSE(direct.has_value());
  auto view = run(build_proxy_view(*modes_));
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message(), direct.error().message());
  // A single entry in the chain shows that the view put no text of its own around the client's
  // error.
  EXPECT_EQ(view.error().chain().size(), 1u);
}

// ---- the tray's rebuild ----

// Three requests while a rebuild runs lead to exactly one more; one after the task ended starts a
// new one; a failing rebuild is logged and still lets the flag go.
TEST_F(ProxyModesView, RequestsDuringARebuildCauseExactlyOneMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  int rebuilds = 0;
  bool failing = false;
  // Replaces the menu rebuild with one the test can hold open. It captures the locals by
  // reference, so the test must not end while a rebuild still runs.
  modes_->on_menu = [&]() -> runtime::Task<Status> {
    {
      // The lock ends with this block, before the coroutine suspends; held across the wait it
      // would keep the test from setting `release`.
      std::unique_lock lock(mu);
      ++rebuilds;
      entered = true;
      cv.notify_all();
    }
    // The wait blocks a thread, so it runs as blocking work and leaves the runtime's own threads
    // free. `release` is never reset, so later rebuilds pass straight through.
    co_await runtime::spawn_blocking([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
    if (failing) co_return fail("no tray");
    co_return Status{};
  };
  auto sync = std::make_shared<TrayProxySync>(modes_);
  sync->sync_tray_proxy_selection();
  {
    std::unique_lock lock(mu);
    // Proves that the first rebuild has begun before more requests are made; the time limit turns
    // a rebuild that never starts into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  for (int i = 0; i < 3; ++i) sync->sync_tray_proxy_selection();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !sync->running(); }));
  // One rebuild for the first request and one for the three that came during it.
  EXPECT_EQ(modes_->count("menu"), 2u);

  logging::ScopedCapture logs;
  // Written while no rebuild runs, so the plain bool needs no lock.
  failing = true;
  sync->sync_tray_proxy_selection();
  // The count is part of the condition because `running()` alone was already false before this
  // request.
  ASSERT_TRUE(eventually([&] { return modes_->count("menu") == 3 && !sync->running(); }));
  EXPECT_TRUE(logs->contains("[Cmd] Failed to sync tray proxy selection: no tray"));
}

}  // namespace
}  // namespace tolvane::feat::modes
