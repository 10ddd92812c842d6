/*
 * Drives the window manager against a recording shell and checks its results against the window's
 * recorded calls, its state and the captured log lines. The fixture registers the recording app
 * with the notify handle, where WindowManager looks it up, so both sides work on the same window
 * labelled "main". The calling thread matters: on the shell's main thread a request runs at once
 * and its error comes back, while from the test thread it is posted and needs a drain before its
 * effect is checked. The last two tests block the main thread or end its loop, and use a manual
 * clock so that no real time limit has to pass.
 */
#include "src/core/window/window-manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/notify/handle.h"

namespace tolvane::core::window {
namespace {

using platform::shell::AppHandle;
using platform::shell::RecordingApp;
using platform::shell::RecordingWindow;
using platform::shell::RunEvent;
using Level = logging::Level;

class WindowManagerTest : public ::testing::Test {
 protected:
  WindowManagerTest() { notify::Handle::init(app->handle()); }
  // Runs requests still queued while the members exist; the destructor body comes before their
  // destruction.
  ~WindowManagerTest() override { app->drain(); }
  // The label must be "main", the one WindowManager looks up. Setting the flags here leaves no
  // entry in calls(), so tests can compare that list exactly.
  std::shared_ptr<RecordingWindow> add_main(bool visible, bool focused, bool minimized) {
    auto w = app->add_window("main");
    w->set_visible(visible);
    w->set_focused(focused);
    w->set_minimized(minimized);
    return w;
  }
  // Runs `f` on the shell's main thread, where requests take effect at once and report failures.
  template <class F>
  auto on_main(F f) {
    // Value-initialised because f runs later, inside the drain; its result type must be
    // default-constructible and assignable. If the post is refused, this default is returned and
    // the expectation has already failed.
    std::invoke_result_t<F&> out{};
    EXPECT_TRUE(app->run_on_main_thread([&] { out = f(); }));
    // The queued lambda refers to f and out by reference, so it has to run before this function
    // returns.
    app->drain();
    return out;
  }
  // The messages of the captured lines at `level`, in order.
  static std::vector<std::string> at(const logging::CaptureBackend& c, Level level) {
    // Callers compare the whole list, so an unexpected extra line at that level fails a test just
    // as a missing one does.
    std::vector<std::string> out;
    for (auto& l : c.lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }

  // Declared before app, so it is constructed first and destroyed after it.
  notify::HandleRoot handle_root;
  std::shared_ptr<RecordingApp> app = RecordingApp::create();
};

TEST_F(WindowManagerTest, ClassifiesFromTheThreeQuestionsWithFailuresCountingAsNo) {
  struct Case {
    const char* name;
    bool visible, focused, minimized;
    std::vector<std::string> failing;
    MainWindowState expected;
  };
  // Minimized is tested first, then visible, then focused. In the last case the failed questions
  // turn minimized and visible into false, so the result is Hidden although the focus question
  // still answers true.
  const std::vector<Case> cases = {
      {"visible and focused", true, true, false, {}, MainWindowState::VisibleFocused},
      {"visible without focus", true, false, false, {}, MainWindowState::VisibleUnfocused},
      {"minimized and not visible", false, false, true, {}, MainWindowState::Minimized},
      {"minimized wins over visible and focused", true, true, true, {}, MainWindowState::Minimized},
      {"hidden", false, false, false, {}, MainWindowState::Hidden},
      {"focus question fails", true, true, false, {"is_focused"}, MainWindowState::VisibleUnfocused},
      {"minimized and visible questions fail", true, true, true, {"is_minimized", "is_visible"},
       MainWindowState::Hidden},
  };
  for (const auto& c : cases) {
    auto w = add_main(c.visible, c.focused, c.minimized);
    // Set after the flags, so a failing question hides a flag that is really true and shows that
    // the error, not the flag, decides.
    for (auto& op : c.failing) w->fail(op, "no answer");
    // Asked from the test thread: every question goes to the main thread and is waited for.
    auto [handle, state] = WindowManager::main_window_state();
    EXPECT_EQ(to_string(state), to_string(c.expected)) << c.name;
    EXPECT_EQ(handle, w) << c.name;
    // The next case starts with a new window that carries no injected failures; after the last
    // case the lookup below finds none.
    app->remove_window("main");
  }
  auto [none, state] = WindowManager::main_window_state();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(state, MainWindowState::NotExist);
}

TEST_F(WindowManagerTest, DescribesTheStateAndTheThreeFlags) {
  // Without a window the three questions are not asked and the flags keep their initial false.
  EXPECT_EQ(WindowManager::describe_main_window(), "窗口状态: NotExist | 可见: false | 有焦点: false | 最小化: false");
  auto w = add_main(true, true, false);
  EXPECT_EQ(WindowManager::describe_main_window(),
            "窗口状态: VisibleFocused | 可见: true | 有焦点: true | 最小化: false");
  w->set_minimized(true);
  w->fail("is_visible", "gone");
  // The state and the printed flags come from separate rounds of questions. Minimized is decided
  // before visibility, so the failing is_visible changes only the printed flag.
  EXPECT_EQ(WindowManager::describe_main_window(), "窗口状态: Minimized | 可见: false | 有焦点: true | 最小化: true");
}

TEST_F(WindowManagerTest, ActivationStepsTheirFailuresAndTheResult) {
  struct Case {
    const char* name;
    bool minimized;
    std::vector<std::string> failing;
    WindowOperationResult expected;
    std::vector<std::string> calls;  // the requests that took effect
    std::vector<std::string> warnings;
    std::vector<std::string> debugs;
  };
  // A failed step does not stop the later ones: when focus fails, both always-on-top requests are
  // still made. Failures of unminimize, show or set_focus log a warning and make the result
  // Failed; always-on-top failures log at debug level and leave it Shown.
  const std::vector<Case> cases = {
      {"not minimized: no unminimize",
       false,
       {},
       WindowOperationResult::Shown,
       {"show", "set_focus", "always_on_top on", "always_on_top off"},
       {},
       {"[Window] 开始激活窗口"}},
      {"minimized: unminimized first",
       true,
       {},
       WindowOperationResult::Shown,
       {"unminimize", "show", "set_focus", "always_on_top on", "always_on_top off"},
       {},
       {"[Window] 开始激活窗口", "[Window] 窗口已最小化，正在取消最小化"}},
      {"only always-on-top fails",
       false,
       {"set_always_on_top"},
       WindowOperationResult::Shown,
       {"show", "set_focus"},
       {},
       {"[Window] 开始激活窗口", "[Window] 设置置顶失败（非关键错误）: denied",
        "[Window] 取消置顶失败（非关键错误）: denied"}},
      {"focus fails after show",
       false,
       {"set_focus"},
       WindowOperationResult::Failed,
       {"show", "always_on_top on", "always_on_top off"},
       {"[Window] 设置窗口焦点失败: denied", "[Window] 窗口激活部分失败"},
       {"[Window] 开始激活窗口"}},
      {"every step fails",
       true,
       {"unminimize", "show", "set_focus"},
       WindowOperationResult::Failed,
       {"always_on_top on", "always_on_top off"},
       {"[Window] 取消最小化失败: denied", "[Window] 显示窗口失败: denied", "[Window] 设置窗口焦点失败: denied",
        "[Window] 窗口激活部分失败"},
       {"[Window] 开始激活窗口", "[Window] 窗口已最小化，正在取消最小化"}},
      {"minimized question fails: counts as not minimized",
       true,
       {"is_minimized"},
       WindowOperationResult::Shown,
       {"show", "set_focus", "always_on_top on", "always_on_top off"},
       {},
       {"[Window] 开始激活窗口"}},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    auto w = add_main(false, false, c.minimized);
    for (auto& op : c.failing) w->fail(op, "denied");
    // Run on the main thread because there request() returns the step's own error. From another
    // thread only a failed post would be seen, and the injected failures would not reach the
    // result.
    auto result = on_main([&] { return WindowManager::activate_window(w); });
    EXPECT_EQ(to_string(result), to_string(c.expected)) << c.name;
    EXPECT_EQ(w->calls(), c.calls) << c.name;
    EXPECT_FALSE(w->always_on_top()) << c.name << ": the window must not stay on top";
    EXPECT_EQ(at(*capture, Level::Warn), c.warnings) << c.name;
    EXPECT_EQ(at(*capture, Level::Debug), c.debugs) << c.name;
    auto infos = at(*capture, Level::Info);
    if (c.expected == WindowOperationResult::Shown)
      EXPECT_EQ(infos, std::vector<std::string>{"[Window] 窗口激活成功"}) << c.name;
    else
      EXPECT_TRUE(infos.empty()) << c.name;
    app->remove_window("main");
  }
}

TEST_F(WindowManagerTest, ActivationFromAWorkerThreadPostsItsRequests) {
  auto w = add_main(false, false, true);
  // The minimized question is waited for, so its answer decides whether unminimize is posted.
  // Shown here means that the posts were accepted, not that the steps have run.
  EXPECT_EQ(WindowManager::activate_window(w), WindowOperationResult::Shown);
  app->drain();
  EXPECT_EQ(w->calls(),
            (std::vector<std::string>{"unminimize", "show", "set_focus", "always_on_top on", "always_on_top off"}));
  EXPECT_EQ(WindowManager::main_window_state().second, MainWindowState::VisibleFocused);
}

TEST_F(WindowManagerTest, ActivatingAHiddenWindowNeedsAWindow) {
  logging::ScopedCapture capture;
  EXPECT_EQ(WindowManager::activate_hidden_window(nullptr), WindowOperationResult::Failed);
  // The debug line is written before the null check, so it appears even when there is no window to
  // activate.
  EXPECT_EQ(at(*capture, Level::Debug), std::vector<std::string>{"[Window] 窗口存在但被隐藏或最小化，将激活窗口"});
  EXPECT_EQ(at(*capture, Level::Warn), std::vector<std::string>{"[Window] 无法获取窗口实例"});
  auto w = add_main(false, false, false);
  EXPECT_EQ(WindowManager::activate_hidden_window(w), WindowOperationResult::Shown);
}

TEST_F(WindowManagerTest, HidingGoesThroughTheCloseRequestHandling) {
  // The close handling of the program: hide instead of closing, unless the program is exiting.
  std::vector<std::string> close_requests;
  app->set_run_event_handler([&](const AppHandle& handle, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::WindowCloseRequested) return;
    close_requests.push_back(e.window_label());
    // Returning before prevent() lets the close go ahead, which is what the exiting part below
    // relies on.
    if (notify::Handle::is_exiting()) return;
    e.prevent();
    if (auto w = handle->get_window("main")) (void)w->hide();
  });

