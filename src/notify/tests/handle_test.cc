/*
 * Exercises the stored application handle: sending events to the web views, showing notifications,
 * reaching the controller client, and the panics raised when something was not set up. Tests on
 * NotifyTest start with a recording shell and a stored handle; the two plain tests make their own
 * HandleRoot because they need a different starting state. Delivered events are emitted on the
 * application's main thread, so the tests wait for or drain that work before they read the record.
 * The last test covers the notification scope, which belongs to a coroutine task and not to the
 * handle.
 */
#include <gtest/gtest.h>

#include "core-controller/client/mihomo.h"
#include "libs/base/panic.h"
#include "libs/logging/capture.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/notify/tests/fixture.h"
#include "src/notify/notification.h"

namespace tolvane::notify {
namespace {

using platform::shell::Json;

// One event of each kind, built anew on each call because the senders move the events out. The
// order matches the expected list of the delivery test.
std::vector<FrontendEvent> all_kinds() {
  return {FrontendEvent::refresh_clash_config(),
          FrontendEvent::refresh_zelto_config(),
          FrontendEvent::refresh_profiles(),
          FrontendEvent::refresh_proxy_config(),
          FrontendEvent::notice(NoticeStatus::Info, std::make_shared<const std::string>()),
          FrontendEvent::profile_changed("p1"),
          FrontendEvent::timer_updated("p1"),
          FrontendEvent::profile_update_started("p1"),
          FrontendEvent::profile_update_completed("p1"),
          FrontendEvent::run_state_changed(Json{{"running", true}}),
          FrontendEvent::pending_failures_changed()};
}

TEST_F(NotifyTest, SendEventDeliversAllElevenKindsWithTheirPayloadsOnTheMainThread) {
  auto other = app->add_window("settings");
  for (auto& e : all_kinds()) Handle::send_event(std::move(e));
  ASSERT_TRUE(app->wait_for_emits(11));
  // The wait ends once eleven events have arrived; draining afterwards lets a surplus one show up
  // in the size check.
  app->drain();
  auto got = app->emitted();
  std::vector<std::pair<std::string, Json>> expected = {
      {"zelto://refresh-clash-config", "yes"},
      {"zelto://refresh-zelto-config", "yes"},
      {"zelto://refresh-profiles", "yes"},
      {"zelto://refresh-proxy-config", nullptr},
      {"zelto://notice-message", Json::array({"info", ""})},
      {"profile-changed", "p1"},
      {"zelto://timer-updated", "p1"},
      {"profile-update-started", Json{{"uid", "p1"}}},
      {"profile-update-completed", Json{{"uid", "p1"}}},
      {"zelto://run-state-changed", Json{{"running", true}}},
      {"zelto://pending-failures-changed", nullptr}};
  // The loop indexes expected by the size of got, so differing sizes must stop the test first.
  // Comparing by index also checks that events arrive in the order they were sent.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].first);
    EXPECT_EQ(got[i].payload, expected[i].second) << got[i].name;
    // "main" is only the condition: every web view receives it.
    EXPECT_EQ(got[i].windows, (std::vector<std::string>{"main", "settings"}));
  }
  EXPECT_EQ(other->received().size(), 11u);
}

// The exiting flag is checked by send_event and notice_message, while emit_frontend_event works on
// the application handle directly and ignores it.
TEST_F(NotifyTest, WhileExitingOnlyTheDirectPathDelivers) {
  Handle::set_exiting(true);
  for (auto& e : all_kinds()) Handle::send_event(std::move(e));
  notice_message(NoticeStatus::AppQuitCoreStopFailed, "dropped");
  // This event goes last, so once it has arrived and the queue is drained, the earlier ones were
  // dropped and are not merely late.
  emit_frontend_event(Handle::app_handle(), FrontendEvent::pending_failures_changed());
  ASSERT_TRUE(app->wait_for_emits(1));
  app->drain();
  EXPECT_EQ(names(), std::vector<std::string>{"zelto://pending-failures-changed"});

  // Cleared again (a failed core stop): events flow again.
  Handle::set_exiting(false);
  notice_message(NoticeStatus::AppQuitCoreStopFailed, std::string("core still running"));
  // The record is never cleared: the first emit is the direct one from above, the second is this
  // notice.
  ASSERT_TRUE(app->wait_for_emits(2));
  EXPECT_EQ(app->emitted().back().payload, Json::array({"app_quit::core_stop_failed", "core still running"}));
}

TEST_F(NotifyTest, WithoutAMainWindowNothingIsSentAndNothingLogged) {
  logging::ScopedCapture logs;
  // Another window stays open, which shows that the condition is a window named "main" and not
  // just any window.
  app->remove_window("main");
  app->add_window("settings");
  for (auto& e : all_kinds()) Handle::send_event(std::move(e));
  // There is no emit to wait for, so the queue is drained to give a wrongly sent event the chance
  // to appear.
  app->drain();
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(NotifyTest, DispatchAndEmitFailuresAreLoggedAsFrontendWarnings) {
  logging::ScopedCapture logs;
  // This failure happens in the emit itself, on the main thread, so the queue has to be drained
  // before the log is read.
  app->fail_emits("web view crashed");
  Handle::send_event(FrontendEvent::refresh_profiles());
  app->drain();
  EXPECT_TRUE(logs->contains("[Frontend] Event emit failed: web view crashed"));

  // With the loop ended the hand-over to the main thread fails. The warning is then written before
  // send_event returns, so no drain is needed.
  app->end_loop();
  Handle::send_event(FrontendEvent::refresh_profiles());
  EXPECT_TRUE(logs->contains("[Frontend] Failed to dispatch event on main thread: the event loop has ended"));
  for (auto& l : logs->lines()) EXPECT_EQ(l.level, logging::Level::Warn);
}

TEST_F(NotifyTest, InitTwiceIsFatalAndTheFirstHandleStays) {
  auto first = Handle::app_handle();
  // A separate application, so that a replaced handle would differ from the first one in the
  // comparison at the end.
  auto second = platform::shell::RecordingApp::create();
  try {
    Handle::init(second->handle());
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "failed to set global app handle");
  }
  EXPECT_EQ(Handle::app_handle(), first);
}

// A plain test and not one on NotifyTest, whose constructor would already have stored a handle.
TEST(NotifyBeforeInit, EveryAccessorIsTheFatalErrorAppHandleNotInitialized) {
  HandleRoot root;
  auto expect_fatal = [](auto f) {
    try {
      f();
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "App handle not initialized");
    }
  };
  expect_fatal([] { (void)Handle::app_handle(); });
  expect_fatal([] { Handle::send_event(FrontendEvent::refresh_profiles()); });
  expect_fatal([] { Handle::show_notification("t", "b"); });
  // try_app_handle is the accessor for callers that can run before init: it answers nothing where
  // the others panic.
  EXPECT_EQ(Handle::try_app_handle(), std::nullopt);
}

