// A value handed over once from any thread to one awaiting task, the building block of joins and
// blocking work. The wait can be cancelled: the awaiter then leaves with operation_aborted while
// the producer's value, when it comes, is dropped. A wait started on a runtime's thread is listed
// with that runtime (pending-waits.h), so a waiter still waiting when the runtime ends is destroyed
// with it instead of living on with the one-shot it may own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "libs/runtime/pending-waits.h"

namespace tolvane::runtime {

namespace asio = boost::asio;

template <class V>
class OneShot : public std::enable_shared_from_this<OneShot<V>> {
 public:
  using Signature = void(boost::system::error_code, std::optional<V>);

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() {
    if (listed_) listed_->remove(key_);
  }

  void set(V value) {
    Waiter waiter;
    Listing listing;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = take_waiter(listing);
    }
    listing.unlist();
    waiter({}, std::optional<V>(std::move(value)));
  }

  [[nodiscard]] bool is_set() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Completes with the value, or with operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, Signature>(
        [self = this->shared_from_this()](auto handler) mutable { self->start(std::move(handler)); },
        token);
  }

 private:
  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // std::function needs a copyable target; the handler is move-only, so it lives behind a pointer.
    auto h = std::make_shared<Handler>(std::move(handler));
    auto complete = [ex, h](boost::system::error_code ec, std::optional<V> v) mutable {
      asio::post(ex, [h, ec, v = std::move(v)]() mutable { std::move(*h)(ec, std::move(v)); });
    };
    std::uint64_t id;
    {
      std::unique_lock lock(mu_);
      if (value_) {
        auto v = std::move(value_);
        value_.reset();
        lock.unlock();
        complete({}, std::move(v));
        return;
      }
      id = ++waiter_id_;
      waiter_ = std::move(complete);
      if (auto* waits = current_pending_waits()) {
        listed_ = waits;
        key_ = waits->add([weak = this->weak_from_this(), id] {
          if (auto self = weak.lock()) self->drop(id);
        });
      }
    }
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
  }

  using Waiter = std::function<void(boost::system::error_code, std::optional<V>)>;

  // A listing taken off the one-shot, removed from the runtime's list once the lock is released.
  struct Listing {
    PendingWaits* waits = nullptr;
    PendingWaits::Key key = 0;
    void unlist() {
      if (waits) waits->remove(key);
    }
  };

  // Under the lock: the waiter and its listing, leaving neither behind.
  Waiter take_waiter(Listing& listing) {
    listing = Listing{std::exchange(listed_, nullptr), std::exchange(key_, 0)};
    Waiter waiter = std::move(waiter_);
    waiter_ = nullptr;
    return waiter;
  }

  void cancel(std::uint64_t id) {
    Waiter waiter;
    Listing listing;
    {
      std::lock_guard lock(mu_);
      if (!waiter_ || id != waiter_id_) return;
      waiter = take_waiter(listing);
    }
    listing.unlist();
    waiter(asio::error::operation_aborted, std::nullopt);
  }

  // The runtime ends: the waiter is destroyed unrun. The runtime has already taken the listing off
  // its list.
  void drop(std::uint64_t id) {
    Waiter waiter;
    {
      std::lock_guard lock(mu_);
      if (!waiter_ || id != waiter_id_) return;
      Listing ignored;
      waiter = take_waiter(ignored);
    }
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<V> value_;
  Waiter waiter_;
  std::uint64_t waiter_id_ = 0;
  PendingWaits* listed_ = nullptr;  // the list the waiter is on, while there is one
  PendingWaits::Key key_ = 0;
};

}  // namespace tolvane::runtime
