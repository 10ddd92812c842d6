// Values that belong to one task and follow it across awaits and worker threads.
//
// Every task the runtime spawns runs on a `TaskExecutor`: a strand wrapped so that each handler it
// runs has the task's `TaskContext` installed for exactly the duration of that handler. A task that
// resumes on another thread therefore still sees its values, and another task that runs on the same
// thread in between never does. The per-thread pointer is only the installation of the running
// handler's context, never the store of a value.
#pragma once

#include <cstdint>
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

// The values of one task, keyed by the address of their `TaskLocal`. Each scope adds an entry of
// its own and removes only that entry when it ends, so scopes of one task that overlap (branches
// awaited together) may end in any order: a read gives the value of the latest scope still open,
// and once all have ended none is left behind.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  using ScopeId = std::uint64_t;

  [[nodiscard]] std::shared_ptr<const void> get(const void* key) const {
    std::lock_guard lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->key == key) return it->value;
    return nullptr;
  }
  // Opens a scope holding `value` for `key`; the id closes it again.
  [[nodiscard]] ScopeId enter(const void* key, std::shared_ptr<const void> value) {
    std::lock_guard lock(mu_);
    ScopeId id = next_id_++;
    entries_.push_back(Entry{key, id, std::move(value)});
    return id;
  }
  // Closes the scope `id` alone; other scopes of the key stay as they are.
  void leave(ScopeId id) {
    std::shared_ptr<const void> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        dropped = std::move(it->value);
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    const void* key;
    ScopeId id;
    std::shared_ptr<const void> value;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  ScopeId next_id_ = 1;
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

  // Awaits `op` with this value set for the current task; when `op` ends (also by an exception)
  // the scope closes and reads see the value of the scopes still open, or none. Tasks spawned
  // inside do not inherit it.
  template <class R>
  asio::awaitable<R> scope(T value, asio::awaitable<R> op) const {
    auto ctx = current_task_context();
    if (!ctx) panic("task-local value set outside a runtime task");
    Leave leave{ctx, ctx->enter(this, std::make_shared<const T>(std::move(value)))};
    co_return co_await std::move(op);
  }

 private:
  struct Leave {
    std::shared_ptr<TaskContext> ctx;
    TaskContext::ScopeId id;
    ~Leave() { ctx->leave(id); }
  };
};

}  // namespace tolvane::runtime
