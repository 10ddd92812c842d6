// The tray menu's layout, texts and accelerators, and its rebuild.
#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "src/notify/handle.h"
#include "src/core/tray/tests/tray-fixture.h"

namespace tolvane::core::tray::testing {
namespace {

using TrayMenuLayout = TrayTest;

// ids() gives "-" for a separator, so separators take part in the comparison and in the indexes:
// with them counted, the profiles are m[4] and the exit item is m[14].
const std::vector<std::string> kRows = {"tray_dashboard", "-", "tray_outbound_modes", "-", "tray_profiles",
                                        "tray_proxies", "-", "tray_system_proxy", "tray_tun_mode", "-",
                                        "tray_lightweight_mode", "tray_open_dir", "tray_more", "-", "tray_exit"};

TEST_F(TrayMenuLayout, FifteenRowsWithTheirTextsAndContents) {
  fake_->view.emplace();
  fake_->view->groups.push_back(group_of("Auto", {"a", "b"}));
  add_records(*fake_->view);
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  auto m = menu();
  EXPECT_EQ(ids(m), kRows);
  EXPECT_EQ(m[0].text, "Dashboard");
  EXPECT_EQ(m[2].text, "Outbound Modes (Rule)");
  EXPECT_EQ(ids(m[2].children), (std::vector<std::string>{"tray_rule_mode", "tray_global_mode", "tray_direct_mode"}));
  EXPECT_TRUE(m[2].children[0].checked);
  EXPECT_TRUE(m[4].children.empty());  // no profiles: the submenu stands empty
  EXPECT_EQ(ids(m[11].children), (std::vector<std::string>{"tray_conf_dir", "tray_core_dir", "tray_logs_dir",
                                                             "tray_app_log", "tray_core_log"}));
  EXPECT_EQ(m[12].children.back().id, "tray_zelto_version");
  EXPECT_EQ(m[12].children.back().text, "Zelto Version 2.0.0");
  EXPECT_EQ(m[14].text, "Exit");
  // The group's submenu: the test item, a separator, the members with the selected one marked.
  const auto& auto_group = m[5].children.at(0);
  EXPECT_EQ(auto_group.id, "proxy_group_Auto");
  EXPECT_EQ(ids(auto_group.children), (std::vector<std::string>{"tray_test_latency_Auto", "-", "proxy_Auto_a", "proxy_Auto_b"}));
  EXPECT_EQ(auto_group.children[0].text, "Test Latency");
  EXPECT_EQ(auto_group.children[2].text, "a   | -ms");
  EXPECT_TRUE(auto_group.children[2].checked);
  EXPECT_FALSE(auto_group.children[3].checked);
  EXPECT_TRUE(logs_->contains("[Tray] 托盘菜单更新成功"));
}

// The mark needs an exact mode name, while the label falls back to Rule for a text it does not
// know. So Global and the empty string mark nothing but read Rule. A value that is no string, such
// as 3, or a missing key gives the default rule, which marks the first item.
TEST_F(TrayMenuLayout, TheModeMarksOneItemAndNamesTheOutboundSubmenu) {
  struct Case {
    const char* config;
    std::vector<bool> marks;  // rule, global, direct
    const char* label;
  };
  const std::vector<Case> cases = {
      {"mode: global\n", {false, true, false}, "Outbound Modes (Global)"},
      {"mode: direct\n", {false, false, true}, "Outbound Modes (Direct)"},
      {"mode: Global\n", {false, false, false}, "Outbound Modes (Rule)"},
      {"mode: ''\n", {false, false, false}, "Outbound Modes (Rule)"},
      {"mode: 3\n", {true, false, false}, "Outbound Modes (Rule)"},
      {"mode: !!str rule\n", {true, false, false}, "Outbound Modes (Rule)"},
      {"port: 1\n", {true, false, false}, "Outbound Modes (Rule)"},
  };
  create();
  for (const auto& c : cases) {
    base(c.config);
    ASSERT_TRUE(run(tray_->update_menu())) << c.config;
    auto modes = item("tray_outbound_modes");
    ASSERT_TRUE(modes) << c.config;
    EXPECT_EQ(modes->text, c.label) << c.config;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(modes->children[i].checked, c.marks[i]) << c.config << i;
  }
}

TEST_F(TrayMenuLayout, SettingsPlaceTheModesAndGroupsAndFetchTheViewOnlyWhenGroupsAreShown) {
  fake_->view.emplace();
  fake_->view->groups = {group_of("A", {"a"}), group_of("B", {"b"}), group_of("C", {"c"})};
  add_records(*fake_->view);
  create();
  settings("tray_inline_outbound_modes: true\ntray_proxy_groups_display_mode: inline\n");
  ASSERT_TRUE(run(tray_->update_menu()));
  // Inline, the three modes and the three groups become rows of the menu itself, in the places
  // where their submenus stood: 15 rows lose two and gain six, which makes 19.
  EXPECT_EQ(ids(menu()), (std::vector<std::string>{"tray_dashboard", "-", "tray_rule_mode", "tray_global_mode",
                                                   "tray_direct_mode", "-", "tray_profiles", "proxy_group_A",
                                                   "proxy_group_B", "proxy_group_C", "-", "tray_system_proxy",
                                                   "tray_tun_mode", "-", "tray_lightweight_mode", "tray_open_dir",
                                                   "tray_more", "-", "tray_exit"}));
  EXPECT_EQ(tray_->group_registry().size(), 3u);
  EXPECT_EQ(fake_->reads, 1);

  for (const char* mode : {"disable", "nonsense"}) {
    settings(std::string("tray_proxy_groups_display_mode: ") + mode + "\n");
    const int before = fake_->reads;
    ASSERT_TRUE(run(tray_->update_menu()));
    EXPECT_FALSE(item("tray_proxies")) << mode;
    EXPECT_FALSE(item("proxy_group_A")) << mode;
    // An unknown display mode shows no groups either, but the view is still read for it; disable
    // saves that read.
    EXPECT_EQ(fake_->reads - before, std::string(mode) == "disable" ? 0 : 1) << mode;
  }
  // The start-up's first menu never asks the core.
  settings("tray_proxy_groups_display_mode: default\n");
  const int before = fake_->reads;
  // false turns the groups off for this build whatever the setting says, so the registry is
  // replaced by an empty one along with the menu.
  ASSERT_TRUE(run(tray_->update_menu_internal(false)));
  EXPECT_EQ(fake_->reads, before);
  EXPECT_FALSE(item("tray_proxies"));
  EXPECT_TRUE(tray_->group_registry().empty());
}

TEST_F(TrayMenuLayout, ASilentCoreGivesTheMenuAfterOneSecondWithoutGroups) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto previous = set_clock(clock);
  fake_->silent = true;
  fake_->view.emplace();
  create();
  auto job = runtime::spawn(*rt_, tray_->update_menu());
  // Both timers must be set before the clock moves. Advanced too early, the second would pass
  // before the one-second limit existed, and the limit would then wait for time that nobody adds.
  ASSERT_TRUE(clock->wait_for_timers(2));  // the read's sleep and the one-second limit
  clock->advance(std::chrono::seconds(1));
  auto done = run(job.join());
  // Restored before the assertion, which leaves the test when it fails.
  set_clock(previous);
  ASSERT_TRUE(done);
  EXPECT_EQ(ids(menu()).size(), 14u);  // every row but the proxies
  EXPECT_FALSE(item("tray_proxies"));
}

// The mark and the enabled state are separate: the mark follows the setting even where TUN cannot
// work, while the item becomes enabled here once the service is ready and no operation is in
// flight. The tooltip differs: it reads off for a TUN that is set but cannot work.
TEST_F(TrayMenuLayout, TheSwitchesShowTheirStatesAndTunIsOnlySwitchableWhereItCanWork) {
  create();
  settings("enable_system_proxy: true\nenable_tun_mode: true\n");
  fake_->lightweight = true;
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_TRUE(item("tray_system_proxy")->checked);
  EXPECT_TRUE(item("tray_tun_mode")->checked);
  EXPECT_FALSE(item("tray_tun_mode")->enabled);
  EXPECT_TRUE(item("tray_lightweight_mode")->checked);
  fake_->state.service = core::manager::ServiceHealth::of(core::manager::ServiceHealth::Kind::Ready);
  fake_->state.op_in_flight = true;
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_FALSE(item("tray_tun_mode")->enabled);
  fake_->state.op_in_flight = false;
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_TRUE(item("tray_tun_mode")->enabled);
}

TEST_F(TrayMenuLayout, ProfilesAreCheckItemsInListOrder) {
  put(home_ / "profiles.yaml",
      "current: b\nitems:\n  - {uid: a, name: Home, type: local}\n  - {uid: b, name: Home, type: local}\n"
      "  - {uid: c, type: local}\n");
  // The store has to be renewed after the file is written, or the build would see the profiles
  // read before.
  renew_store();
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  auto profiles = item("tray_profiles");
  ASSERT_TRUE(profiles);
  // Profile c has no name and gets no item. a and b share the name Home, so the uid in the item id
  // is what tells them apart, and the mark goes by uid as well.
  ASSERT_EQ(ids(profiles->children), (std::vector<std::string>{"profiles_a", "profiles_b"}));
  EXPECT_EQ(profiles->children[0].text, "Home");
  EXPECT_FALSE(profiles->children[0].checked);
  EXPECT_TRUE(profiles->children[1].checked);
}

TEST_F(TrayMenuLayout, AcceleratorsComeFromTheHotkeysOfTheirEightEntries) {
  EXPECT_TRUE(hotkey_accelerators(std::nullopt).empty());
  // Traced: quit without a comma gives nothing, then quit,Ctrl+Shift+Q,extra sets quit and drops
  // the third part. Both keypad keys go, whatever their letter case. The second dashboard entry
  // replaces Ctrl+D with Alt+D. An empty key after the comma is kept as an empty text.
  auto keys = hotkey_accelerators(std::vector<std::string>{
      "open_or_close_dashboard,Ctrl+D", "quit", "quit,Ctrl+Shift+Q,extra", "clash_mode_rule,numpad1",
      "clash_mode_global,Ctrl+NumPad2", "open_or_close_dashboard,Alt+D", "toggle_tun_mode,", "reactivate_profiles,F5"});
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"open_or_close_dashboard", "Alt+D"},
                                                       {"quit", "Ctrl+Shift+Q"},
                                                       {"toggle_tun_mode", ""},
                                                       {"reactivate_profiles", "F5"}}));
  // F5 gets into the map but belongs to no menu entry, and Ctrl+Nonsense is kept there as plain
  // text and fails when it is read as an accelerator for its item.
  settings("hotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n  - clash_mode_direct,F7\n  - quit,Ctrl+Q\n"
           "  - toggle_system_proxy,Ctrl+Nonsense\n  - reactivate_profiles,F5\n  - entry_lightweight_mode,Super+L\n");
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  auto accel = [&](const std::string& id) { return item(id)->accelerator; };
  ASSERT_TRUE(accel("tray_dashboard"));
  // Key text is turned into key names: the letter D becomes KeyD, while F7 stays as it is.
  EXPECT_EQ(accel("tray_dashboard")->key, "KeyD");
  EXPECT_EQ(accel("tray_dashboard")->modifiers, platform::shell::kControl | platform::shell::kAlt);
  EXPECT_EQ(accel("tray_direct_mode")->key, "F7");
  EXPECT_EQ(accel("tray_exit")->key, "KeyQ");
  EXPECT_EQ(accel("tray_lightweight_mode")->modifiers, platform::shell::kSuper);
  EXPECT_FALSE(accel("tray_system_proxy"));  // unreadable: none
  EXPECT_FALSE(accel("tray_rule_mode"));
  // No other entry shows one, whatever the list says.
  for (const char* id : {"tray_more", "tray_restart_clash", "tray_profiles"}) EXPECT_FALSE(accel(id)) << id;
}