  {
    logging::ScopedCapture capture;
    EXPECT_EQ(WindowManager::hide_main_window(nullptr), WindowOperationResult::Failed);
    EXPECT_EQ(at(*capture, Level::Debug), std::vector<std::string>{"[Window] 窗口可见，将隐藏窗口"});
    EXPECT_EQ(at(*capture, Level::Warn), std::vector<std::string>{"[Window] 无法获取窗口实例"});
  }

  auto w = add_main(true, true, false);
  {
    logging::ScopedCapture capture;
    // Hidden is returned once the close request is accepted; the handler's effect is checked after
    // the drain.
    EXPECT_EQ(WindowManager::hide_main_window(w), WindowOperationResult::Hidden);
    EXPECT_EQ(at(*capture, Level::Info), std::vector<std::string>{"[Window] 窗口已成功隐藏"});
  }
  app->drain();
  EXPECT_EQ(close_requests, std::vector<std::string>{"main"});
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"request_close", "hide"})) << "hidden by the handler, not directly";
  EXPECT_EQ(WindowManager::main_window_state().second, MainWindowState::Hidden);

  // While exiting the same request closes the window.
  notify::Handle::set_exiting(true);
  EXPECT_EQ(WindowManager::hide_main_window(w), WindowOperationResult::Hidden);
  app->drain();
  EXPECT_EQ(app->get_window("main"), nullptr);

  // A request that cannot be delivered.
  auto again = add_main(true, true, false);
  // The failure comes from request_close() itself, so the manager sees it directly and returns
  // Failed with the error's message in the warning.
  again->fail("request_close", "the loop has ended");
  logging::ScopedCapture capture;
  EXPECT_EQ(WindowManager::hide_main_window(again), WindowOperationResult::Failed);
  EXPECT_EQ(at(*capture, Level::Warn), std::vector<std::string>{"[Window] 隐藏窗口失败: the loop has ended"});
}

