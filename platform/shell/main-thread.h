// Work handed to the shell's main thread and waited for within a limit.
//
// Windows and the desktop services belong to the main thread; other threads post work to it with
// `App::run_on_main_thread`. A waiter must never hang there: the loop may have ended (the post fails
// at once, or the shell drops the queued work unrun, which answers the waiter), or the main thread
// may sit in a nested loop. So every wait here ends at a limit on the process clock, with an error;
// the work, should it run later, then answers nobody. On the main thread the work runs at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "libs/base/error.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "platform/shell/app.h"

namespace tolvane::platform::shell {

// How long a caller waits for the main thread to answer a short step (a window question, the
// clipboard). Long enough for a loaded machine, short enough that a stuck loop is noticed.
inline constexpr std::chrono::seconds kMainThreadLimit{5};

// "the event loop has ended" (kind "loop_ended"): the work was refused or dropped unrun.
[[nodiscard]] Error loop_ended_error();
// "the main thread did not answer within N ms" (kind "timeout").
[[nodiscard]] Error main_thread_timeout_error(std::chrono::nanoseconds limit);

// How work reaches the main thread: a shell's `run_on_main_thread`, or a test's own loop.
using PostToMain = std::function<Status(std::function<void()>)>;

namespace detail {

// Hands the work's result back exactly once: from the work, or, when the task holding it is dropped
// unrun, the loop-ended error.
template <class T>
class MainAnswer {
 public:
  explicit MainAnswer(std::function<void(Result<T>)> deliver) : deliver_(std::move(deliver)) {}
  ~MainAnswer() {
    if (deliver_) deliver_(std::unexpected(loop_ended_error()));
  }
  MainAnswer(const MainAnswer&) = delete;
  MainAnswer& operator=(const MainAnswer&) = delete;
  void operator()(Result<T> result) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(result));
  }

 private:
  std::function<void(Result<T>)> deliver_;
};

// A flag one thread raises and another waits for, at most a limit on the process clock (a test's
// manual clock included, without needing a runtime worker to notice the deadline).
class ClockGate {
 public:
  ClockGate();
  void open();
  // True when opened before the limit passed.
  [[nodiscard]] bool wait(std::chrono::nanoseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The answer wrapped once more, so that an error of the work itself never reads as the wait's.
template <class T>
runtime::Task<std::optional<Result<T>>> await_answer(std::shared_ptr<runtime::OneShot<Result<T>>> shot) {
  co_await shot->wait();
  co_return shot->take();
}

}  // namespace detail

// Blocks the calling thread (never the main one) for `duration` on the process clock, a test's
// manual clock included: for a thread of its own that paces its retries.
inline void wait_on_process_clock(std::chrono::nanoseconds duration) {
  detail::ClockGate never_opened;
  (void)never_opened.wait(duration);  // nobody opens it: it always runs to its limit
}

// Posts `work` with `post` and blocks the calling thread (never the main one) for its result, at
// most `limit`.
template <class T>
Result<T> wait_on_main(const PostToMain& post, std::function<Result<T>()> work,
                       std::chrono::nanoseconds limit = kMainThreadLimit) {
  struct Slot {
    std::mutex mu;
    std::optional<Result<T>> value;
    detail::ClockGate gate;
  };
  auto slot = std::make_shared<Slot>();
  auto answer = std::make_shared<detail::MainAnswer<T>>([slot](Result<T> r) {
    {
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(r));
    }
    slot->gate.open();
  });
  auto posted = post([answer, work = std::move(work)] { (*answer)(work()); });
  answer.reset();
  if (!posted) return std::unexpected(loop_ended_error());
  if (!slot->gate.wait(limit)) return std::unexpected(main_thread_timeout_error(limit));
  std::lock_guard lock(slot->mu);
  return std::move(*slot->value);
}

// Runs `work` on the app's main thread and blocks for its result, at most `limit`; at once when
// called there. For synchronous callers; a task awaits `run_on_main` instead.
template <class T>
Result<T> run_on_main_blocking(App& app, std::function<Result<T>()> work,
                               std::chrono::nanoseconds limit = kMainThreadLimit) {
  if (app.is_main_thread()) return work();
  return wait_on_main<T>([&app](std::function<void()> task) { return app.run_on_main_thread(std::move(task)); },
                         std::move(work), limit);
}

// Runs `work` on the app's main thread and awaits its result without blocking the worker, at most
// `limit`; at once when called there.
template <class T>
runtime::Task<Result<T>> run_on_main(App& app, std::function<Result<T>()> work,
                                     std::chrono::nanoseconds limit = kMainThreadLimit) {
  if (app.is_main_thread()) co_return work();
  auto shot = std::make_shared<runtime::OneShot<Result<T>>>();
  auto answer = std::make_shared<detail::MainAnswer<T>>([shot](Result<T> r) { shot->set(std::move(r)); });
  auto posted = app.run_on_main_thread([answer, work = std::move(work)] { (*answer)(work()); });
  answer.reset();
  if (!posted) co_return std::unexpected(loop_ended_error());
  auto wait = detail::await_answer<T>(shot);
  auto got = co_await runtime::timeout(limit, std::move(wait));
  if (!got) co_return std::unexpected(main_thread_timeout_error(limit));
  co_return std::move(**got);
}

}  // namespace tolvane::platform::shell
