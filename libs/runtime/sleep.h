// Waits on the process clock: sleep and time-out.
//
// On the real clock a sleep is an asio steady timer; on a manual clock it parks on that clock until
// a test advances it, so the same code is tested in virtual time. Both are cancellable: an aborted
// task stops at its sleep.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {

// Sleeps for `duration` on the process clock. A duration of zero or less still yields once.
Task<void> sleep(std::chrono::nanoseconds duration);
// Sleeps until `deadline` on the process clock's steady reading.
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// The error of an operation that did not finish within its limit.
[[nodiscard]] Error timeout_error();

namespace detail {
// Awaits `op` and keeps its value in `out`, which outlives the race that awaits it: the race ends
// only once both of its sides have.
template <class T>
Task<void> store_into(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Races `op` against a sleep of `limit`, compiled once (runtime-impl.cc) instead of Asio's parallel
// group for every result type: true when `op` ended first (an exception from it passes through),
// false when the limit passed first and `op`, cancelled, has ended.
[[nodiscard]] Task<bool> ends_within(std::chrono::nanoseconds limit, Task<void> op);
}  // namespace detail

// Awaits `op` for at most `limit`; past the limit `op` is cancelled and the result is the error
// "deadline has elapsed" (kind "timeout"). An exception from `op` passes through.
template <class T>
Task<JoinedT<T>> timeout(std::chrono::nanoseconds limit, Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    const bool ended = co_await detail::ends_within(limit, std::move(op));
    if (!ended) co_return std::unexpected(timeout_error());
    co_return Status{};
  } else {
    std::optional<T> value;
    auto race = detail::ends_within(limit, detail::store_into(std::move(op), value));
    const bool ended = co_await std::move(race);
    if (!ended) co_return std::unexpected(timeout_error());
    co_return Joined<T>::wrap(std::move(*value));
  }
}

}  // namespace tolvane::runtime