TEST_F(WindowManagerTest, DestroyingIsQueuedAndReportedWhateverItsOutcome) {
  {
    logging::ScopedCapture capture;
    EXPECT_EQ(WindowManager::destroy_main_window(), WindowOperationResult::Failed);
    EXPECT_TRUE(capture->lines().empty()) << "no window: nothing logged";
  }
  add_main(true, false, false);
  {
    logging::ScopedCapture capture;
    // On the main thread too the request is queued: the window is still there when it returns.
    bool still_there = on_main([&] {
      // The window is looked up inside the same main-thread task, since the drain in on_main may
      // already run the queued destroy before the result is returned.
      EXPECT_EQ(WindowManager::destroy_main_window(), WindowOperationResult::Destroyed);
      return app->get_window("main") != nullptr;
    });
    EXPECT_TRUE(still_there);
    EXPECT_EQ(at(*capture, Level::Info), std::vector<std::string>{"[Window] 窗口已摧毁"});
  }
  app->drain();
  EXPECT_EQ(app->get_window("main"), nullptr);

  // Not delivered (the loop refuses work) is still Destroyed.
  add_main(true, false, false);
  auto result = on_main([&] {
    // Ended from within the main-thread task, where the window lookup still succeeds. From the
    // test thread the lookup would fail after this, and the result would be Failed rather than
    // Destroyed.
    app->end_loop();
    return WindowManager::destroy_main_window();
  });
  EXPECT_EQ(result, WindowOperationResult::Destroyed);
  // The refused destroy never ran, so the window is still registered although Destroyed was
  // reported.
  EXPECT_NE(app->get_window("main"), nullptr);
}

