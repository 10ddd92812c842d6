// One staged layer of the configuration: a committed value that readers see, an optional draft that a
// writer builds, a reservation that lets one change span several layers, and an edit flag under which
// one asynchronous edit at a time works on a copy of the committed value.
//
// Values are shared and never changed once published: every change builds a new value and swaps a
// pointer under a short lock, so a snapshot handed to a reader stays as it was for as long as it is
// kept. The optimistic edit holds no lock while it awaits; it publishes only when the committed
// pointer is still the one it copied, and otherwise fails with `kOptimisticLockFailed`.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/base/error.h"
#include "libs/draft/wake-list.h"

namespace tolvane::draft {

inline constexpr std::string_view kOptimisticLockFailed =
    "Optimistic lock failed: Committed data has changed during async operation";

// The edit flag and the tasks waiting for it. Not a template, so the waiting lives in one place.
class EditGate {
 public:
  [[nodiscard]] bool try_take() {
    std::uint8_t expected = 0;
    return flag_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // Clears the flag and wakes one waiter.
  void give_back() {
    flag_.store(0, std::memory_order_release);
    wake_.notify_one();
  }
  [[nodiscard]] bool held() const { return flag_.load(std::memory_order_acquire) != 0; }
  [[nodiscard]] WakeList& wake_list() { return wake_; }

 private:
  std::atomic<std::uint8_t> flag_{0};
  WakeList wake_;
};

// Proof that the holder has one layer's edit flag. Ending it, however the holding task ends
// (completion, error, cancellation), clears the flag and wakes one waiter.
class [[nodiscard]] DraftEditGuard {
 public:
  explicit DraftEditGuard(std::shared_ptr<EditGate> gate) : gate_(std::move(gate)) {}
  DraftEditGuard(DraftEditGuard&& other) noexcept = default;
  DraftEditGuard& operator=(DraftEditGuard&& other) noexcept {
    if (this != &other) {
      reset();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  DraftEditGuard(const DraftEditGuard&) = delete;
  DraftEditGuard& operator=(const DraftEditGuard&) = delete;
  ~DraftEditGuard() { reset(); }

  void reset() {
    if (auto gate = std::move(gate_)) gate->give_back();
  }

 private:
  std::shared_ptr<EditGate> gate_;
};

// Takes the gate's flag: one compare-and-set; on failure one yield to the scheduler, then wait on the
// wake list until a compare-and-set succeeds. No time or attempt limit.
[[nodiscard]] boost::asio::awaitable<DraftEditGuard> wait_gate(std::shared_ptr<EditGate> gate);

// The type-erased handle of one shared layer, used only to reserve several layers at once.
class DraftLayer {
 public:
  virtual ~DraftLayer() = default;
  // One compare-and-set of the reservation flag from clear to set; never waits.
  [[nodiscard]] virtual bool try_reserve() = 0;
  // Clears the reservation flag; wakes nobody.
  virtual void release() = 0;
  virtual void apply_draft() = 0;
  virtual void discard_draft() = 0;
  [[nodiscard]] virtual std::string_view layer_name() const = 0;
};

// A record type that takes part in reservations names its layer by specialising this with
// `static constexpr std::string_view value`.
template <class T>
struct DraftLayerName;

// A layer already reserved by another change.
struct DraftBusy {
  std::string layer;

  [[nodiscard]] std::string message() const {
    return "configuration layer " + layer + " is being changed elsewhere";
  }
  // The same text as an Error of kind "draft_busy", for callers that pass it on.
  [[nodiscard]] Error to_error() const { return Error(ErrorKind::DraftBusy, message()); }
};

// The layers one change holds, in the caller's order (the handles are borrowed). It ends exactly once:
// by `commit_reservation`, or by being dropped, which discards every layer's draft and releases it.
class [[nodiscard]] DraftReservation {
 public:
  explicit DraftReservation(std::vector<DraftLayer*> layers) : layers_(std::move(layers)) {}
  DraftReservation(DraftReservation&& other) noexcept : layers_(std::exchange(other.layers_, {})) {}
  DraftReservation& operator=(DraftReservation&&) = delete;
  DraftReservation(const DraftReservation&) = delete;
  DraftReservation& operator=(const DraftReservation&) = delete;
  ~DraftReservation();

  [[nodiscard]] const std::vector<DraftLayer*>& layers() const { return layers_; }

 private:
  friend void commit_reservation(DraftReservation&& reservation);
  friend void drop_reservation_guard(DraftReservation&& reservation);
  std::vector<DraftLayer*> layers_;
};

// Reserves every layer in list order, or none: at the first layer already reserved, releases those
// taken before it and answers DraftBusy with that layer's name.
[[nodiscard]] std::expected<DraftReservation, DraftBusy> reserve_layers(std::vector<DraftLayer*> layers);
// Applies every layer's draft in list order, then releases every layer in list order.
void commit_reservation(DraftReservation&& reservation);
// The roll-back: per layer in list order, discards its draft and releases it.
void drop_reservation_guard(DraftReservation&& reservation);

namespace detail {
template <class A>
struct AwaitableValue;
template <class V>
struct AwaitableValue<boost::asio::awaitable<V>> {
  using type = V;
};
template <class R>
struct EditOutcome;
// A step that answers only the new value.
template <class T>
struct EditOutcome<Result<T>> {
  using result = void;
};
// A step that answers the new value and a result for the caller.
template <class T, class R>
struct EditOutcome<Result<std::pair<T, R>>> {
  using result = R;
};
}  // namespace detail

template <class T>
class DraftLayerOf;

template <class T>
class Draft : public std::enable_shared_from_this<Draft<T>> {
  struct Private {};

 public:
  using Snapshot = std::shared_ptr<const T>;

  // A new shared layer: the value committed, no draft, both flags clear.
  [[nodiscard]] static std::shared_ptr<Draft> create(T value) {
    return std::make_shared<Draft>(Private{}, std::move(value));
  }
  Draft(Private, T value)
      : committed_(std::make_shared<T>(std::move(value))) {}
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  [[nodiscard]] Snapshot committed() const {
    std::lock_guard lock(mu_);
    return committed_;
  }
  // The draft when there is one, else the committed value.
  [[nodiscard]] Snapshot latest() const {
    std::lock_guard lock(mu_);
    return draft_ ? draft_ : committed_;
  }
  [[nodiscard]] bool has_draft() const {
    std::lock_guard lock(mu_);
    return draft_ != nullptr;
  }

  // Runs a synchronous mutation on the draft (started from the committed value when there is none),
  // copying the value first when anybody else shares it. Answers the mutation's result.
  template <class F>
  decltype(auto) edit_draft(F&& mutate) {
    std::lock_guard lock(mu_);
    std::shared_ptr<T> value = draft_ ? std::exchange(draft_, nullptr) : committed_;
    // use_count is exact here: every other holder copied its pointer under this lock or from its
    // own copy, so a count of one means nobody else can see this value.
    if (value.use_count() > 1) value = std::make_shared<T>(*value);
    struct Restore {
      std::shared_ptr<T>& slot;
      std::shared_ptr<T>& value;
      ~Restore() { slot = std::move(value); }
    } restore{draft_, value};
    return std::forward<F>(mutate)(*value);
  }

  // The draft, when there is one, becomes the committed value.
  void apply() {
    std::shared_ptr<T> released;
    std::lock_guard lock(mu_);
    if (!draft_) return;
    released = std::exchange(committed_, std::exchange(draft_, nullptr));
  }
  // The draft is dropped; the committed value stays.
  void discard() {
    std::shared_ptr<T> released;
    std::lock_guard lock(mu_);
    released = std::exchange(draft_, nullptr);
  }

  // The optimistic asynchronous edit: waits for the edit flag, runs `step` on a copy of the committed
  // value with no lock held, and publishes the step's new value only when the committed value is still
  // the one copied (by identity). `step(T)` answers an awaitable of Result<T> or of
  // Result<std::pair<T, R>>; the edit answers Status or Result<R>. A pending draft is never touched.
  template <class Step>
  auto edit_committed_async(Step step)
      -> boost::asio::awaitable<Result<typename detail::EditOutcome<
          typename detail::AwaitableValue<std::invoke_result_t<Step&, T>>::type>::result>> {
    using StepResult = typename detail::AwaitableValue<std::invoke_result_t<Step&, T>>::type;
    using R = typename detail::EditOutcome<StepResult>::result;
    auto self = this->shared_from_this();
    DraftEditGuard guard = co_await wait_gate(gate());
    std::shared_ptr<T> base;
    {
      std::lock_guard lock(mu_);
      base = committed_;
    }
    StepResult outcome = co_await step(T(*base));
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    std::shared_ptr<T> fresh;
    if constexpr (std::is_void_v<R>) {
      fresh = std::make_shared<T>(std::move(*outcome));
    } else {
      fresh = std::make_shared<T>(std::move(outcome->first));
    }
    std::shared_ptr<T> released;
    {
      std::lock_guard lock(mu_);
      if (committed_ != base) co_return fail(std::string(kOptimisticLockFailed));
      released = std::exchange(committed_, std::move(fresh));
    }
    if constexpr (std::is_void_v<R>) {
      co_return Status{};
    } else {
      co_return std::move(outcome->second);
    }
  }

  // The same edit called on a shared layer.
  template <class Step>
  static auto optimistic_edit(std::shared_ptr<Draft> draft, Step step) {
    return draft->edit_committed_async(std::move(step));
  }

  // This layer's reservation handle; only record types with a DraftLayerName have one.
  [[nodiscard]] DraftLayerOf<T> layer() { return DraftLayerOf<T>(this->shared_from_this()); }

  // The edit flag with the layer kept alive by it.
  [[nodiscard]] std::shared_ptr<EditGate> gate() {
    return std::shared_ptr<EditGate>(this->shared_from_this(), &edit_gate_);
  }
  [[nodiscard]] bool edit_held() const { return edit_gate_.held(); }
  [[nodiscard]] bool reservation_held() const {
    return reserved_.load(std::memory_order_acquire) != 0;
  }

 private:
  friend class DraftLayerOf<T>;

  mutable std::mutex mu_;
  std::shared_ptr<T> committed_;
  std::shared_ptr<T> draft_;
  EditGate edit_gate_;
  std::atomic<std::uint8_t> reserved_{0};
};

template <class T>
class DraftLayerOf final : public DraftLayer {
 public:
  explicit DraftLayerOf(std::shared_ptr<Draft<T>> draft) : draft_(std::move(draft)) {}

  bool try_reserve() override {
    std::uint8_t expected = 0;
    return draft_->reserved_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed);
  }
  void release() override { draft_->reserved_.store(0, std::memory_order_release); }
  void apply_draft() override { draft_->apply(); }
  void discard_draft() override { draft_->discard(); }
  std::string_view layer_name() const override { return DraftLayerName<T>::value; }

  [[nodiscard]] const std::shared_ptr<Draft<T>>& draft() const { return draft_; }

 private:
  std::shared_ptr<Draft<T>> draft_;
};

// Waits until this task holds the layer's edit flag.
template <class T>
[[nodiscard]] boost::asio::awaitable<DraftEditGuard> wait_reservable(std::shared_ptr<Draft<T>> draft) {
  return wait_gate(draft->gate());
}

}  // namespace tolvane::draft
