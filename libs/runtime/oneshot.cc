/*
 * Parks one awaiting task until a value is stored, the wait is cancelled or the runtime ends.
 * `start` completes at once or stores the handler under `mu_` with a fresh id; `release`, `cancel`
 * and `drop` then compete to take it out, and the first to do so decides how the wait ends.
 * Completion is posted to the handler's executor, so the awaiter does not resume inside the call
 * that woke it.
 */
#include "libs/runtime/oneshot.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::runtime {

using Signature = void(boost::system::error_code);

OneShotBase::~OneShotBase() {
  if (listed_) listed_->remove(key_);
}

bool OneShotBase::is_set() const {
  std::lock_guard lock(mu_);
  return done_;
}

Task<void> OneShotBase::wait() {
  // An awaitable starts only when awaited, so the lambda's strong reference keeps the one-shot
  // alive from this call until `start` runs.
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [self = shared_from_this()](auto handler) mutable { self->start(std::move(handler)); }, asio::use_awaitable);
}

Task<std::tuple<boost::system::error_code>> OneShotBase::wait(decltype(use_error_code)) {
  return asio::async_initiate<decltype(use_error_code), Signature>(
      [self = shared_from_this()](auto handler) mutable { self->start(std::move(handler)); }, use_error_code);
}

void OneShotBase::release(std::unique_lock<std::mutex> lock) {
  done_ = true;
  available_ = true;
  if (!waiter_) return;
  Listing listing;
  Waiter waiter = take_waiter(listing);
  lock.unlock();
  listing.unlist();
  waiter({});
}

template <class Handler>
void OneShotBase::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler);
  // std::function needs a copyable target; the handler is move-only, so it lives behind a pointer.
  auto h = std::make_shared<Handler>(std::move(handler));
  auto complete = [ex, h](boost::system::error_code ec) mutable {
    asio::post(ex, [h, ec]() mutable { std::move(*h)(ec); });
  };
  std::uint64_t id;
  {
    std::unique_lock lock(mu_);
    if (available_) {
      lock.unlock();
      complete({});
      return;
    }
    // The id makes a late `cancel` or `drop` miss: with wait 1 cancelled and wait 2 parked,
    // `drop(1)` sees 1 != 2 and returns.
    id = ++waiter_id_;
    waiter_ = std::move(complete);
    if (auto* waits = current_pending_waits()) {
      listed_ = waits;
      key_ = waits->add([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->drop(id);
      });
    }
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
}

OneShotBase::Waiter OneShotBase::take_waiter(Listing& listing) {
  listing = Listing{std::exchange(listed_, nullptr), std::exchange(key_, 0)};
  Waiter waiter = std::move(waiter_);
  // A moved-from std::function is left in an unspecified state; clearing it keeps `!waiter_` a
  // reliable test.
  waiter_ = nullptr;
  return waiter;
}

void OneShotBase::cancel(std::uint64_t id) {
  Waiter waiter;
  Listing listing;
  {
    std::lock_guard lock(mu_);
    if (!waiter_ || id != waiter_id_) return;
    waiter = take_waiter(listing);
  }
  listing.unlist();
  waiter(asio::error::operation_aborted);
}

void OneShotBase::drop(std::uint64_t id) {
  // Declared outside the locked block so that the handler, and a frame it owns, is destroyed after
  // `mu_` is released.
  Waiter waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiter_ || id != waiter_id_) return;
    Listing ignored;
    waiter = take_waiter(ignored);
  }
}

}  // namespace tolvane::runtime
