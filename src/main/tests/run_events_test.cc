/*
 * Drives `handle_run_event` and `handle_main_window_focus` against a recording shell and a double
 * of the program's parts, then checks which calls the double recorded and whether the event was
 * prevented. Run events go through `deliver`, on the app's main thread; the focus handler is
 * awaited directly. The tests share the exiting flag in `Handle`, so a case that depends on it
 * sets it before delivering.
 */
#include "src/main/run-events.h"

#include <chrono>
#include <thread>

#include "libs/logging/capture.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/main/tests/life-fixture.h"
#include "src/main/tests/parts-double.h"

namespace tolvane::main {
namespace {

using namespace platform::shell;
using notify::Handle;
using Kind = RunEvent::Kind;

class RunEventTest : public LifeTest {
 protected:
  RunEventTest() {
    Handle::init(app->handle());
    main_window = app->add_window("main");
  }
  // Delivers one event on the app's main thread, as the shell does; returns whether it was prevented.
  bool deliver(RunEvent event) {
    // The closure writes to this local and reads `event` by reference, so the queue has to be
    // drained before the function returns.
    bool prevented = false;
    (void)app->run_on_main_thread([&] {
      handle_run_event(parts, app->handle(), event);
      prevented = event.prevented();
    });
    app->drain();
    return prevented;
  }
  // Declared before `parts`, which is made from it: members are initialized in the order of
  // declaration.
  PartsDouble fake;
  PartsDouble::Parts parts = fake.parts();
  std::shared_ptr<RecordingApp> app = RecordingApp::create();
  std::shared_ptr<RecordingWindow> main_window;
};

TEST_F(RunEventTest, ReadyMarksTheApplicationReadyUnlessItIsExiting) {
  Handle::set_exiting(true);
  deliver(RunEvent(Kind::Ready));
  EXPECT_FALSE(fake.called("mark_ready"));
  Handle::set_exiting(false);
  logging::ScopedCapture capture;
  // Resumed, not Ready, is sent here: `mark_ready` is expected from that kind once the exiting
  // flag is cleared.
  deliver(RunEvent(Kind::Resumed));
  EXPECT_TRUE(fake.called("mark_ready"));
  EXPECT_TRUE(capture->contains("[System] 应用就绪"));
}

TEST_F(RunEventTest, ACloseRequestHidesTheMainWindowUnlessExiting) {
  EXPECT_TRUE(deliver(RunEvent(Kind::WindowCloseRequested, std::nullopt, "main")));
  EXPECT_EQ(main_window->is_visible().value(), false);
  EXPECT_TRUE(app->get_window("main"));

  // Only "main" is kept and hidden; another window's close request goes through and leaves its
  // visibility alone.
  auto splash = app->add_window("update-splash");
  EXPECT_FALSE(deliver(RunEvent(Kind::WindowCloseRequested, std::nullopt, "update-splash")));
  EXPECT_EQ(splash->is_visible().value(), true);

  Handle::set_exiting(true);
  EXPECT_FALSE(deliver(RunEvent(Kind::WindowCloseRequested, std::nullopt, "main")));
}

TEST_F(RunEventTest, ExitRequests) {
  struct Case {
    bool lightweight;
    bool exiting;
    // No code and code 0 are different cases: when not exiting and not lightweight, the first is
    // prevented and starts a quit, the second passes.
    std::optional<int> code;
    bool prevented;
    bool quits;
  } cases[] = {
      {false, false, std::nullopt, true, true},   // the shell's own request becomes a full quit
      {false, false, 0, false, false},            // quit's and restart's requests go through
      {false, true, std::nullopt, true, false},   // a quit is under way and asks for its own exit
      {false, true, 0, false, false},
      {true, false, std::nullopt, true, false},   // lightweight mode: the tray stays, no quit
      {true, false, 0, true, false},
      {true, true, 0, false, false},
  };
  for (const auto& c : cases) {
    fake.lightweight = c.lightweight;
    Handle::set_exiting(c.exiting);
    {
      // `calls` is cleared under its mutex for each row; otherwise the quit recorded by the first
      // row would still be found in the second, which expects none.
      std::lock_guard lock(fake.mu);
      fake.calls.clear();
    }
    EXPECT_EQ(deliver(RunEvent(Kind::ExitRequested, c.code)), c.prevented)
        << c.lightweight << c.exiting << c.code.has_value();
    EXPECT_EQ(fake.called("quit"), c.quits) << c.lightweight << c.exiting << c.code.has_value();
  }
}

TEST_F(RunEventTest, WithGlobalHotkeysOffTheFocusRegistersAndUnregistersThem) {
  struct Case {
    std::optional<bool> global;
    bool focused;
    // Null means that neither call is expected. An unset setting behaves like true.
    const char* call;
  } cases[] = {
      {false, false, "unregister_hotkeys"},
      {false, true, "register_hotkeys"},
      {true, false, nullptr},
      {std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    fake.settings.enable_global_hotkey = c.global;
    {
      std::lock_guard lock(fake.mu);
      fake.calls.clear();
    }
    EXPECT_TRUE(runtime::block_on(*rt, handle_main_window_focus(parts, c.focused)));
    // The null test comes first because a `std::string` must not be built from a null pointer.
    EXPECT_EQ(fake.called("register_hotkeys"), c.call && std::string(c.call) == "register_hotkeys");
    EXPECT_EQ(fake.called("unregister_hotkeys"), c.call && std::string(c.call) == "unregister_hotkeys");
  }
}

TEST_F(RunEventTest, TheLoopsEndRunsTheSessionCleanUpOnlyWithoutAQuit) {
  logging::ScopedCapture capture;
  Handle::set_exiting(true);
  deliver(RunEvent(Kind::Exit, 0));
  EXPECT_FALSE(fake.called("session_end_cleanup"));
  EXPECT_TRUE(capture->contains("[System] Application exited"));

  Handle::set_exiting(false);
  deliver(RunEvent(Kind::Exit, 0));
  EXPECT_TRUE(fake.called("session_end_cleanup"));
  // The flag was cleared just before this delivery, so handling Exit must have set it.
  EXPECT_TRUE(Handle::is_exiting());
}

}  // namespace
}  // namespace tolvane::main
