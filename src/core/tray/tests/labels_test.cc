// Node labels, the delay lookup and the test URL choice.
#include <gtest/gtest.h>

#include "src/core/tray/labels.h"
#include "src/core/tray/tests/tray-fixture.h"

namespace tolvane::core::tray::testing {
namespace {

using core_controller::DelayHistory;
using core_controller::Extra;

constexpr std::string_view kUrl = "http://t.example/204";

config::IZelto timeout(std::optional<std::int16_t> ms) {
  config::IZelto s;
  s.default_latency_timeout = ms;
  return s;
}

// Without a usable setting the limit is 10000 ms, and 0 or a negative setting counts as none. A
// delay that reaches the limit is a timeout: with 5000 set, 4999 is shown as a number and 5000 as
// T/O. A delay of 0 is a timeout too, while a missing one reads -ms.
TEST(TrayMenuLabels, DelayTextByTheTimeOut) {
  struct Case {
    std::optional<std::uint16_t> delay;
    std::optional<std::int16_t> timeout;
    const char* text;
  };
  const std::vector<Case> cases = {
      {9999, std::nullopt, "a   | 9999ms"}, {10000, std::nullopt, "a   | T/O"}, {0, std::nullopt, "a   | T/O"},
      {9999, 0, "a   | 9999ms"},           {9999, -5, "a   | 9999ms"},       {4999, 5000, "a   | 4999ms"},
      {5000, 5000, "a   | T/O"},           {std::nullopt, std::nullopt, "a   | -ms"},
  };
  for (const auto& c : cases) {
    ProxyView view;
    auto& r = view.records["c:a"];
    if (c.delay) r.history.push_back(DelayHistory{"t", *c.delay});
    EXPECT_EQ(format_node_label(view, ProxyViewMember::node("a", "c:a"), kUrl, timeout(c.timeout)), c.text);
  }
}

TEST(TrayMenuLabels, TheUrlsEntryWinsOverTheRecordsOwnHistory) {
  ProxyView view;
  auto& r = view.records["c:a"];
  r.history = {{"t", 80}, {"t", 90}};
  // The last history entry is the current one, 90 here and not 80.
  EXPECT_EQ(record_delay_for_url(view.records, "c:a", kUrl), 90);
  r.extra[std::string(kUrl)] = Extra{true, {}};
  // An entry for the URL settles the result even with an empty history: no value, instead of the
  // record's own 90.
  EXPECT_EQ(record_delay_for_url(view.records, "c:a", kUrl), std::nullopt);
  EXPECT_EQ(format_node_label(view, ProxyViewMember::node("a", "c:a"), kUrl, {}), "a   | -ms");
  r.extra[std::string(kUrl)].history.push_back({"t", 42});
  EXPECT_EQ(format_node_label(view, ProxyViewMember::node("a", "c:a"), kUrl, {}), "a   | 42ms");
  EXPECT_EQ(format_node_label(view, ProxyViewMember::node("gone", "c:gone"), kUrl, {}), "gone   | -ms");
  EXPECT_EQ(format_node_label(view, ProxyViewMember::unresolved("u", core_controller::UnresolvedReason::Missing), kUrl, {}),
            "u   | -ms");
}

// Each group gets an own delay of a different size, so a label shows where its number came from.
// Following the selections, Chain leads to Mid and on to n, and reads 120.
TEST(TrayMenuLabels, AGroupMemberFollowsItsSelectionChain) {
  ProxyView view;
  view.records["c:n"].history = {{"t", 120}};
  auto group = [&](std::string name, std::string now, std::vector<ProxyViewMember> members, std::uint16_t own) {
    ProxyViewGroup g;
    g.name = std::move(name);
    g.now = std::move(now);
    g.members = std::move(members);
    g.history = {{"t", own}};
    view.groups.push_back(std::move(g));
  };
  group("Chain", "Mid", {ProxyViewMember::group("Mid")}, 1);
  group("Mid", "n", {ProxyViewMember::node("n", "c:n")}, 2);
  group("A", "B", {ProxyViewMember::group("B")}, 31);  // A and B select each other
  group("B", "A", {ProxyViewMember::group("A")}, 32);
  group("Self", "Self", {ProxyViewMember::group("Self")}, 44);
  group("Empty", "x", {ProxyViewMember::node("x", "c:none")}, 55);
  group("Lost", "y", {ProxyViewMember::node("z", "c:n")}, 66);
  auto label = [&](const char* name) { return format_node_label(view, ProxyViewMember::group(name), kUrl, {}); };
  EXPECT_EQ(label("Chain"), "Chain   | 120ms");
  // A selects B and B selects A, so the walk must notice a repeated group or it would not end; the
  // result is then the own delay of the group first asked, 31 and not 32.
  EXPECT_EQ(label("A"), "A   | 31ms");
  EXPECT_EQ(label("Self"), "Self   | 44ms");
  EXPECT_EQ(label("Empty"), "Empty   | -ms");  // the chain ends at a node without data
  // y is not among the members, so the selection leads nowhere and the group's own 66 is used;
  // Empty, whose x is a member, does not get its own 55.
  EXPECT_EQ(label("Lost"), "Lost   | 66ms");
  EXPECT_EQ(label("Nowhere"), "Nowhere   | -ms");
}

// Candidates are tried in the order profile, group, settings. A blank one is passed over, but the
// first that is not blank decides: if it is no http or https address with a host, the default is
// returned and a good address further down is not used.
TEST(TrayMenuLabels, TheTestUrlIsTheFirstSetCandidateWhenItIsAnHttpAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> profile, group, settings;
    std::string expected;
  };
  const std::string def(kDefaultLatencyTestUrl);
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt, def},
      {"profile first", "https://p.example/x", "http://g.example/", "http://s.example/", "https://p.example/x"},
      {"blank profile passed over", "  \t", "http://g.example/", std::nullopt, "http://g.example/"},
      {"no fall-through past a bad one", "ftp://p.example/", "http://g.example/", std::nullopt, def},
      {"case and blanks kept", std::nullopt, "  HTTPS://G.Example/Path  ", std::nullopt, "HTTPS://G.Example/Path"},
      {"no scheme separator", std::nullopt, "g.example/204", std::nullopt, def},
      {"a longer word before it", std::nullopt, "xhttp://g.example/", std::nullopt, def},
      {"no host", std::nullopt, "http:///path", std::nullopt, def},
      {"settings last", std::nullopt, std::nullopt, "http://s.example/", "http://s.example/"},
  };
  for (const auto& c : cases) {
    config::IProfiles profiles;
    profiles.current = "p1";
    config::PrfItem item;
    item.uid = "p1";
    // The profile's URLs are keyed by group name and read from the item whose uid equals current;
    // both must match for this source to count.
    if (c.profile) item.latency_test_urls = std::map<std::string, std::string>{{"G", *c.profile}};
    profiles.items = std::vector<config::PrfItem>{item};
    ProxyViewGroup g;
    g.name = "G";
    g.test_url = c.group;
    config::IZelto s;
    s.default_latency_test = c.settings;
    EXPECT_EQ(latency_test_url(g, s, profiles), c.expected) << c.name;
  }
  // No current item: the profile source is skipped.
  ProxyViewGroup g;
  g.name = "G";
  g.test_url = "http://g.example/";
  config::IProfiles none;
  none.current = "missing";
  EXPECT_EQ(latency_test_url(g, {}, none), "http://g.example/");
}

}  // namespace
}  // namespace tolvane::core::tray::testing
