/*
 * Checks the update splash without a display: a shell double records windows and scripts, and the
 * pauses between attempts to fill the page run on a manual clock. A test shows a splash, fetches
 * the recorded window through the main loop, then moves the clock one pause at a time and reads
 * back which scripts arrived. The content thread runs beside the test, so each result is awaited,
 * not read at once.
 */
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/clock-waits.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/core/updater/update-splash.h"

namespace tolvane::core::updater {
namespace {

using namespace std::chrono_literals;
using platform::shell::RecordingApp;
using platform::shell::RecordingWindow;
using test_support::timers_settle_at;

class UpdaterSplash : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the drained work still has the
  // clock and the log capture.
  ~UpdaterSplash() override { app->drain(); }
  std::shared_ptr<RecordingWindow> splash() {
    std::shared_ptr<RecordingWindow> w;
    // The window leaves through the captured local, which works because the call below blocks
    // until the lookup has run. It stays null when no splash is open.
    std::function<Result<bool>()> find = [&]() -> Result<bool> {
      w = std::dynamic_pointer_cast<RecordingWindow>(app->get_window(kSplashLabel));
      return true;
    };
    discard(platform::shell::run_on_main_blocking<bool>(*app, std::move(find)), "the double's loop runs");
    return w;
  }
  // Moves past the content thread's next pause once it is parked; with a window, once that window
  // has been asked `asked` times (the attempts before this pause).
  void next_pause(std::chrono::milliseconds pause, const std::shared_ptr<RecordingWindow>& w = nullptr, int asked = 0) {
    if (w) { ASSERT_TRUE(test_support::eventually([&] { return w->script_requests() == asked; })); }
    // Advancing before the thread is parked would let its pause start from the later time and
    // outlast this step.
    ASSERT_TRUE(timers_settle_at(*clock, 1));
    clock->advance(pause);
  }

  runtime::ScopedManualClock clock;
  logging::ScopedCapture log;
  std::shared_ptr<RecordingApp> app = RecordingApp::create();
  platform::shell::AppHandle handle{app};
};

TEST_F(UpdaterSplash, SmallFramelessWindowThatShowsTheVersion) {
  show_update_splash(handle, "2.0.3");
  EXPECT_TRUE(log->contains("[System] Update splash window shown"));
  auto w = splash();
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.title, "Clash Zelto - Updating");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.size, (platform::shell::Size{300, 180}));
  EXPECT_TRUE(o.center && o.visible && o.always_on_top);
  EXPECT_FALSE(o.decorations || o.resizable || o.minimizable || o.maximizable || o.closable);
  EXPECT_EQ(o.initialization_script, "window.__TOLVANE_UPDATE_SPLASH__=true;") << "the application does not start there";
  EXPECT_TRUE(w->scripts().empty()) << "the page is replaced only after 100 ms";
  next_pause(100ms);
  ASSERT_TRUE(test_support::eventually([&] { return w->scripts().size() == 1; }));
  const std::string script = w->scripts()[0];
  EXPECT_NE(script.find("Installing Update..."), std::string::npos);
  EXPECT_NE(script.find("var v=\"2.0.3\""), std::string::npos);
  EXPECT_NE(script.find(".textContent='v'+v"), std::string::npos);
  EXPECT_NE(script.find("prefers-color-scheme:light"), std::string::npos);
}

TEST_F(UpdaterSplash, VersionTextCannotEndTheStringOrAddMarkup) {
  const std::string script = update_splash_script("</script><b>x\"\\\xE2\x80\xA8");
  EXPECT_NE(script.find("var v=\"\\u003c/script\\u003e\\u003cb\\u003ex\\\"\\\\\\u2028\""), std::string::npos) << script;
  EXPECT_EQ(script.find("<b>"), std::string::npos);
}

TEST_F(UpdaterSplash, ThePageWaitsForTheViewAndGivesUpQuietly) {
  show_update_splash(handle, "2.0.3");
  auto w = splash();
  w->fail("eval_script", "not loaded yet");
  next_pause(100ms, w, 0);
  next_pause(200ms, w, 1);
  // The second attempt must have been refused before the failure is lifted, or it could succeed
  // and the 300 ms pause would never come.
  ASSERT_TRUE(test_support::eventually([&] { return w->script_requests() == 2; }));
  w->fail("eval_script", std::nullopt);
  next_pause(300ms, w, 2);
  ASSERT_TRUE(test_support::eventually([&] { return w->scripts().size() == 1; }));
  EXPECT_TRUE(timers_settle_at(*clock, 0)) << "nothing more once the page is in";

  close_update_splash(handle);
  app->drain();
  EXPECT_TRUE(log->contains("[System] Update splash window closed"));
  EXPECT_FALSE(splash());

  // Never ready: ten attempts, the last about 5.5 s after the window, and no word of it.
  show_update_splash(handle, "2.0.3");
  auto again = splash();
  again->fail("eval_script", "not loaded yet");
  next_pause(100ms, again, 0);
  int asked = 1;
  // Nine pauses from 200 to 1000 ms follow the first of 100 ms, 5500 ms in all. The count of
  // earlier attempts rises from 1 to 9 along the way, and the tenth comes after the last pause.
  for (auto pause = 200ms; pause <= 1000ms; pause += 100ms) next_pause(pause, again, asked++);
  EXPECT_TRUE(timers_settle_at(*clock, 0));
  EXPECT_TRUE(test_support::eventually([&] { return again->script_requests() == 10; }));
  EXPECT_TRUE(again->scripts().empty());
}

TEST_F(UpdaterSplash, OneSplashAtATimeAndACloseWithoutOne) {
  close_update_splash(handle);
  EXPECT_TRUE(log->lines().empty());
  show_update_splash(handle, "2.0.3");
  show_update_splash(handle, "2.0.4");
  auto warns = 0;
  for (const auto& l : log->lines())
    if (l.message.starts_with("[System] Failed to create update splash: ")) ++warns;
  EXPECT_EQ(warns, 1);
  // Waits for exactly one pending timer, so the refused splash must not have started a pause of
  // its own.
  next_pause(100ms);
  ASSERT_TRUE(test_support::eventually([&] { return splash()->scripts().size() == 1; }));
  EXPECT_NE(splash()->scripts()[0].find("\"2.0.3\""), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::updater
