// Bounding an operation by a time limit on the process clock, for operations whose I/O may not honour
// cancellation by itself.
//
// The operation runs as a task of its own. When the limit passes first, the caller gets nothing at once,
// `expire` is called (it closes the operation's socket, so pending reads and writes end) and the task is
// aborted (so a retry sleep ends too). Internal to the client's transport sources.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libs/base/panic.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::core_controller::detail {

template <class T>
runtime::Task<void> deadline_run(runtime::Task<T> op, std::shared_ptr<runtime::OneShot<std::optional<T>>> done) {
  try {
    done->set(std::optional<T>(co_await std::move(op)));
  } catch (...) {
    if (!runtime::is_cancellation(std::current_exception()))
      done->set(std::optional<T>(T(std::unexpected(Error(panic_message(std::current_exception()))))));
  }
}

template <class T>
runtime::Task<void> deadline_timer(std::chrono::nanoseconds limit,
                                   std::shared_ptr<runtime::OneShot<std::optional<T>>> done) {
  co_await runtime::sleep(limit);
  done->set(std::nullopt);
}

// `op`'s result, or nothing when `limit` passed first. T is a Result.
template <class T>
runtime::Task<std::optional<T>> with_deadline(std::chrono::nanoseconds limit, std::function<void()> expire,
                                              runtime::Task<T> op) {
  auto done = std::make_shared<runtime::OneShot<std::optional<T>>>();
  auto work = runtime::spawn(deadline_run<T>(std::move(op), done));
  auto timer = runtime::spawn(deadline_timer<T>(limit, done));
  co_await done->wait();
  auto result = done->take();
  timer.abort();
  if (!*result) {
    if (expire) expire();
    work.abort();
    co_return std::nullopt;
  }
  co_return std::move(**result);
}

}  // namespace tolvane::core_controller::detail
