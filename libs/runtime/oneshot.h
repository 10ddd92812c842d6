// A value handed over once from any thread to one awaiting task, the building block of joins and
// blocking work. The wait can be cancelled: the awaiter then leaves with operation_aborted while
// the producer's value, when it comes, stays unread. A wait started on a runtime's thread is listed
// with that runtime (pending-waits.h), so a waiter still waiting when the runtime ends is destroyed
// with it instead of living on with the one-shot it may own.
//
// The wait is the same Asio operation whatever the value (`OneShotBase`, compiled once in
// oneshot.cc): it completes once the value is there, and the awaiter then takes the value. A wait
// that carried the value itself would instantiate Asio's handler, posting and cancellation code for
// every value type in every source that waits, which was about a quarter of a test batch's code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/system/error_code.hpp>

#include "libs/runtime/await-token.h"
#include "libs/runtime/pending-waits.h"
#include "libs/runtime/task-type.h"

namespace tolvane::runtime {

// The one-shot's flag, its one waiter and the waiter's listing, whatever the value.
class OneShotBase : public std::enable_shared_from_this<OneShotBase> {
 public:
  OneShotBase(const OneShotBase&) = delete;
  OneShotBase& operator=(const OneShotBase&) = delete;

  [[nodiscard]] bool is_set() const;

  // Completes once the value is there, at once when it already is; a cancelled wait throws
  // operation_aborted, as an Asio operation awaited with `use_awaitable` does. `take` then gives
  // the value.
  [[nodiscard]] Task<void> wait();
  // The same, with the cancellation as an error code (`use_error_code`'s form) instead of a throw.
  [[nodiscard]] Task<std::tuple<boost::system::error_code>> wait(decltype(use_error_code));

 protected:
  OneShotBase() = default;
  ~OneShotBase();

  // Called with `mu_` held by the first `set`, once the value is stored: marks the value there and
  // completes the waiter, if one waits, after releasing the lock.
  void release(std::unique_lock<std::mutex> lock);

  mutable std::mutex mu_;
  bool done_ = false;
  bool available_ = false;  // the value is stored and not taken yet

 private:
  using Waiter = std::function<void(boost::system::error_code)>;

  // A listing taken off the one-shot, removed from the runtime's list once the lock is released.
  struct Listing {
    PendingWaits* waits = nullptr;
    PendingWaits::Key key = 0;
    void unlist() const {
      if (waits) waits->remove(key);
    }
  };

  template <class Handler>
  void start(Handler handler);
  // Under the lock: the waiter and its listing, leaving neither behind.
  Waiter take_waiter(Listing& listing);
  void cancel(std::uint64_t id);
  // The runtime ends: the waiter is destroyed unrun. The runtime has already taken the listing off
  // its list.
  void drop(std::uint64_t id);

  Waiter waiter_;
  std::uint64_t waiter_id_ = 0;
  PendingWaits* listed_ = nullptr;  // the list the waiter is on, while there is one
  PendingWaits::Key key_ = 0;
};

template <class V>
class OneShot : public OneShotBase {
 public:
  OneShot() = default;

  // The first value wins; later ones are dropped.
  void set(V value) {
    std::unique_lock lock(mu_);
    if (done_) return;
    value_.emplace(std::move(value));
    release(std::move(lock));
  }

  // The value, once a wait has completed (or `is_set`); nothing when it was taken already.
  [[nodiscard]] std::optional<V> take() {
    std::lock_guard lock(mu_);
    available_ = false;
    std::optional<V> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<V> value_;
};

}  // namespace tolvane::runtime
