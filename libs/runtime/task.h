// Tasks on the shared runtime: spawn one, join it, abort it, run blocking work and await it.
//
// A task is an asio coroutine. `spawn` gives it its own strand (so it never runs on two threads at
// once and cancellation reaches it safely) and its own task context (task-local values). A task
// that ends with an uncaught exception gives its joiner a join error and is reported as a panic;
// an aborted task stops at its next await and gives the error "cancelled". Joining flattens a task
// that already returns a Result, so callers see one error channel.
#pragma once

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "libs/base/error.h"
#include "libs/base/panic.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task-local.h"

namespace tolvane::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

using Strand = asio::strand<asio::io_context::executor_type>;
using Executor = TaskExecutor<Strand>;

// The error a joiner sees for a task that ended with an uncaught exception.
[[nodiscard]] Error join_error(const std::string& panic_message);
// The error a joiner sees for an aborted task.
[[nodiscard]] Error cancelled_error();
// True for the exception a cancelled await throws.
[[nodiscard]] bool is_cancellation(std::exception_ptr error);

// What joining a task of result T gives: T itself when it is already a Result, else Result<T>.
template <class T>
struct Joined {
  using type = Result<T>;
  static type wrap(T&& v) { return type(std::move(v)); }
};
template <class U>
struct Joined<Result<U>> {
  using type = Result<U>;
  static type wrap(type&& v) { return std::move(v); }
};
template <>
struct Joined<void> {
  using type = Status;
};
template <class T>
using JoinedT = typename Joined<T>::type;

namespace detail {
// What a task's state holds whatever its result: its strand and the signal its abort emits there.
struct TaskCore {
  explicit TaskCore(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::shared_ptr<OneShot<JoinedT<T>>> result = std::make_shared<OneShot<JoinedT<T>>>();
};

// The parts of spawning, aborting and blocking that do not depend on the task's result, compiled
// once (task.cc) instead of in every source that starts a task: Asio's co_spawn, strand and
// cancellation code is instantiated for the completion handler's type, which would otherwise be a
// lambda of each result type.
[[nodiscard]] Strand new_strand(Runtime& rt);
// Runs `body` on the core's strand with a fresh task context; the completion handler owns the
// core (the whole task state), since asio touches the bound slot (inside the core's signal) until
// the spawned coroutine's last step, after the task frame itself is gone.
void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskCore>& core);
// Blocks the calling thread (not one of rt's workers) until `shot` has its value, waiting for it
// from a task on rt.
void block_until_set(Runtime& rt, std::shared_ptr<OneShotBase> shot);

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  using J = JoinedT<T>;
  std::optional<J> out;
  try {
    if (state->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(Joined<T>::wrap(co_await std::move(task)));
    }
  } catch (...) {
    auto error = std::current_exception();
    if (state->abort_requested && is_cancellation(error)) {
      out.emplace(std::unexpected(cancelled_error()));
    } else {
      report_panic(error);
      out.emplace(std::unexpected(join_error(panic_message(error))));
    }
  }
  state->result->set(std::move(*out));
}
}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task; `join` consumes it.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // The task's result, its join error, or "cancelled" after `abort`. Cancelling the joiner leaves
  // the task running.
  Task<JoinedT<T>> join() {
    auto state = std::move(state_);
    if (!state) co_return std::unexpected(Error(ErrorKind::JoinError, "join handle already used"));
    co_await state->result->wait();
    co_return std::move(*state->result->take());
  }

  // Asks the task to stop at its current or next await.
  void abort() const {
    if (state_) detail::abort_task(state_);
  }

  [[nodiscard]] bool is_finished() const { return state_ && state_->result->is_set(); }
  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend JoinedT<U> block_on(Runtime& rt, asio::awaitable<U> task);
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `rt` with a fresh task context.
template <class T>
JoinHandle<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::new_strand(rt));
  detail::start_task(state, detail::run_task<T>(state, std::move(task)));
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on the runtime of the calling thread, else on the shared runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return spawn(current(), std::move(task));
}

// Runs `fn` on the blocking pool and awaits its result. An exception thrown by `fn` becomes a join
// error. Cancelling the await leaves the work running and drops its result.
template <class F>
Task<JoinedT<std::invoke_result_t<F&>>> spawn_blocking(Runtime& rt, F fn) {
  using R = std::invoke_result_t<F&>;
  using J = JoinedT<R>;
  auto shot = std::make_shared<OneShot<J>>();
  rt.submit_blocking([shot, f = std::make_shared<F>(std::move(fn))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
        shot->set(J{});
      } else {
        shot->set(Joined<R>::wrap((*f)()));
      }
    } catch (...) {
      auto error = std::current_exception();
      report_panic(error);
      shot->set(J(std::unexpected(join_error(panic_message(error)))));
    }
  });
  co_await shot->wait();
  co_return std::move(*shot->take());
}

template <class F>
Task<JoinedT<std::invoke_result_t<F&>>> spawn_blocking(F fn) {
  return spawn_blocking(current(), std::move(fn));
}

// Runs `task` to its end from a thread that is not one of the runtime's workers (the main thread)
// and gives its joined result.
template <class T>
JoinedT<T> block_on(Runtime& rt, asio::awaitable<T> task) {
  auto result = spawn(rt, std::move(task)).state_->result;
  detail::block_until_set(rt, result);
  return std::move(*result->take());
}

}  // namespace tolvane::runtime
