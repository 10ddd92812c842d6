#include "libs/runtime/runtime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/base/panic.h"

namespace tolvane::runtime {
namespace {
std::atomic<std::uint64_t> g_thread_counter{0};
constexpr std::string_view kNamePrefix = "clash-zelto-runtime-";
// Idle blocking threads end after this long; a later job starts a new one under a new number.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

// The runtime a thread belongs to: a property of the thread, set when the runtime starts it.
thread_local Runtime* t_runtime = nullptr;

std::mutex& shared_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Runtime>& shared_slot() {
  static std::shared_ptr<Runtime> slot;
  return slot;
}
}  // namespace

unsigned processor_count() { return std::thread::hardware_concurrency(); }

std::string runtime_thread_name() {
  return fmt::format("{}{}", kNamePrefix, g_thread_counter.fetch_add(1));
}

std::string os_thread_name(std::string_view full_name) {
  std::string out;
  if (full_name.starts_with(kNamePrefix)) {
    out = "zelto-rt-";
    out += full_name.substr(kNamePrefix.size());
  } else {
    out = full_name;
  }
  if (out.size() > 15) out.resize(15);
  return out;
}

void name_current_thread(const std::string& full_name) {
  set_current_thread_name(full_name);
  ::pthread_setname_np(::pthread_self(), os_thread_name(full_name).c_str());
}

// Threads start on demand up to the maximum and end after an idle spell. The state is shared with
// the threads, so a thread that ends after shutdown never touches freed memory.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(Runtime* owner, unsigned max_threads) : owner_(owner), max_(max_threads) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // Idle threads each take one queued job; start another thread only for jobs none will take.
    if (queue_.size() <= idle_ || threads_ >= max_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    ++started_;
    std::string name = runtime_thread_name();
    lock.unlock();
    try {
      std::thread([self = shared_from_this(), name = std::move(name)] { self->loop(name); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job waits for one of the running threads.
      lock.lock();
      --threads_;
      if (threads_ == 0) done_cv_.notify_all();
    }
  }

  void shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  unsigned started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void loop(const std::string& name) {
    name_current_thread(name);
    t_runtime = owner_;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kBlockingKeepAlive, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !woke) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_panic(std::current_exception());
      }
      lock.lock();
    }
    --threads_;
    if (threads_ == 0) done_cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  Runtime* owner_;
  unsigned max_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  unsigned started_ = 0;
  bool stopping_ = false;
};

Runtime::Runtime(Sizing sizing)
    : sizing_(sizing),
      io_(static_cast<int>(sizing.workers)),
      work_(asio::make_work_guard(io_)),
      pool_(std::make_shared<BlockingPool>(this, sizing.max_blocking)) {
  for (unsigned i = 0; i < sizing_.workers; ++i) worker_names_.push_back(runtime_thread_name());
  try {
    for (unsigned i = 0; i < sizing_.workers; ++i) {
      workers_.emplace_back([this, name = worker_names_[i]] {
        name_current_thread(name);
        t_runtime = this;
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler that throws ends only itself; the worker goes on.
            report_panic(std::current_exception());
          }
        }
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Result<std::shared_ptr<Runtime>> Runtime::create(Sizing sizing) {
  try {
    return std::make_shared<Runtime>(sizing);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to build the async runtime: {}", e.what()));
  }
}

namespace {

// Shuts the context's services down, which destroys every handler still queued and the coroutine
// frames they hold, as the context's destructor would, while the context stays for the objects that
// still refer to it. (`shutdown` is protected; a pointer to it named through a derived class is not.
// It is held in a named pointer first: applied straight from the address-of, g++ 12 reports a
// strict-aliasing fault at -O2 that is not there.)
struct ContextAccess : asio::io_context {
  static void destroy_pending(asio::io_context& io) {
    void (asio::execution_context::*const shutdown_services)() = &ContextAccess::shutdown;
    (io.*shutdown_services)();
  }
};

// How many times the end destroys what is still queued (see end_pending_tasks).
constexpr int kEndPasses = 4;

// Destroys the waiters held by one-shots and every handler still queued on the context.
void end_pending_tasks(Runtime* rt, PendingWaits& waits, asio::io_context& io) {
  // The frames that end now count as this runtime's: a task one starts on its way out (a roll-back
  // handed on) lands here and ends unrun with the rest, not on whatever runtime is shared then.
  Runtime* const previous = std::exchange(t_runtime, rt);
  // Waiters held by one-shots are not in the io_context's queues: destroy them first, so a task that
  // owns what it waits on ends too; the frames they end post their unwinding, which the context's
  // shutdown then destroys with its own pending operations. A task started during a pass sits on a
  // strand made after the strands were shut down, where it and its strand hold each other: the next
  // pass ends it. The passes are bounded, as a chain of such starts could be endless.
  for (int pass = 0; pass < kEndPasses; ++pass) {
    waits.drop_all();
    ContextAccess::destroy_pending(io);
  }
  t_runtime = previous;
}

}  // namespace

Runtime::~Runtime() {
  shutdown();
  end_pending_tasks(this, waits_, io_);
}

void Runtime::submit_blocking(std::function<void()> job) { pool_->submit(std::move(job)); }

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  const bool own_thread = t_runtime == this;
  for (auto& t : workers_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  pool_->shutdown();
  // The tasks still waiting may refer to what the caller ends next (the program's parts): their
  // frames end now, unrun.
  if (!own_thread) end_pending_tasks(this, waits_, io_);
}

unsigned Runtime::blocking_threads_started() const { return pool_->started(); }

PendingWaits* current_pending_waits() { return t_runtime ? &t_runtime->pending_waits() : nullptr; }

Runtime& current() {
  if (t_runtime) return *t_runtime;
  return shared();
}

Runtime& shared() {
  std::lock_guard lock(shared_mutex());
  if (!shared_slot()) panic("no async runtime installed");
  return *shared_slot();
}

std::shared_ptr<Runtime> shared_ptr() {
  std::lock_guard lock(shared_mutex());
  return shared_slot();
}

std::shared_ptr<Runtime> install_shared(std::shared_ptr<Runtime> runtime) {
  std::lock_guard lock(shared_mutex());
  return std::exchange(shared_slot(), std::move(runtime));
}

}  // namespace tolvane::runtime
