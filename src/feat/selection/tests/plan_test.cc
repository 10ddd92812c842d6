/*
 * Feeds hand-built group snapshots to the selection planner and its confirmation check, with no
 * core, store or clock involved. Small helpers turn short literals into proxies and named
 * snapshots; the tables pass those on and compare the results field by field. Each table row puts
 * its name into a scoped trace, so a failing expectation says which case it came from. The
 * remaining test pins down which kinds count as selectable and the exact debug text of a plan.
 */
#include "src/feat/selection/selected-nodes-plan.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvane::feat::selection {
namespace {

using config::PrfSelected;
using core_controller::Proxies;
using core_controller::Proxy;
using core_controller::ProxyType;

using Members = std::optional<std::vector<std::string>>;

// The name stays unset until snapshot fills it in. An absent member list and an empty one are
// different inputs, and the tables have rows for both.
Proxy group(ProxyType type, Members all, std::optional<std::string> now) {
  Proxy p;
  p.type = type;
  p.all = std::move(all);
  p.now = std::move(now);
  return p;
}
Proxy selector(Members all, std::optional<std::string> now) { return group(ProxyType::Kind::Selector, all, now); }

// Takes the list by value so that each proxy can be given its key as its name before it is copied
// into the map; key and name therefore agree.
Proxies snapshot(std::vector<std::pair<std::string, Proxy>> groups) {
  Proxies out;
  for (auto& [name, p] : groups) {
    p.name = name;
    out.proxies.emplace(name, p);
  }
  return out;
}

// The usual member list: "b" is the node a record can validly ask for, while "x" and "zz" stand
// for nodes outside the group.
const std::vector<std::string> kAB{"a", "b"};

// One row per case of the plan's decision table, then the record rules ahead of it: duplicate
// groups (the last wins), records without a group or without a node.
TEST(SelectedNodePlan, DecisionTable) {
  // An absent previous becomes a null pointer in the call, which is not the same as a snapshot
  // without groups. The repaired number counts records that were dropped or rewritten; a record
  // that merely needs an activation adds nothing to it.
  struct Row {
    const char* name;
    std::vector<PrfSelected> records;
    std::optional<Proxies> previous;
    Proxies current;
    std::vector<PrfSelected> selected;
    std::vector<ActivationPair> activations;
    std::uint64_t repaired;
  };
  // Has no group "G", so as current it makes the group missing, and as previous it says the group
  // was not there before either.
  const Proxies other = snapshot({{"Other", selector(kAB, "a")}});
  // "G" stands on "a" here, so a record for "b" calls for an activation, and one for "x" names a
  // node the group lacks.
  const Proxies with_g = snapshot({{"G", selector(kAB, "a")}});
  // Present but without groups. The first two rows differ only in this: with no previous the
  // record for the missing group stays, with this one it is dropped and counted.
  const Proxies empty;
  const std::vector<PrfSelected> gb{{"G", "b"}};
  const std::vector<PrfSelected> gx{{"G", "x"}};
  // Take "gone from both: core's member": "x" is in neither snapshot's "G", and the core stands on
  // "a", which is a member, so the record becomes "a", counted as one repair. No activation
  // follows, as the core is already there. With "zz" as the core's node there is no valid
  // replacement, and the record goes.
  const Row rows[] = {
      {"missing, no previous: kept", gb, std::nullopt, other, gb, {}, 0},
      {"missing, previous empty: dropped", gb, empty, other, {}, {}, 1},
      {"missing, in previous: kept", gb, with_g, other, gb, {}, 0},
      {"missing, not in a non-empty previous: dropped", gb, other, other, {}, {}, 1},
      {"no members: kept", gb, std::nullopt, snapshot({{"G", selector(std::nullopt, "a")}}), gb, {}, 0},
      {"empty members: kept", gb, with_g, snapshot({{"G", selector(std::vector<std::string>{}, "a")}}), gb, {}, 0},
      {"selectable, member, other now: pair", gb, std::nullopt, with_g, gb, {{"G", "b"}}, 0},
      {"selectable, member, no now: pair", gb, std::nullopt, snapshot({{"G", selector(kAB, std::nullopt)}}), gb,
       {{"G", "b"}}, 0},
      {"selectable, already on it: no pair", gb, std::nullopt, snapshot({{"G", selector(kAB, "b")}}), gb, {}, 0},
      {"selectable, not a member, no previous: kept", gx, std::nullopt, with_g, gx, {}, 0},
      {"selectable, not a member, previous empty: kept", gx, empty, with_g, gx, {}, 0},
      {"selectable, not a member, group not in previous: kept", gx, other, with_g, gx, {}, 0},
      {"selectable, not a member, previous without members: kept", gx,
       snapshot({{"G", selector(std::nullopt, std::nullopt)}}), with_g, gx, {}, 0},
      {"selectable, not a member, member before: kept", gx, snapshot({{"G", selector({{"a", "x"}}, "a")}}), with_g,
       gx, {}, 0},
      {"selectable, gone from both: core's member", gx, with_g, with_g, {{"G", "a"}}, {}, 1},
      {"selectable, gone from both, no now: dropped", gx, with_g, snapshot({{"G", selector(kAB, std::nullopt)}}),
       {}, {}, 1},
      {"selectable, gone from both, now not a member: dropped", gx, with_g, snapshot({{"G", selector(kAB, "zz")}}),
       {}, {}, 1},
      {"relay follows the core", gb, std::nullopt, snapshot({{"G", group(ProxyType::Kind::Relay, kAB, "a")}}),
       {{"G", "a"}}, {}, 1},
      {"relay on the node: unchanged", gb, std::nullopt, snapshot({{"G", group(ProxyType::Kind::Relay, kAB, "b")}}),
       gb, {}, 0},
      {"unknown kind without now, member: kept", gb, std::nullopt,
       snapshot({{"G", group(ProxyType::other("Smart"), kAB, std::nullopt)}}), gb, {}, 0},
      {"unknown kind, now not a member, node not a member: dropped", gx, std::nullopt,
       snapshot({{"G", group(ProxyType::other("Smart"), kAB, "zz")}}), {}, {}, 1},
      {"duplicates: the last wins", {{"G", "a"}, {"G", "b"}}, std::nullopt, with_g, gb, {{"G", "b"}}, 1},
      {"no group, no node: dropped",
       {{std::nullopt, "a"}, {"G", std::nullopt}, {"G", "b"}, {"H", std::nullopt}},
       std::nullopt, with_g, gb, {{"G", "b"}}, 3},
      {"order kept, pairs in that order",
       {{"H", "d"}, {"G", "b"}},
       std::nullopt,
       snapshot({{"G", group(ProxyType::Kind::Fallback, kAB, "a")},
                 {"H", group(ProxyType::Kind::LoadBalance, {{"c", "d"}}, std::nullopt)}}),
       {{"H", "d"}, {"G", "b"}}, {{"H", "d"}, {"G", "b"}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer refers to the row's own snapshot, so null is passed only when the row has no
    // previous at all.
    auto plan = build_selected_nodes_plan(row.records, row.previous ? &*row.previous : nullptr, row.current);
    EXPECT_EQ(plan.selected, row.selected);
    EXPECT_EQ(plan.activations, row.activations);
    EXPECT_EQ(plan.repaired_count, row.repaired);
  }
}

// A kind known only by its text is not selectable, which is why the "Smart" rows of the decision
// table are resolved without a previous snapshot, as the relay rows are.
TEST(SelectedNodePlan, SelectableKindsAndDebugForm) {
  using Kind = ProxyType::Kind;
  for (auto k : {Kind::Selector, Kind::Fallback, Kind::URLTest, Kind::LoadBalance}) EXPECT_TRUE(is_selectable(k));
  for (auto k : {Kind::Relay, Kind::Direct, Kind::Shadowsocks}) EXPECT_FALSE(is_selectable(k));
  EXPECT_FALSE(is_selectable(ProxyType::other("Smart")));

  // Built by hand rather than planned: the count of 3 does not follow from the records, and "H"
  // lacks a node so that the text shows both the Some and the None form.
  SelectedNodesPlan plan{{{"G", "b"}, {"H", std::nullopt}}, {{"G", "b"}}, 3};
  EXPECT_EQ(describe_plan(plan),
            "SelectedNodesPlan { selected: [PrfSelected { name: Some(\"G\"), now: Some(\"b\") }, "
            "PrfSelected { name: Some(\"H\"), now: None }], activations: [(\"G\", \"b\")], repaired_count: 3 }");
}

TEST(SelectedNodePlan, NeedsConfirmation) {
  // "E" has an empty member list, not an absent one, so a record for it finds the group but not
  // its node.
  const Proxies g = snapshot({{"G", selector(kAB, "a")}, {"E", selector(std::vector<std::string>{}, std::nullopt)}});
  struct Row {
    const char* name;
    std::vector<PrfSelected> records;
    Proxies snapshot;
    bool expected;
  };
  // One complete record that cannot be found is enough for true: in "group missing", "G" is fine
  // and "H" alone decides. An empty snapshot therefore gives true for a complete record, yet false
  // when there are no records to look for.
  const Row rows[] = {
      {"every node there", {{"G", "b"}}, g, false},
      {"group missing", {{"G", "b"}, {"H", "x"}}, g, true},
      {"group without members", {{"E", "x"}}, g, true},
      {"node not a member", {{"G", "x"}}, g, true},
      {"records lacking a field do not count", {{std::nullopt, "x"}, {"H", std::nullopt}}, g, false},
      {"empty snapshot", {{"G", "b"}}, Proxies{}, true},
      {"no records", {}, Proxies{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(selections_need_confirmation(row.records, row.snapshot), row.expected);
  }
}

}  // namespace
}  // namespace tolvane::feat::selection
