// The tray's event intake and the actions of its items and clicks.
#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "src/core/tray/tests/tray-fixture.h"

namespace tolvane::core::tray::testing {
namespace {

using platform::shell::TrayEvent;
using test_support::eventually;

// act() waits for the handler to finish and demands success. An id whose operation fails must
// therefore still end in success here, and its failure shows in the log instead.
class TrayAction : public TrayTest {
 protected:
  void act(const std::string& id) { ASSERT_TRUE(run(tray_->handle_menu_event(id))); }
};

// A refused press leaves the stamp alone: the one at 299 ms is refused, yet the next, 1 ms later,
// is taken because it is measured from the accepted press at 0. Had the refusal moved the stamp,
// just 1 ms would have passed.
TEST_F(TrayAction, ThePressLimitIs300MsSharedWithMenuChoicesAndHoversHaveTheirOwnSecond) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto previous = set_clock(clock);
  EXPECT_TRUE(tray_->should_handle_click());
  clock->advance(std::chrono::milliseconds(299));
  EXPECT_FALSE(tray_->should_handle_click());
  EXPECT_TRUE(logs_->contains("[Tray] tray click rate limited"));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(tray_->should_handle_click());
  // The clock set back an hour: taken, and the stamp moves back with it.
  clock->set_system_now(clock->system_now() - std::chrono::hours(1));
  // Measured from the old stamp the elapsed time is minus one hour. A bare comparison with 300 ms
  // would refuse presses until the clock had caught up, so a negative difference has to count as
  // taken.
  EXPECT_TRUE(tray_->should_handle_click());
  EXPECT_FALSE(tray_->should_handle_click());
  EXPECT_TRUE(tray_->should_handle_hover());
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(tray_->should_handle_hover());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(tray_->should_handle_hover());
  set_clock(previous);
}

TEST_F(TrayAction, IconEventsStartTheSyncAndTheClickOnlyOnLeftAndRightPresses) {
  settings("tray_event: system_proxy\n");
  fake_->view.emplace();
  fake_->view->groups.push_back(group_of("A", {"a"}));
  create();
  // The sync reads the core only if the registry holds a group, so a menu with group A must be
  // installed before a read can serve as the sign that a sync ran.
  ASSERT_TRUE(run(tray_->update_menu()));
  // The build above has read the view itself, so later reads are counted from here.
  const int reads = fake_->reads;
  for (auto e : {TrayEvent::release(TrayEvent::Button::Left), TrayEvent::press(TrayEvent::Button::Middle),
                 TrayEvent{TrayEvent::Kind::DoubleClick}, TrayEvent::of(TrayEvent::Kind::Move),
                 TrayEvent::of(TrayEvent::Kind::Leave)})
    app_->tray->click(e);
  app_->tray->click(TrayEvent::press(TrayEvent::Button::Right));
  EXPECT_TRUE(eventually([&] { return fake_->reads == reads + 1; }));
  EXPECT_EQ(fake_->count("system proxy"), 0);
  app_->tray->click(TrayEvent::press(TrayEvent::Button::Left));
  EXPECT_TRUE(eventually([&] { return fake_->count("system proxy") == 1; }));
  // A menu choice at once after it is refused.
  app_->tray->click(TrayEvent::menu("tray_tun_mode"));
  app_->drain();
  EXPECT_EQ(fake_->count("tun"), 0);
}

// Ids are compared whole, letter case and trailing blank included. The handler is called directly
// here, and the cases run back to back without being refused, so the press limit belongs to the
// event intake and not to handle_menu_event.
TEST_F(TrayAction, EachExactIdReachesItsOperation) {
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  };
  // The dashboard asks first to leave lightweight mode and shows the window itself when the answer
  // is false, hence two calls. The rows with an empty list are near misses: a latency id without
  // its group part, a proxy id with no second underscore to split at, and a submenu's own id.
  const std::vector<Case> cases = {
      {"tray_dashboard", {"exit", "show"}},
      {"tray_rule_mode", {"mode rule"}},
      {"tray_global_mode", {"mode global"}},
      {"tray_direct_mode", {"mode direct"}},
      {"tray_system_proxy", {"system proxy"}},
      {"tray_tun_mode", {"tun"}},
      {"tray_close_all_connections", {"close"}},
      {"tray_lightweight_mode", {"enter"}},
      {"tray_copy_env", {"copy env"}},
      {"tray_conf_dir", {"open tray_conf_dir"}},
      {"tray_core_dir", {"open tray_core_dir"}},
      {"tray_logs_dir", {"open tray_logs_dir"}},
      {"tray_app_log", {"app log"}},
      {"tray_core_log", {"core log"}},
      {"tray_restart_clash", {"restart core"}},
      {"tray_restart_app", {"restart app"}},
      {"tray_exit", {"quit"}},
      {"profiles_p1", {"profile p1"}},
      {"TRAY_EXIT", {}},
      {"tray_exit ", {}},
      {"tray_test_latency", {}},
      {"tray_test_latencyX", {}},
      {"proxy_abc", {}},
      {"tray_more", {}},
  };
  for (const auto& c : cases) {
    const auto before = fake_->calls().size();
    act(c.id);
    auto all = fake_->calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls) << c.id;
  }
  EXPECT_TRUE(logs_->contains("[Tray] Unhandled tray menu event: TRAY_EXIT"));
  EXPECT_TRUE(logs_->contains("[Tray] Unhandled tray menu event: tray_exit "));
  EXPECT_FALSE(logs_->contains("Unhandled tray menu event: tray_test_latency"));
  // These three operations fail in the fake, though act() accepted the result of each: the failure
  // is logged and goes no further.
  EXPECT_TRUE(logs_->contains("[Tray] Failed to close all connections from tray: core down"));
  EXPECT_TRUE(logs_->contains("[Core] restart core failed: configuration update is already running"));
  EXPECT_TRUE(logs_->contains("[Config] toggle proxy profile p1 failed: no such profile"));
  // In lightweight mode the dashboard leaves it and shows the window once; the item leaves it too.
  fake_->exit_answer = true;
  fake_->lightweight = true;
  const int shows = fake_->count("show");
  act("tray_dashboard");
  act("tray_lightweight_mode");
  EXPECT_EQ(fake_->count("show"), shows);
  EXPECT_EQ(fake_->calls().back(), "exit");
}

