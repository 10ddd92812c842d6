// Awaiting a coroutine that runs on another strand (a connection's own, say), with the awaiting
// task's cancellation passed on to it. Asio's own passing for `co_spawn(other, op, use_awaitable)`
// posts a bare pointer to a signal that lives in the awaiting coroutine's cancellation slot: when
// the operation ends on its strand before that post runs (the connection closed at the same time as
// a time limit fired) and the awaiting coroutine moves on, the post emits on freed memory. Here the
// signal the operation listens to is shared by whoever still holds it.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/runtime/task-type.h"

namespace tolvane::runtime {

template <class T, class Strand>
Task<T> on_strand(Strand strand, Task<T> op) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot here = state.slot();
  if (here.is_connected()) {
    here.assign([forward, strand](asio::cancellation_type type) {
      // On the operation's strand the emit reaches it at once, in order with its own steps.
      asio::dispatch(strand, [forward, type] { forward->emit(type); });
    });
  }
  struct Release {
    asio::cancellation_slot slot;
    ~Release() {
      if (slot.is_connected()) slot.clear();
    }
  } release{here};
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
}

}  // namespace tolvane::runtime
