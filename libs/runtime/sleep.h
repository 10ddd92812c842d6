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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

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
template <class T>
Task<std::optional<T>> as_optional(Task<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Awaits `op` for at most `limit`; past the limit `op` is cancelled and the result is the error
// "deadline has elapsed" (kind "timeout"). An exception from `op` passes through.
template <class T>
Task<JoinedT<T>> timeout(std::chrono::nanoseconds limit, Task<T> op) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1] = co_await ex::make_parallel_group(
                               asio::co_spawn(executor, std::move(op), asio::deferred),
                               asio::co_spawn(executor, sleep(limit), asio::deferred))
                               .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Status{};
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(timeout_error());
  } else {
    auto [order, e0, value, e1] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, detail::as_optional(std::move(op)), asio::deferred),
            asio::co_spawn(executor, sleep(limit), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Joined<T>::wrap(std::move(*value));
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(timeout_error());
  }
}

}  // namespace tolvane::runtime