TEST_F(TrayMenuLayout, TheTestItemTakesTheFallbackTextWhereTheLanguageHasNone) {
  fake_->view.emplace();
  fake_->view->groups.push_back(group_of("Auto", {"a"}));
  create();
  // The texts are looked up once per build, so the locale has to be set before update_menu;
  // create() may come earlier.
  i18n::set_locale("pt");
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_EQ(item("tray_test_latency_Auto")->text, "测试延迟");
}

// The Chinese menu reads as the tray's table of texts: the fallback language of every other one.
using KeptTrayTexts = TrayTest;

TEST_F(KeptTrayTexts, TheChineseMenuShowsTheTableTexts) {
  i18n::set_locale("zh");
  const TrayTexts t = TrayTexts::load();
  // The pairs stand in the order of the TrayTexts members, so the number printed on a failure, i +
  // 1, is the member's place: text 8 is test_latency.
  const std::vector<std::pair<std::string, std::string>> want = {
      {t.dashboard, "仪表板"},        {t.rule_mode, "规则模式"},       {t.global_mode, "全局模式"},
      {t.direct_mode, "直连模式"},    {t.outbound_modes, "出站模式"},  {t.profiles, "订阅"},
      {t.proxies, "代理"},            {t.test_latency, "测试延迟"},    {t.system_proxy, "系统代理"},
      {t.tun_mode, "TUN 模式"},       {t.close_all_connections, "关闭所有连接"},
      {t.lightweight_mode, "轻量模式"}, {t.copy_env, "复制环境变量"},  {t.conf_dir, "配置目录"},
      {t.core_dir, "内核目录"},       {t.logs_dir, "日志目录"},        {t.open_dir, "打开目录"},
      {t.app_log, "应用日志"},        {t.core_log, "内核日志"},        {t.restart_clash, "重启内核"},
      {t.restart_app, "重启应用"},    {t.zelto_version, "版本号"},     {t.more, "更多"},
      {t.exit, "退出"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].first, want[i].second) << "text " << i + 1;
  EXPECT_EQ(test_item_text(true), "正在测试延迟…");

  // As the menu shows them: the two items under "More" whose texts the table fixes.
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_EQ(item("tray_restart_clash")->text, "重启内核");
  EXPECT_EQ(item("tray_zelto_version")->text, "版本号 2.0.0");
  EXPECT_EQ(item("tray_more")->text, "更多");
}

