#include "service-client/core-execution-lock.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "libs/base/exception-text.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/sleep.h"
#include "service-client/core-takeover.h"

namespace tolvane::service_client {

namespace lock_files = platform::machine_lock;
using platform::security::UniqueFd;

namespace detail {

// The single report of the owner thread.
struct Held {
  bool legacy_held;
};
struct Occupied {};
using LockReadiness = std::variant<Held, Occupied, Error>;

// What the acquirer and the owner thread share: the readiness rendezvous and the release signal.
struct LockOwner {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LockReadiness> report;
  bool taken = false;        // the acquirer has the report
  bool owner_ended = false;  // the owner left without a report
  bool released = false;     // the release sender is gone
};

}  // namespace detail

namespace {

using detail::Held;
using detail::LockOwner;
using detail::LockReadiness;
using detail::Occupied;

constexpr std::chrono::milliseconds kWatchPeriod{50};

// The mutex held, the legacy file next: the report, with the descriptors kept for the hold.
LockReadiness take_legacy_file(const std::filesystem::path& path, UniqueFd& legacy) {
  auto opened = lock_files::open_coordination_file(path);
  if (!opened) {
    Error error = std::move(opened).error();
    if (error.is(ErrorKind::AccessDenied)) {
      // Denied, and nothing there: another user may not have created the file yet, and we may not.
      auto again = lock_files::inspect_coordination_path(path);
      if (!again && again.error().is(ErrorKind::NotFound)) return Held{false};
    }
    // An entry that is no regular file is refused as such; any other failure names the path.
    if (error.is(ErrorKind::NotRegularFile)) return error;
    return std::move(error).context(
        fmt::format("could not open or create legacy core execution lock {}", path.string()));
  }
  auto attempt = lock_files::try_lock_exclusive(opened->get());
  if (!attempt)
    return std::move(attempt).error().context(
        fmt::format("could not reserve legacy core execution lock {}", path.string()));
  if (*attempt == lock_files::LockAttempt::Busy) return Occupied{};
  legacy = std::move(*opened);
  return Held{true};
}

LockReadiness take_mutex(const lock_files::CoordinationDirs& dirs, UniqueFd& mutex, UniqueFd& legacy) {
  auto mutex_path = lock_files::mutex_path(dirs);
  auto opened = lock_files::open_coordination_file(mutex_path);
  if (!opened)
    return std::move(opened).error().context(
        fmt::format("could not open core execution mutex {}", mutex_path.string()));
  auto attempt = lock_files::try_lock_exclusive(opened->get());
  if (!attempt)
    return Error(fmt::format("could not reserve core execution mutex {}: {}", mutex_path.string(),
                             attempt.error().message()));
  if (*attempt == lock_files::LockAttempt::Busy) return Occupied{};
  auto report = take_legacy_file(lock_files::legacy_lock_path(dirs), legacy);
  // Only a hold keeps the mutex; every other report gives it back first (closing frees the flock).
  if (std::holds_alternative<Held>(report)) mutex = std::move(*opened);
  return report;
}

// The owner thread's body: take, report, hold until released, let go (file first, then mutex).
void run_owner(const std::shared_ptr<LockOwner>& owner, lock_files::CoordinationDirs dirs) {
  runtime::name_current_thread("core-execution-lock");
  UniqueFd mutex;
  UniqueFd legacy;
  std::optional<LockReadiness> report;
  try {
    report = take_mutex(dirs, mutex, legacy);
  } catch (...) {
    std::lock_guard lock(owner->mu);
    owner->owner_ended = true;
    owner->cv.notify_all();
    return;
  }
  bool held = std::holds_alternative<Held>(*report);
  std::unique_lock lock(owner->mu);
  owner->report = std::move(report);
  owner->cv.notify_all();
  owner->cv.wait(lock, [&] { return owner->taken; });
  if (held) owner->cv.wait(lock, [&] { return owner->released; });
  lock.unlock();
  legacy.reset();
  mutex.reset();
}

Status legacy_service_check(const ServiceQueries& queries) {
  for (auto name : {kServiceName, kDevServiceName}) {
    auto registered = queries.service_registered(name);
    if (!registered)
      return fail(std::move(registered).error().context(
          "cannot rule out a registered service using the legacy core execution lock"));
    if (*registered)
      return fail(fmt::format("legacy core execution lock is unavailable while service {} is registered; start or "
                              "upgrade the service before Sidecar fallback",
                              name));
  }
  return {};
}

// Whether the Sidecar core is gone. A pid that names no process is gone; a pidfd that cannot be had
// for another reason counts as running and is tried again on the next pass.
bool core_gone(std::uint32_t pid, UniqueFd& pidfd) {
  if (!pidfd.valid()) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return errno == ESRCH;
    pidfd.reset(fd);
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

runtime::Task<void> watch_tick(const StopReceiver& stop, bool listening) {
  if (!listening) {
    co_await runtime::sleep(kWatchPeriod);
    co_return;
  }
  auto op = runtime::timeout(kWatchPeriod, stop.settled());
  (void)co_await std::move(op);
}

}  // namespace

CoreExecutionLock::CoreExecutionLock(std::shared_ptr<detail::LockOwner> release, std::thread owner, bool legacy_held)
    : release_(std::move(release)), owner_(std::move(owner)), legacy_held_(legacy_held) {}

CoreExecutionLock::CoreExecutionLock(CoreExecutionLock&& other) noexcept
    : release_(std::move(other.release_)), owner_(std::move(other.owner_)), legacy_held_(other.legacy_held_) {}

CoreExecutionLock& CoreExecutionLock::operator=(CoreExecutionLock&& other) noexcept {
  if (this != &other) {
    release();
    release_ = std::move(other.release_);
    owner_ = std::move(other.owner_);
    legacy_held_ = other.legacy_held_;
  }
  return *this;
}

CoreExecutionLock::~CoreExecutionLock() { release(); }

void CoreExecutionLock::release() {
  if (auto owner = std::move(release_)) {
    std::lock_guard lock(owner->mu);
    owner->released = true;
    owner->cv.notify_all();
  }
  if (owner_.joinable()) owner_.join();
}

Result<CoreExecutionLock> acquire_core_execution_lock(const CoreExecutionSettings& settings,
                                                      const ServiceQueries& queries) {
  auto owner = std::make_shared<LockOwner>();
  std::thread thread;
  try {
    thread = std::thread(run_owner, owner, settings.dirs);
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("could not start core execution lock owner"));
  }
  std::optional<LockReadiness> report;
  {
    std::unique_lock lock(owner->mu);
    owner->cv.wait(lock, [&] { return owner->report.has_value() || owner->owner_ended; });
    report = std::move(owner->report);
    owner->taken = true;
    owner->cv.notify_all();
  }
  if (!report || !std::holds_alternative<Held>(*report)) {
    // The owner holds nothing: let it end before the error is returned.
    {
      std::lock_guard lock(owner->mu);
      owner->released = true;
    }
    owner->cv.notify_all();
    thread.join();
    if (!report) return fail("core execution lock owner exited before reporting readiness");
    if (std::holds_alternative<Occupied>(*report)) return fail("another Service or Sidecar owns core execution");
    return fail(std::get<Error>(std::move(*report)));
  }
  CoreExecutionLock guard(std::move(owner), std::move(thread), std::get<Held>(*report).legacy_held);
  // A failed check destroys the guard on the way out, so nothing is held when the error returns.
  if (!guard.legacy_held()) TVN_TRY(legacy_service_check(queries));
  TVN_TRY(inspect_core_processes(false, settings.proc_dir));
  return guard;
}

runtime::Task<void> hold_core_execution_lock(CoreExecutionLock lock, std::uint32_t core_pid,
                                             StopReceiver stop_signal) {
  UniqueFd pidfd;
  bool listening = true;
  while (!core_gone(core_pid, pidfd)) {
    if (listening) {
      auto outcome = stop_signal.outcome();
      if (outcome == true) break;
      // The sender went away without a stop: the core alone decides from now on.
      if (outcome == false) listening = false;
    }
    co_await watch_tick(stop_signal, listening);
    if (listening && stop_signal.outcome() == true) break;
  }
  // Releasing joins the owner thread: a brief block of this worker, after which both files are free.
  {
    auto released = std::move(lock);
  }
}

}  // namespace tolvane::service_client