TEST_F(NotifyTest, NotificationsShowTitleAndBodyAndARefusalIsSilent) {
  logging::ScopedCapture logs;
  Handle::show_notification("System proxy", "On");
  app->notifications->refuse("notifications are off");
  Handle::show_notification("Dropped", "quietly");
  using Shown = platform::shell::RecordingNotifications::Shown;
  // The refused notification is not recorded, so only the first one remains.
  EXPECT_EQ(app->notifications->shown(), (std::vector<Shown>{{"System proxy", "On"}}));
  EXPECT_TRUE(logs->lines().empty());
}

// The handle is stored here, so the panic comes one step later than in the test before init: at
// the lookup of the Notifications state, whose type the message names.
TEST(NotifyWithoutPlugin, ShowNotificationIsTheRegistryPanic) {
  HandleRoot root;
  auto app = platform::shell::RecordingApp::create({"notification"});
  Handle::init(app->handle());
  try {
    Handle::show_notification("t", "b");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "state() called before manage() for tolvane::platform::shell::Notifications");
  }
}

// The controller client registered at build is the one every caller reaches, each time the same; without
// one registered (or before the handle) the accessor is the fatal error, as the other accessors are.
TEST_F(NotifyTest, ReviewHandleMihomoIsTheOneRegisteredClient) {
  // The handle exists but no client is registered yet, so the message names the missing Mihomo
  // state. The last step of this test removes the handle instead and gets the other message.
  try {
    (void)Handle::mihomo();
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "state() called before manage() for tolvane::core_controller::Mihomo");
  }
  core_controller::MihomoConfig config;
  config.protocol = core_controller::Protocol::Http;
  config.external_host = "127.0.0.1";
  // Registration must succeed before going on, because the next call would otherwise panic outside
  // any try block.
  ASSERT_TRUE(core_controller::mihomo_plugin_setup(config, Handle::app_handle()));
  auto first = Handle::mihomo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Handle::mihomo(), first);
  // The application's own state gives the same object, so the handle hands out the registered
  // client and not a copy.
  EXPECT_EQ(app->handle().state<core_controller::Mihomo>(), first);
  EXPECT_EQ(first->settings()->external_host, std::optional<std::string>("127.0.0.1"));

  // The client is still registered with the application, yet the accessor fails, because it is
  // reached through the stored handle.
  forget_handle();
  try {
    (void)Handle::mihomo();
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "App handle not initialized");
  }
}

// The scope follows the task that set it across awaits and worker threads; others never see it.
TEST_F(NotifyTest, NotificationScopeBelongsToItsTask) {
  using Op = SystemProxyOperation;
  auto r = runtime::block_on(*rt, []() -> runtime::Task<std::vector<std::optional<Op>>> {
    std::vector<std::optional<Op>> seen;
    seen.push_back(current_notification_scope());
    // The list is passed by reference, which holds because the outer coroutine owns it and awaits
    // this one to its end.
    auto inner = [](std::vector<std::optional<Op>>& seen) -> runtime::Task<void> {
      // Twenty rounds of blocking work and zero-length sleeps give the task many chances to resume
      // on another worker. A scope kept per thread could get lost on the way.
      for (int i = 0; i < 20; ++i) {
        discard(co_await runtime::spawn_blocking([] {}), "an empty step has nothing to fail");
        co_await runtime::sleep(std::chrono::milliseconds(0));
      }
      seen.push_back(current_notification_scope());
      // The closure is a temporary that is gone after this statement while the child may still
      // run, so it must not capture anything.
      auto child = runtime::spawn([]() -> runtime::Task<std::optional<Op>> {
        co_return current_notification_scope();
      }());
      seen.push_back((co_await child.join()).value());
    };
    co_await with_notification_scope(Op::SystemProxyDisable, inner(seen));
    seen.push_back(current_notification_scope());
    co_return seen;
  }());
  ASSERT_TRUE(r.has_value());
  // In order: before the scope, inside it after the awaits, in the spawned child, and after the
  // scope has ended. The child does not inherit the scope.
  EXPECT_EQ(*r, (std::vector<std::optional<Op>>{std::nullopt, Op::SystemProxyDisable, std::nullopt, std::nullopt}));
  EXPECT_EQ(system_proxy_operation_name(Op::SystemProxyDisable), "systemProxyDisable");
  EXPECT_EQ(system_proxy_operation_name(Op::SystemProxyRestore), "systemProxyRestore");
}

}  // namespace
}  // namespace tolvane::notify
