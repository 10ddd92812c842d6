// The in-place refresh of the installed menu's node items from a fresh view.
#include <gtest/gtest.h>

#include "src/core/tray/tests/tray-fixture.h"

namespace tolvane::core::tray::testing {
namespace {


class TrayMenuInPlace : public TrayTest {
 protected:
  // A menu with group G of a, b (a selected) and provider node p from "prov".
  void build() {
    fake_->view.emplace();
    auto g = group_of("G", {"a", "b"});
    g.members.push_back(ProxyViewMember::node("p", "p:prov:p"));
    fake_->view->groups.push_back(g);
    add_records(*fake_->view);
    fake_->view->records["p:prov:p"].source.provider_name = "prov";
    create();
    ASSERT_TRUE(run(tray_->update_menu()));
  }
  // Runs the refresh on the main thread with `view`.
  void refresh(const ProxyView& view) {
    ASSERT_TRUE(app_->run_on_main_thread([&] { tray_->refresh_proxy_selection(view, {}, {}); }));
    app_->drain();
  }
};

TEST_F(TrayMenuInPlace, MarksFollowTheSelectionAndTextsAreSentOnlyWhenTheyChange) {
  build();
  ProxyView view = *fake_->view;
  view.groups[0].now = "b";
  refresh(view);
  EXPECT_FALSE(item("proxy_G_a")->checked);
  EXPECT_TRUE(item("proxy_G_b")->checked);
  EXPECT_EQ(app_->tray->calls("set_item_text"), 0);  // no delay changed
  EXPECT_EQ(app_->tray->calls("set_item_checked"), 2);
  // A new delay changes one text; a second identical refresh sends nothing.
  view.records["c:b"].history.push_back({"t", 77});
  refresh(view);
  refresh(view);
  EXPECT_EQ(item("proxy_G_b")->text, "b   | 77ms");
  EXPECT_EQ(app_->tray->calls("set_item_text"), 1);
  EXPECT_EQ(app_->tray->calls("set_item_checked"), 2);
  // No selection: no mark.
  view.groups[0].now.reset();
  refresh(view);
  EXPECT_FALSE(item("proxy_G_b")->checked);
}

TEST_F(TrayMenuInPlace, AFailedTextIsTriedAgainAndAFailedReadLeavesTheMark) {
  build();
  ProxyView view = *fake_->view;
  view.records["c:a"].history.push_back({"t", 12});
  app_->tray->fail("set_item_text", "busy");
  refresh(view);
  EXPECT_TRUE(logs_->contains("[Tray] Failed to refresh proxy latency: busy"));
  EXPECT_EQ(item("proxy_G_a")->text, "a   | -ms");
  app_->tray->fail("set_item_text", std::nullopt);
  refresh(view);
  EXPECT_EQ(item("proxy_G_a")->text, "a   | 12ms");
  app_->tray->fail("item_checked", "unreadable");
  view.groups[0].now = "b";
  refresh(view);
  EXPECT_TRUE(logs_->contains("[Tray] Failed to read proxy selection: unreadable"));
  EXPECT_TRUE(item("proxy_G_a")->checked);
  app_->tray->fail("item_checked", std::nullopt);
  app_->tray->fail("set_item_checked", "stuck");
  refresh(view);
  EXPECT_TRUE(logs_->contains("[Tray] stuck"));
}

TEST_F(TrayMenuInPlace, ItemsMatchByNameAndProviderAndGoneMembersOrGroupsStay) {
  build();
  ProxyView view = *fake_->view;
  // The provider node now comes from another provider: it no longer matches.
  view.records["p:prov:p"].source.provider_name = "other";
  view.records["p:prov:p"].history.push_back({"t", 5});
  view.groups[0].members.erase(view.groups[0].members.begin());  // a is gone
  view.groups[0].now = "p";
  view.records["c:a"].history.push_back({"t", 9});
  refresh(view);
  EXPECT_EQ(item("proxy_G_p")->text, "p   | -ms");
  EXPECT_FALSE(item("proxy_G_p")->checked);
  EXPECT_TRUE(item("proxy_G_a")->checked);
  EXPECT_EQ(item("proxy_G_a")->text, "a   | -ms");
  // A view without the group: nothing changes.
  ProxyView empty;
  refresh(empty);
  EXPECT_TRUE(item("proxy_G_a")->checked);
  // Back to the same provider: matched.
  view.records["p:prov:p"].source.provider_name = "prov";
  refresh(view);
  EXPECT_EQ(item("proxy_G_p")->text, "p   | 5ms");
  EXPECT_TRUE(item("proxy_G_p")->checked);
}

TEST_F(TrayMenuInPlace, OneNameFromTwoProvidersKeepsEachItemWithItsOwnRecord) {
  fake_->view.emplace();
  auto g = group_of("G", {"a"});
  g.members.push_back(ProxyViewMember::node("p", "p:0:0"));
  g.members.push_back(ProxyViewMember::node("p", "p:1:0"));
  fake_->view->groups.push_back(g);
  add_records(*fake_->view);
  fake_->view->records["p:0:0"].source.provider_name = "one";
  fake_->view->records["p:1:0"].source.provider_name = "two";
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  ProxyView view = *fake_->view;
  view.records["p:0:0"].history.push_back({"t", 5});
  view.records["p:1:0"].history.push_back({"t", 9});
  refresh(view);
  std::vector<std::pair<std::string, std::string>> labels;
  const GroupRegistry registry = tray_->group_registry();
  for (const auto& node : registry.at("G").nodes)
    labels.emplace_back(node.provider.value_or("-"), node.label);
  EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                        {"-", "a   | -ms"}, {"one", "p   | 5ms"}, {"two", "p   | 9ms"}}));
}

}  // namespace
}  // namespace tolvane::core::tray::testing
