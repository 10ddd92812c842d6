#include "libs/draft/wake-list.h"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::draft {

namespace asio = boost::asio;

void WakeList::notify_one() {
  std::move_only_function<void(boost::system::error_code)> complete;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      stored_ = true;
      return;
    }
    complete = std::move(waiters_.front().complete);
    waiters_.pop_front();
  }
  complete(boost::system::error_code{});
}

std::size_t WakeList::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

template <class Handler>
void WakeList::start_wait(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The waiter keeps its executor busy, as any pending operation does, so a run loop with nothing
  // else to do does not return under a task that is still to be woken.
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  // Completion always goes through the waiter's executor, never inline in the notifier's stack.
  auto complete = [handler = std::move(handler), work, slot](boost::system::error_code ec) mutable {
    asio::post(work, [handler = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  };

  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      std::move_only_function<void(boost::system::error_code)> abort;
      {
        std::lock_guard guard(mu_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
          if (it->id == id) {
            abort = std::move(it->complete);
            waiters_.erase(it);
            break;
          }
        }
      }
      // Already woken: the wake-up stands and the waiter goes on as woken.
      if (abort) abort(asio::error::operation_aborted);
    });
  }

  // The stored wake-up is checked in the same critical section that files the waiter, so a notify
  // cannot fall between the two.
  {
    std::lock_guard lock(mu_);
    if (!stored_) {
      waiters_.push_back(Waiter{id, std::move(complete)});
      return;
    }
    stored_ = false;
  }
  complete(boost::system::error_code{});
}

asio::awaitable<void> WakeList::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace tolvane::draft