// A pick is one select, on failure one more, and then a remember if either was taken.
// select_failures says how many of the coming selects fail, which is what the running totals below
// are built on.
TEST_F(TrayAction, AProxyPickIsRetriedOnceAndRememberedOnlyWhenTaken) {
  fake_->view.emplace();
  fake_->view->groups = {group_of("Auto_US", {"a_1", "b"}), group_of("G", {"P"})};
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  app_->drain();
  // Split at its first underscore the id would mean group Auto and member US_a_1; the registry
  // entry gives Auto_US and a_1.
  act("proxy_Auto_US_a_1");  // the installed menu knows the group's underscore
  EXPECT_EQ(fake_->count("select Auto_US a_1"), 1);
  EXPECT_EQ(fake_->count("remember Auto_US a_1"), 1);

  fake_->select_failures = 1;
  act("proxy_G_P");
  EXPECT_EQ(fake_->count("select G P"), 2);
  EXPECT_EQ(fake_->count("remember G P"), 1);
  EXPECT_TRUE(logs_->contains("[Tray] 切换代理失败: 500 busy"));
  EXPECT_TRUE(logs_->contains("[Tray] 代理切换回退成功: G -> P"));

  fake_->select_failures = 2;
  act("proxy_G_P");
  // Two failures use up both attempts: the total goes from 2 to 4, with no third try, and the
  // remember count stays at 1.
  EXPECT_EQ(fake_->count("select G P"), 4);
  EXPECT_EQ(fake_->count("remember G P"), 1);
  EXPECT_TRUE(logs_->contains("[Tray] 代理切换最终失败: 500 busy"));
  // An id the menu does not hold is split at the first underscore.
  act("proxy_X_y_z");
  EXPECT_EQ(fake_->count("select X y_z"), 1);
}

