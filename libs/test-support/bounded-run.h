// Running a task to its end from a test's main thread, within a limit of the test's own: a task that
// never ends fails the test that waited on it instead of hanging the program until CTest's limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"

namespace tolvane::test_support {

// Far beyond any one task of a test, well within CTest's 120 s for the whole program.
inline constexpr std::chrono::seconds kTaskLimit{60};

namespace detail {
template <class J>
runtime::Task<void> hand_over(runtime::Task<J> joined, std::shared_ptr<std::promise<J>> out) {
  out->set_value(co_await std::move(joined));
}
}  // namespace detail

// The task's joined result. Past `limit` (in real time, whatever clock the process runs on) the test
// fails, the task is aborted and its "cancelled" result given; a task that does not end even then
// stops the program with a line saying so.
template <class T>
runtime::JoinedT<T> run_within(runtime::Runtime& rt, runtime::Task<T> task,
                               std::chrono::nanoseconds limit = kTaskLimit) {
  using J = runtime::JoinedT<T>;
  auto handle = runtime::spawn(rt, std::move(task));
  auto stopper = handle;  // join consumes its handle; the copy can still abort the task
  auto out = std::make_shared<std::promise<J>>();
  auto future = out->get_future();
  runtime::spawn(rt, detail::hand_over<J>(handle.join(), out));
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  ADD_FAILURE() << "the task did not end within " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                << " s: aborted";
  stopper.abort();
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  std::fprintf(stderr, "a task aborted after its limit did not end either: the test program stops\n");
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tolvane::test_support
