// The one asynchronous runtime of the process: an io_context run by N worker threads and a pool of
// at most 2N threads for blocking work.
//
// N is the processor count clamped to 1..8, so the thread count stays small on big machines and
// blocking work queues instead of spawning more threads. Every thread the runtime starts takes its
// name from one process-wide counter ("clash-zelto-runtime-0", "-1", …), workers first, blocking
// threads as they start; the full name is kept for logs and reports, the OS name is the short form
// that fits Linux's 15 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/base/error.h"
#include "libs/runtime/pending-waits.h"

namespace tolvane::runtime {

namespace asio = boost::asio;

// How many threads a runtime gets on a machine with `processors` logical processors.
struct Sizing {
  unsigned workers;
  unsigned max_blocking;
  friend bool operator==(const Sizing&, const Sizing&) = default;
};

[[nodiscard]] constexpr Sizing sizing_for(unsigned processors) {
  unsigned workers = processors == 0 ? 1 : (processors > 8 ? 8 : processors);
  return Sizing{workers, 2 * workers};
}

// The processor count the operating system reports (0 when unknown).
[[nodiscard]] unsigned processor_count();

// Draws the next name from the process-wide counter: "clash-zelto-runtime-" and the counter value
// before the increment. Numbers are never reused.
[[nodiscard]] std::string runtime_thread_name();
// The OS name of a runtime thread: "zelto-rt-" and its number, at most 15 bytes.
[[nodiscard]] std::string os_thread_name(std::string_view full_name);
// Names the calling thread: the full name for reports, the short one for the OS.
void name_current_thread(const std::string& full_name);

class BlockingPool;

class Runtime {
 public:
  // Starts the worker threads at once; blocking threads start when work arrives.
  explicit Runtime(Sizing sizing);
  // Creation that reports a failure (threads that cannot be started) instead of throwing.
  [[nodiscard]] static Result<std::shared_ptr<Runtime>> create(Sizing sizing);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::io_context::executor_type executor() { return io_.get_executor(); }
  [[nodiscard]] Sizing sizing() const { return sizing_; }

  // Queues blocking work; it runs on a pool thread, starting one when none is idle and fewer than
  // the maximum are running.
  void submit_blocking(std::function<void()> job);

  // Stops the workers, waits for running blocking jobs (queued ones are dropped) and destroys the tasks still
  // waiting, unrun; called on a thread of its own, it leaves them to the destructor. Idempotent.
  void shutdown();

  // The waits on one-shots started on this runtime's threads (pending-waits.h).
  [[nodiscard]] PendingWaits& pending_waits() { return waits_; }

  // Full names of the worker threads, in start order.
  [[nodiscard]] const std::vector<std::string>& worker_names() const { return worker_names_; }
  // How many blocking threads were started so far (ended ones included).
  [[nodiscard]] unsigned blocking_threads_started() const;

 private:
  Sizing sizing_;
  // Before the io_context: frames that end with the context may still take their waits off it.
  PendingWaits waits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::vector<std::string> worker_names_;
  std::shared_ptr<BlockingPool> pool_;
  std::atomic<bool> stopped_{false};
};

// The runtime whose thread this is (a worker or blocking thread), else the shared runtime.
[[nodiscard]] Runtime& current();

// The process's shared runtime: the one `main` built and registered. Using it before one is
// installed is a panic.
[[nodiscard]] Runtime& shared();
[[nodiscard]] std::shared_ptr<Runtime> shared_ptr();
// Installs the shared runtime; returns the previous one. The shell's registration (filled once)
// sits on top of this; tests install their own runtime per test.
std::shared_ptr<Runtime> install_shared(std::shared_ptr<Runtime> runtime);

}  // namespace tolvane::runtime
