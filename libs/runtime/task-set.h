// A set of tasks whose ends are taken one at a time, whichever ends first.
//
// Each task runs on its own strand like any spawned task; a small watcher hands its joined result
// (the value, a join error for a panic, "cancelled" for an aborted task) to the set. The set is not
// shared: one owner starts tasks into it and awaits the next end. Dropping the set aborts every task
// still running, so a run that is abandoned stops its work at the next await.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/runtime/task.h"

namespace tolvane::runtime {

template <class T>
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() {
    for (const JoinHandle<T>& h : handles_) h.abort();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Runtime& rt, Task<T> task) {
    JoinHandle<T> handle = runtime::spawn(rt, std::move(task));
    handles_.push_back(handle);
    ++running_;
    runtime::spawn(rt, watch(shared_, std::move(handle)));
  }

  // Tasks started and not yet taken by `join_next`.
  [[nodiscard]] std::size_t size() const { return running_; }

  // The end of the next task to end; none when the set holds no task.
  Task<std::optional<JoinedT<T>>> join_next() {
    if (running_ == 0) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<OneShot<bool>> wake;
      std::optional<JoinedT<T>> ended;
      {
        std::lock_guard lock(shared_->mu);
        if (!shared_->ended.empty()) {
          ended.emplace(std::move(shared_->ended.front()));
          shared_->ended.pop_front();
        } else {
          wake = std::make_shared<OneShot<bool>>();
          shared_->wake = wake;
        }
      }
      if (ended) {
        --running_;
        co_return ended;
      }
      co_await wake->wait();
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    std::deque<JoinedT<T>> ended;
    std::shared_ptr<OneShot<bool>> wake;
  };

  static Task<void> watch(std::shared_ptr<Shared> shared, JoinHandle<T> handle) {
    auto join = handle.join();
    auto result = co_await std::move(join);
    std::shared_ptr<OneShot<bool>> wake;
    {
      std::lock_guard lock(shared->mu);
      shared->ended.push_back(std::move(result));
      wake = std::move(shared->wake);
    }
    if (wake) wake->set(true);
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<JoinHandle<T>> handles_;
  std::size_t running_ = 0;
};

}  // namespace tolvane::runtime
