// How the tree awaits Asio's own operations (reads, writes, timers, accepts): one token for all.
//
// Awaited with `use_error_code`, an operation gives its error code first and its result after it,
// `auto [ec, n] = co_await s.async_read_some(buffer, runtime::use_error_code);`, so a closed peer, a
// refused connection or a timer cancelled on purpose is an answer the next line looks at, as the
// session loops read top to bottom. A cancelled task still stops: the runtime's abort ends the
// coroutine at its next await. Asio's plain `use_awaitable`, which throws, stays for the waits of the
// runtime's own one-shot values and spawned tasks, whose failure is a panic to report.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::runtime {

inline constexpr auto use_error_code = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tolvane::runtime
