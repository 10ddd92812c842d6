// Values that belong to one task and follow it across awaits and worker threads.
//
// Every task the runtime spawns runs on a `TaskExecutor`: a strand wrapped so that each handler it
// runs has the task's `TaskContext` installed for exactly the duration of that handler. A task that
// resumes on another thread therefore still sees its values, and another task that runs on the same
// thread in between never does. The per-thread pointer is only the installation of the running
// handler's context, never the store of a value.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "libs/base/panic.h"

namespace tolvane::runtime {

namespace asio = boost::asio;

// The values of one task, keyed by the address of their `TaskLocal`.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  [[nodiscard]] std::shared_ptr<const void> get(const void* key) const {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : values_)
      if (k == key) return v;
    return nullptr;
  }
  // Sets (or, with nullptr, removes) a value; returns the previous one.
  std::shared_ptr<const void> set(const void* key, std::shared_ptr<const void> value) {
    std::lock_guard lock(mu_);
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (it->first == key) {
        auto prev = std::move(it->second);
        if (value) {
          it->second = std::move(value);
        } else {
          values_.erase(it);
        }
        return prev;
      }
    }
    if (value) values_.emplace_back(key, std::move(value));
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> values_;
};

namespace detail {
TaskContext*& installed_context();

class ContextInstall {
 public:
  explicit ContextInstall(TaskContext* ctx) : prev_(std::exchange(installed_context(), ctx)) {}
  ~ContextInstall() { installed_context() = prev_; }
  ContextInstall(const ContextInstall&) = delete;
  ContextInstall& operator=(const ContextInstall&) = delete;

 private:
  TaskContext* prev_;
};
}  // namespace detail

// The context of the task whose handler runs on this thread, or nullptr outside runtime tasks.
[[nodiscard]] inline std::shared_ptr<TaskContext> current_task_context() {
  TaskContext* ctx = detail::installed_context();
  return ctx ? ctx->shared_from_this() : nullptr;
}

// An executor that runs handlers on `Inner` with one task's context installed.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::shared_ptr<TaskContext>& context() const noexcept { return context_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), context_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), context_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([ctx = context_, f = std::forward<F>(f)]() mutable {
      detail::ContextInstall install(ctx.get());
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class TaskExecutor;
  Inner inner_;
  std::shared_ptr<TaskContext> context_;
};

// One kind of task-local value. Declare it once (a namespace-scope constant) and read it with
// `get`; `scope` awaits an operation with the value in place for the current task.
template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value of the current task's innermost scope, or nothing.
  [[nodiscard]] std::optional<T> get() const {
    auto ctx = current_task_context();
    if (!ctx) return std::nullopt;
    auto v = ctx->get(this);
    if (!v) return std::nullopt;
    return *static_cast<const T*>(v.get());
  }

  // Awaits `op` with this value set for the current task; the previous value comes back after,
  // also when `op` throws. Tasks spawned inside do not inherit it.
  template <class R>
  asio::awaitable<R> scope(T value, asio::awaitable<R> op) const {
    auto ctx = current_task_context();
    if (!ctx) panic("task-local value set outside a runtime task");
    Restore restore{ctx, this, ctx->set(this, std::make_shared<const T>(std::move(value)))};
    co_return co_await std::move(op);
  }

 private:
  struct Restore {
    std::shared_ptr<TaskContext> ctx;
    const void* key;
    std::shared_ptr<const void> previous;
    ~Restore() { ctx->set(key, std::move(previous)); }
  };
};

}  // namespace tolvane::runtime