TEST_F(TrayAction, TheLatencyTestProbesTenAtATimeAndRelabelsItsItem) {
  fake_->view.emplace();
  auto g = group_of("Big", {});
  for (int i = 0; i < 24; ++i) g.members.push_back(ProxyViewMember::node("n" + std::to_string(i), "c:n" + std::to_string(i)));
  g.members.push_back(ProxyViewMember::node("p", "p:prov:p"));
  g.members.push_back(ProxyViewMember::unresolved("u", core_controller::UnresolvedReason::Missing));
  g.members.push_back(ProxyViewMember::group("Sub"));
  g.now = "n0";
  fake_->view->groups.push_back(g);
  add_records(*fake_->view);
  // A provider's node is probed by its record's source, as pp at prov, and not by the member name
  // p.
  fake_->view->records["p:prov:p"].source = {"prov", "pp"};
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  app_->drain();
  // Spawned and not awaited, because the label, the disabled state and the second click have to be
  // seen during the run.
  auto job = runtime::spawn(*rt_, tray_->handle_menu_event("tray_test_latency_Big"));
  // The label and the disabled state are set one after the other: wait for both.
  EXPECT_TRUE(eventually([&] {
    auto shown = item("tray_test_latency_Big");
    return shown->text == "Testing latency…" && !shown->enabled;
  }));
  // A second click while it runs only logs.
  act("tray_test_latency_Big");
  ASSERT_TRUE(run(job.join()));
  app_->drain();
  EXPECT_LE(fake_->most_in_flight, 10);
  int probes = 0;
  for (const auto& c : fake_->calls()) probes += c.starts_with("probe ");
  EXPECT_EQ(probes, 26);  // 24 nodes, the provider's node, the nested group; not the unresolved one
  EXPECT_EQ(fake_->count("probe pp@prov"), 1);
  EXPECT_EQ(fake_->count("probe Sub"), 1);
  // One sync for the 26 probes together. Had the second click started its own run, the probes
  // would number 52.
  EXPECT_EQ(fake_->count("sync"), 1);
  EXPECT_EQ(item("tray_test_latency_Big")->text, "Test Latency");
  EXPECT_TRUE(item("tray_test_latency_Big")->enabled);
  EXPECT_FALSE(tray_->group_under_test("Big"));
  act("tray_test_latency_Gone");
  EXPECT_TRUE(logs_->contains("[Tray] Tray latency test group not found: Gone"));
}

TEST_F(TrayAction, TheClickActsOnTheCommittedTrayEvent) {
  struct Case {
    const char* yaml;
    std::vector<std::string> calls;
    const char* line;
  };
  // With no tray_event the click opens the main window. The value must match exactly: Main_Window
  // is reported as invalid and leads to no call, without falling back to that default.
  const std::vector<Case> cases = {
      {"language: en\n", {"exit", "show"}, "[Tray] tray event: MainWindow"},
      {"tray_event: tun_mode\n", {"tun"}, "[Tray] tray event: TunMode"},
      {"tray_event: tray_menu\n", {}, "[Tray] tray event: TrayMenu"},
      {"tray_event: Main_Window\n", {}, "[Tray] invalid tray event: Main_Window"},
  };
  for (const auto& c : cases) {
    settings(c.yaml);
    const auto before = fake_->calls().size();
    ASSERT_TRUE(run(tray_->handle_click()));
    auto all = fake_->calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls) << c.yaml;
    EXPECT_TRUE(logs_->contains(c.line)) << c.yaml;
  }
}

TEST_F(TrayAction, TheSyncMovesMarksInPlaceOrAsksForOneRebuildWhenProvidersChanged) {
  // No group entries: no core read.
  ASSERT_TRUE(run(tray_->sync_proxy_selection_task()));
  EXPECT_EQ(fake_->reads, 0);
  fake_->view.emplace();
  fake_->view->groups.push_back(group_of("G", {"a", "b"}));
  create();
  ASSERT_TRUE(run(tray_->update_menu()));
  const int installs = app_->tray->calls("set_menu");
  fake_->view->groups[0].now = "b";  // selected in the core
  ASSERT_TRUE(run(tray_->sync_proxy_selection_task()));
  EXPECT_TRUE(eventually([&] { return item("proxy_G_b")->checked; }));
  EXPECT_FALSE(item("proxy_G_a")->checked);
  EXPECT_EQ(app_->tray->calls("set_menu"), installs);
  EXPECT_EQ(fake_->count("sync"), 0);
  // The job lets go of the tray's lock just after it moved the marks: a sync before that is skipped.
  EXPECT_TRUE(eventually([&] { return tray_->try_proxy_sync_lock().has_value(); }));
  // The providers now come too late: one rebuild is asked for, no marks moved.
  fake_->view->provider_state = core_controller::ProxyViewProviderState::Unavailable;
  // Moves the selection back to a as well, so that a mark still on b afterwards proves the marks
  // were not touched.
  fake_->view->groups[0].now = "a";
  ASSERT_TRUE(run(tray_->sync_proxy_selection_task()));
  EXPECT_EQ(fake_->count("sync"), 1);
  app_->drain();
  EXPECT_TRUE(item("proxy_G_b")->checked);
  // The rebuild path must give the lock back too, or later syncs would be skipped.
  EXPECT_TRUE(tray_->try_proxy_sync_lock());
}

}  // namespace
}  // namespace tolvane::core::tray::testing
