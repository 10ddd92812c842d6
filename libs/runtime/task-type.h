// The type of a task alone: `Task<T>` is an Asio coroutine that gives T. A header that only declares
// coroutines includes this one; task.h adds spawning, joining and blocking work, and with them Asio's
// strands, co_spawn and cancellation signals, which only the sources that start tasks need.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tolvane::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace tolvane::runtime