// A main thread that never comes back (a nested loop, a hung call) costs a question its limit on the
// process clock; the window then counts as absent instead of the caller waiting for ever.
using ReviewWindowWait = WindowManagerTest;

TEST_F(ReviewWindowWait, AStuckMainThreadCountsAsNoWindowOnceTheLimitHasPassed) {
  add_main(true, true, false);
  runtime::ScopedManualClock clock;
  platform::shell::MainThreadHold stuck(*app);
  // Runs on its own thread because the lookup blocks until the clock, advanced by this thread,
  // reaches the limit.
  auto classified = std::async(std::launch::async, [] { return WindowManager::main_window_state(); });
  // The wait must be parked before the clock moves; an advance made earlier would not count
  // towards it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  // One limit is enough: a failed lookup returns NotExist straight away, without asking the three
  // state questions, each of which could wait for its own limit.
  clock->advance(platform::shell::kMainThreadLimit);
  // Real time, as a bound on the test itself; asserting here keeps get() from blocking on an
  // unfinished call.
  ASSERT_EQ(classified.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [handle, state] = classified.get();
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(to_string(state), "NotExist");
  stuck.release();
}

TEST_F(ReviewWindowWait, AfterTheLoopEndedEveryQuestionIsNoAtOnce) {
  add_main(true, true, false);
  app->end_loop();
  runtime::ScopedManualClock clock;  // never advanced: only an answer at once passes
  auto [handle, state] = WindowManager::main_window_state();
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(to_string(state), "NotExist");
  // The description does its own lookup, so it too has to answer without the clock moving.
  EXPECT_EQ(WindowManager::describe_main_window(), "窗口状态: NotExist | 可见: false | 有焦点: false | 最小化: false");
}

}  // namespace
}  // namespace tolvane::core::window