using TrayMenuSubmenus = TrayTest;

TEST_F(TrayMenuSubmenus, TheModeFiltersGroupsAndHiddenOrEmptyGroupsGetNone) {
  ProxyView view;
  view.groups = {group_of("A", {"a"}), group_of("Global", {"g"}), group_of("GLOBAL", {"x"}), group_of("Empty", {})};
  view.groups[0].hidden = false;
  auto hidden = group_of("H", {"h"});
  hidden.hidden = true;
  view.groups.push_back(hidden);
  // The view holds GLOBAL twice, in its list with x and as view.global with A and x; offering the
  // list first and this one after it decides which entry remains.
  view.global = group_of("GLOBAL", {"A", "x"});
  view.global->members[0] = ProxyViewMember::group("A");
  view.provider_state = core_controller::ProxyViewProviderState::Unavailable;
  const TrayTexts texts = TrayTexts::load();
  auto names = [&](const std::string& mode, GroupRegistry& registry) {
    std::vector<std::string> out;
    auto offer = [&](const ProxyViewGroup& g) {
      if (auto m = create_proxy_group_submenu(mode, view, g, {}, {}, texts, {"A"}, registry)) out.push_back(m->id);
    };
    for (const auto& g : view.groups) offer(g);
    offer(*view.global);
    return out;
  };
  GroupRegistry rule;
  // Five groups and the global one are offered in rule mode; GLOBAL is refused twice, Empty has no
  // members and H is hidden, which leaves two.
  EXPECT_EQ(names("rule", rule), (std::vector<std::string>{"proxy_group_A", "proxy_group_Global"}));
  EXPECT_TRUE(rule.at("A").testing);
  // The build keeps the provider state in the entry. The selection sync compares it with a fresh
  // view, and on a change asks for a rebuild instead of moving marks.
  EXPECT_TRUE(rule.at("A").providers_unavailable);
  EXPECT_FALSE(rule.at("Global").testing);
  EXPECT_FALSE(rule.contains("Empty"));
  GroupRegistry global;
  // Both groups named "GLOBAL" are offered: the later one's entry stays.
  EXPECT_EQ(names("global", global), (std::vector<std::string>{"proxy_group_GLOBAL", "proxy_group_GLOBAL"}));
  // Two submenus come out but the registry is keyed by name, so the second writes over the first:
  // node 0 is A from view.global, not x from the list.
  EXPECT_EQ(global.at("GLOBAL").nodes.at(0).name, "A");
  GroupRegistry other_case;
  // The mode is compared with letter case: Global filters as rule does.
  EXPECT_EQ(names("Global", other_case), (std::vector<std::string>{"proxy_group_A", "proxy_group_Global"}));
  // A group under test: its item disabled with the running text.
  GroupRegistry again;
  auto m = create_proxy_group_submenu("rule", view, view.groups[0], {}, {}, texts, {"A"}, again);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->children[0].text, "Testing latency…");
  EXPECT_FALSE(m->children[0].enabled);
}

