/*
 * Sends desktop notifications through the recording shell and checks the translation keys, the
 * texts shown in several languages, and what happens when the shell refuses. The send helper runs
 * the coroutine to its end on the test's runtime before it reads the record. The locale is state
 * outside the fixture, so each test that compares translated text sets it first.
 */
#include <gtest/gtest.h>

#include "libs/i18n/translate.h"
#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "src/notify/desktop.h"
#include "src/notify/tests/fixture.h"

namespace tolvane::notify {
namespace {

using N = DesktopNotification;
using Shown = platform::shell::RecordingNotifications::Shown;

class DesktopNotificationTest : public NotifyTest {
 protected:
  // Puts English back after each test, so a test that switched to another language cannot change
  // the texts seen by the next one.
  ~DesktopNotificationTest() override { i18n::set_locale("en"); }
  std::vector<Shown> send(N n) {
    // The record grows over the whole test, so its size is taken first and only later entries are
    // returned. For the third row of the table below, before is 2 and the result starts at the
    // third entry.
    auto before = app->notifications->shown().size();
    auto r = runtime::block_on(*rt, send_desktop_notification(n));
    EXPECT_TRUE(r);
    auto all = app->notifications->shown();
    return {all.begin() + static_cast<long>(before), all.end()};
  }
};

// Keys and texts are both pinned for each row, so a mixed-up key is told apart from a changed
// translation. The row with an empty mode expects "Switched to .": an empty value is filled in as
// it is.
TEST_F(DesktopNotificationTest, EachNotificationShowsItsTitleAndBody) {
  i18n::set_locale("en");
  struct Case {
    N n;
    std::string title_key, body_key, title, body;
  } cases[] = {
      {N::dashboardToggled(), "notifications.dashboardToggled.title", "notifications.dashboardToggled.body",
       "Dashboard", "Dashboard visibility has been updated."},
      {N::clashModeChanged("global"), "notifications.clashModeChanged.title", "notifications.clashModeChanged.body",
       "Mode Switch", "Switched to global."},
      {N::clashModeChanged(""), "notifications.clashModeChanged.title", "notifications.clashModeChanged.body",
       "Mode Switch", "Switched to ."},
      {N::systemProxyToggled(true), "notifications.systemProxyToggled.title", "notifications.systemProxyToggled.on",
       "System Proxy", "System proxy has been enabled."},
      {N::systemProxyToggled(false), "notifications.systemProxyToggled.title", "notifications.systemProxyToggled.off",
       "System Proxy", "System proxy has been disabled."},
      {N::systemProxyFailed(), "notifications.systemProxyFailed.title", "notifications.systemProxyFailed.body",
       "System Proxy", "The system proxy could not be set. Open Clash Zelto to see why."},
      {N::systemProxyGuardStopped(), "notifications.systemProxyGuardStopped.title",
       "notifications.systemProxyGuardStopped.body", "System Proxy Guard",
       "The guard stopped after failing several times running. Open Clash Zelto to see why."},
      {N::tunModeToggled(true), "notifications.tunModeToggled.title", "notifications.tunModeToggled.on", "TUN Mode",
       "TUN mode has been enabled."},
      {N::tunModeToggled(false), "notifications.tunModeToggled.title", "notifications.tunModeToggled.off", "TUN Mode",
       "TUN mode has been disabled."},
      {N::lightweightModeEntered(), "notifications.lightweightModeEntered.title",
       "notifications.lightweightModeEntered.body", "Lightweight Mode", "Entered lightweight mode."},
      {N::profilesReactivated(), "notifications.profilesReactivated.title", "notifications.profilesReactivated.body",
       "Profiles", "Profile Reactivated."},
      {N::appQuit(), "notifications.appQuit.title", "notifications.appQuit.body", "About to Exit",
       "Clash Zelto is about to exit."},
  };
  for (auto& c : cases) {
    auto keys = notification_keys(c.n);
    EXPECT_EQ(keys.title, c.title_key);
    EXPECT_EQ(keys.body, c.body_key);
    // Comparing the whole list also proves that one send shows exactly one notification.
    EXPECT_EQ(send(c.n), (std::vector<Shown>{{c.title, c.body}})) << c.title_key;
  }
}

TEST_F(DesktopNotificationTest, TextsFollowTheCurrentLocale) {
  // The locale names used here carry a region, a script or an underscore, and each must still
  // select the texts of its language.
  i18n::set_locale("de-DE");
  EXPECT_EQ(send(N::systemProxyToggled(true)),
            (std::vector<Shown>{{"Systemproxy", "Der Systemproxy wurde aktiviert."}}));
  i18n::set_locale("zh-Hant-TW");
  EXPECT_EQ(send(N::clashModeChanged("rule")), (std::vector<Shown>{{"模式切換", "已切換至 rule。"}}));
  i18n::set_locale("ja_JP");
  EXPECT_EQ(send(N::clashModeChanged("direct")), (std::vector<Shown>{{"モード切替", "direct に切り替えました。"}}));
}

TEST_F(DesktopNotificationTest, TheModeIsFilledEverywhereAndTheCallOwnsItsTexts) {
  EXPECT_EQ(fill_placeholder("{mode} and {mode}", "{mode}", "global"), "global and global");
  EXPECT_EQ(fill_placeholder("{mode}", "{mode}", "{mode}{mode}"), "{mode}{mode}");  // no refill of the value
  EXPECT_EQ(fill_placeholder("none here", "{mode}", "x"), "none here");
  i18n::set_locale("en");
  // The task is awaited only after the lambda has returned and mode is destroyed. A task that kept
  // just a view of the mode would then read freed text.
  auto task = [] {
    std::string mode = "global";
    return send_desktop_notification(N::clashModeChanged(mode));  // the mode text dies here
  }();
  // A failed run ends the test here, before back() is called on a list that could be empty.
  ASSERT_TRUE(runtime::block_on(*rt, std::move(task)));
  EXPECT_EQ(app->notifications->shown().back(), (Shown{"Mode Switch", "Switched to global."}));
}

TEST_F(DesktopNotificationTest, ARefusedNotificationIsSilent) {
  logging::ScopedCapture cap;
  app->notifications->refuse("notifications are off");
  auto r = runtime::block_on(*rt, send_desktop_notification(N::appQuit()));
  // The refusal does not reach the caller either: the task still reports success.
  EXPECT_TRUE(r);
  EXPECT_TRUE(cap->lines().empty());
}

}  // namespace
}  // namespace tolvane::notify
