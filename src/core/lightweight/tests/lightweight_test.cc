// Lightweight mode's transitions, its listeners and its countdown on the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/bounded-run.h"
#include "libs/test-support/clock-waits.h"
#include "src/core/lightweight/lightweight.h"

namespace tolvane::core::lightweight {
namespace {

using test_support::eventually;
using Event = WindowListeners::Event;

// A shell whose window is just a flag. The members are atomic because the mode's tasks use them on
// the runtime's threads while the test thread reads and changes them.
class Shell : public LightweightServices {
 public:
  std::atomic<int> shows{0}, destroys{0}, tray_updates{0};
  // The window exists from the start; otherwise enabling automatic mode would install no
  // listeners.
  std::atomic<bool> window{true}, show_works{true}, automatic{false};
  std::atomic<std::uint64_t> minutes{10};
  runtime::Task<bool> show_main_window() override {
    ++shows;
    // With `show_works` off, the flag stays as it was, which after an entry means no window.
    if (show_works) window = true;
    co_return show_works.load();
  }
  void destroy_main_window() override {
    ++destroys;
    window = false;
  }
  bool main_window_exists() override { return window; }
  runtime::Task<Status> update_tray_menu() override {
    ++tray_updates;
    co_return Status{};
  }
  runtime::Task<bool> auto_mode_on() override { co_return automatic.load(); }
  runtime::Task<std::uint64_t> auto_minutes() override { co_return minutes.load(); }
};

class LightweightMode : public ::testing::Test {
 protected:
  // The manual clock is in place before a test starts a task, so a countdown moves only when the
  // test advances it.
  LightweightMode() { previous_ = set_clock(clock_); }
  ~LightweightMode() override {
    // Runtime and clock are process-wide, so both are put back for the tests that follow.
    runtime::install_shared(previous_rt_);
    set_clock(previous_);
  }
  template <class T>
  auto run(runtime::Task<T> t) {
    return test_support::run_within(*rt_, std::move(t));
  }
  logging::ScopedCapture logs_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  // Declared after `rt_` because its initialiser installs that runtime, and members are built in
  // the order of declaration.
  std::shared_ptr<runtime::Runtime> previous_rt_ = runtime::install_shared(rt_);
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Clock> previous_;
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>();
  // Has to be owned by a `shared_ptr`: the listeners take a weak pointer from it and the countdown
  // a strong one.
  std::shared_ptr<core::lightweight::Lightweight> mode_ = std::make_shared<core::lightweight::Lightweight>(shell_);
};

TEST_F(LightweightMode, EnterAndExitClaimTheirTransitionOnce) {
  EXPECT_FALSE(mode_->is_in_lightweight_mode());
  // From `Normal` there is nothing to exit, so the claim fails and no window is shown.
  EXPECT_FALSE(*run(mode_->exit_lightweight_mode()));
  EXPECT_TRUE(logs_->contains("[Lightweight] 轻量模式不在退出条件（可能已退出或正在退出），跳过调用"));
  EXPECT_TRUE(*run(mode_->enter_lightweight_mode()));
  EXPECT_TRUE(mode_->is_in_lightweight_mode());
  EXPECT_EQ(shell_->destroys, 1);
  EXPECT_TRUE(logs_->contains("[Lightweight] 轻量模式已开启"));
  EXPECT_FALSE(*run(mode_->enter_lightweight_mode()));
  EXPECT_TRUE(logs_->contains("[Lightweight] 无需进入轻量模式，跳过调用"));
  // Still one: the skipped entry did not reach the window.
  EXPECT_EQ(shell_->destroys, 1);
  EXPECT_TRUE(*run(mode_->exit_lightweight_mode()));
  EXPECT_EQ(mode_->state(), LightweightState::Normal);
  EXPECT_TRUE(logs_->contains("[Lightweight] 轻量模式已关闭"));
  // A skipped exit, an entry, a skipped entry and an exit make the four.
  EXPECT_EQ(shell_->tray_updates, 4);  // every call refreshes the tray, skipped ones too
}

TEST_F(LightweightMode, AnExitWhoseWindowDidNotComeBackCompletesButAnswersFalse) {
  ASSERT_TRUE(*run(mode_->enter_lightweight_mode()));
  shell_->show_works = false;
  EXPECT_FALSE(*run(mode_->exit_lightweight_mode()));
  // The state does not stay in `Exiting` when the show fails, which would block each later entry
  // and exit.
  EXPECT_EQ(mode_->state(), LightweightState::Normal);
  EXPECT_EQ(shell_->shows, 1);
}

TEST_F(LightweightMode, ACloseRequestArmsOneCountdownThatTheFocusCancels) {
  shell_->automatic = true;
  ASSERT_TRUE(run(mode_->enable_auto_lightweight_mode()));
  EXPECT_TRUE(logs_->contains("[Lightweight] 开启自动轻量模式"));
  mode_->listeners().deliver(Event::CloseRequested);
  // The handler only spawns the set-up, so the claim appears a little later. Waiting for it makes
  // the next request the one that finds a timer.
  EXPECT_TRUE(eventually([&] { return mode_->timer_pending(); }));
  mode_->listeners().deliver(Event::CloseRequested);
  EXPECT_TRUE(eventually([&] { return logs_->contains("[Timer] Lightweight mode timer already exists, skipping setup"); }));
  EXPECT_TRUE(logs_->contains("[Timer] Lightweight mode timer set, entering lightweight mode in 10 minutes"));
  mode_->listeners().deliver(Event::Focused);
  // Needs no wait: `deliver` calls the focus handler on this thread, and that empties the slot
  // before returning. The countdown's own line below comes from another task and has to be waited
  // for.
  EXPECT_FALSE(mode_->timer_pending());
  EXPECT_TRUE(eventually([&] { return logs_->contains("[Timer] Received cancel signal, stopping lightweight mode timer"); }));
  EXPECT_TRUE(logs_->contains("[Timer] Timer cancelled"));
  // Disabling removes both listeners: a close request arms nothing.
  mode_->disable_auto_lightweight_mode();
  EXPECT_TRUE(logs_->contains("[Lightweight] 取消了窗口关闭监听"));
  mode_->listeners().deliver(Event::CloseRequested);
  // With the listener gone no set-up task is spawned, so an immediate look is enough.
  EXPECT_FALSE(mode_->timer_pending());
}

// Two close requests at once, round after round: whichever claims the countdown says so before the
// other can say it exists already, so the log reads in the order things happened.
class GreenLightweightLog : public LightweightMode {
 protected:
  // Index of the first captured line that contains the text, or -1 when there is none, hence the
  // signed type.
  std::ptrdiff_t first(std::string_view text) {
    const auto lines = logs_->lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].message.find(text) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

TEST_F(GreenLightweightLog, TheClaimIsLoggedBeforeASecondRequestSeesIt) {
  constexpr std::string_view kSet = "Lightweight mode timer set, entering lightweight mode in 10 minutes";
  constexpr std::string_view kExists = "Lightweight mode timer already exists, skipping setup";
  shell_->automatic = true;
  ASSERT_TRUE(run(mode_->enable_auto_lightweight_mode()));
  // The order depends on how the two threads interleave, so one round would prove little.
  for (int round = 0; round < 50; ++round) {
    // Lines of earlier rounds would otherwise supply the first match.
    logs_->clear();
    std::thread other([&] { mode_->listeners().deliver(Event::CloseRequested); });
    mode_->listeners().deliver(Event::CloseRequested);
    // The join only says that the handler has returned; the spawned set-up tasks may still be
    // running, so the log is polled next.
    other.join();
    // Both lines must come: one request claims the slot, and the clock stands still, so the claim
    // can't run out before the other request looks.
    ASSERT_TRUE(eventually([&] { return first(kSet) >= 0 && first(kExists) >= 0; })) << "round " << round;
    EXPECT_LT(first(kSet), first(kExists)) << "round " << round;
    // Frees the slot; a countdown left over would make both requests of the next round report an
    // existing timer.
    mode_->listeners().deliver(Event::Focused);
    ASSERT_FALSE(mode_->timer_pending());
  }
}

TEST_F(LightweightMode, TheCountdownEntersTheModeWhenItRunsOut) {
  ASSERT_TRUE(run(mode_->enable_auto_lightweight_mode()));
  mode_->listeners().deliver(Event::CloseRequested);
  // The countdown must have its timer on the clock first. Advancing earlier would put its deadline
  // 10 minutes after the new time, and it would not be reached.
  ASSERT_TRUE(clock_->wait_for_timers(1));
  clock_->advance(std::chrono::minutes(10));
  EXPECT_TRUE(eventually([&] { return mode_->is_in_lightweight_mode(); }));
  EXPECT_TRUE(logs_->contains("[Timer] Lightweight mode timer expired, entering lightweight mode"));
  // Can be checked at once, because the countdown empties the slot before it enters the mode.
  EXPECT_FALSE(mode_->timer_pending());
  // Leaving in automatic mode installs the listeners again over the old ones.
  shell_->automatic = true;
  // Entering does not remove the listeners, so their ids are still held here and the exit replaces
  // them, which gives the two lines below.
  ASSERT_TRUE(*run(mode_->exit_lightweight_mode()));
  EXPECT_TRUE(logs_->contains("[Lightweight] 覆盖旧的窗口关闭监听"));
  EXPECT_TRUE(logs_->contains("[Lightweight] 覆盖旧的窗口焦点监听"));
  // Zero minutes: the close enters at once.
  shell_->minutes = 0;
  mode_->listeners().deliver(Event::CloseRequested);
  // A wait of 0 * 60 seconds is over without the clock being advanced.
  EXPECT_TRUE(eventually([&] { return mode_->is_in_lightweight_mode(); }));
}

TEST_F(LightweightMode, NoWindowNoListeners) {
  shell_->window = false;
  ASSERT_TRUE(run(mode_->enable_auto_lightweight_mode()));
  // Both setters returned before registering anything, so this event finds no handler.
  mode_->listeners().deliver(Event::CloseRequested);
  EXPECT_FALSE(mode_->timer_pending());
}

}  // namespace
}  // namespace tolvane::core::lightweight