using TrayMenuRefresh = TrayTest;

TEST_F(TrayMenuRefresh, SkipsWhileExitingOrWithoutAnIconAndKeepsTheOldMenuOnAFailedInstall) {
  // create() has not run, so there is no icon. The update logs that, reports success and does not
  // ask the core for a view.
  ASSERT_TRUE(run(tray_->update_menu()));
  EXPECT_TRUE(logs_->contains("[Tray] Failed to update tray menu: tray not found"));
  EXPECT_EQ(fake_->reads, 0);
  create();
  notify::Handle::set_exiting(true);
  ASSERT_TRUE(run(tray_->update_menu()));
  notify::Handle::set_exiting(false);
  EXPECT_TRUE(logs_->contains("[Tray] 应用正在退出，跳过托盘菜单更新"));
  EXPECT_TRUE(menu().empty());

  fake_->view.emplace();
  fake_->view->groups.push_back(group_of("A", {"a"}));
  ASSERT_TRUE(run(tray_->update_menu()));
  const auto before = menu();
  fake_->view->groups.push_back(group_of("B", {"b"}));
  app_->tray->fail("set_menu", "the menu is gone");
  auto failed = run(tray_->update_menu());
  // A failed install is returned as an error, unlike a refused icon or tooltip, which is just
  // logged.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the menu is gone");
  EXPECT_EQ(ids(menu()), ids(before));
  // The registry must change together with the installed menu or not at all. The handler resolves
  // proxy ids through it, so an entry for B beside a menu without B would no longer describe what
  // is installed.
  EXPECT_EQ(tray_->group_registry().size(), 1u);
}

