// The parts of spawning that are the same for every task, instantiated here once.
#include "libs/runtime/task.h"

#include <future>

namespace tolvane::runtime::detail {

Strand new_strand(Runtime& rt) { return asio::make_strand(rt.executor()); }

void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body) {
  Executor ex(core->strand, std::make_shared<TaskContext>());
  auto slot = core->signal.slot();
  // The handler ignores its exception argument because run_task has already caught what the task
  // threw and stored it as the joined result.
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(slot, [core](std::exception_ptr) {}));
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  // Set before the post, so run_task sees an abort that comes before the body starts.
  core->abort_requested = true;
  asio::post(core->strand, [core] { core->signal.emit(asio::cancellation_type::all); });
}

namespace {
Task<void> set_once_ready(std::shared_ptr<OneShotBase> shot, std::promise<void> done) {
  co_await shot->wait();
  done.set_value();
}
}  // namespace

void block_until_set(Runtime& rt, std::shared_ptr<OneShotBase> shot) {
  std::promise<void> done;
  auto future = done.get_future();
  // If this task's frame is destroyed before set_value, the promise dies with it and get() throws
  // broken_promise instead of waiting forever.
  spawn(rt, set_once_ready(std::move(shot), std::move(done)));
  future.get();
}

}  // namespace tolvane::runtime::detail