TEST_F(TrayMenuRefresh, RebuildsRunOneAfterAnotherAndRelabelEachNewGroupOnce) {
  fake_->view.emplace();
  fake_->view->groups = {group_of("A", {"a"}), group_of("B", {"b"})};
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  // Both groups' test items were relabelled once after the swap: nothing runs, so no change.
  EXPECT_EQ(app_->tray->calls("set_item_text"), 0);
  // A test that started between the build and the swap is shown by the posted relabel.
  ASSERT_TRUE(tray_->mark_group_under_test("B"));
  tray_->post_latency_test_item_refresh("B");
  app_->drain();
  EXPECT_EQ(item("tray_test_latency_B")->text, "Testing latency…");
  EXPECT_FALSE(item("tray_test_latency_B")->enabled);
  tray_->unmark_group_under_test("B");
  tray_->post_latency_test_item_refresh("B");
  tray_->post_latency_test_item_refresh("Unknown");
  app_->drain();
  EXPECT_EQ(item("tray_test_latency_B")->text, "Test Latency");
  // One text for the running state and one for the idle state make 2; the post for Unknown finds
  // no entry and sends none.
  EXPECT_EQ(app_->tray->calls("set_item_text"), 2);

  // While a sync holds the lock no rebuild runs; the rebuilds then run in turn.
  auto held = tray_->try_proxy_sync_lock();
  ASSERT_TRUE(held);
  const int installs = app_->tray->calls("set_menu");
  auto first = runtime::spawn(*rt_, tray_->update_menu());
  auto second = runtime::spawn(*rt_, tray_->update_menu());
  EXPECT_FALSE(tray_->try_proxy_sync_lock());
  EXPECT_EQ(app_->tray->calls("set_menu"), installs);
  // Resetting the optional releases the lock; until then neither rebuild may install, which the
  // count above shows.
  held.reset();
  EXPECT_TRUE(run(first.join()));
  EXPECT_TRUE(run(second.join()));
  // Two more installs: waiting rebuilds are run one by one and not merged into one.
  EXPECT_EQ(app_->tray->calls("set_menu"), installs + 2);
  EXPECT_TRUE(tray_->try_proxy_sync_lock());
}

}  // namespace
}  // namespace tolvane::core::tray::testing
