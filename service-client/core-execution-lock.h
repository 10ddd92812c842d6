// The machine-wide core-execution lock: at most one proxy core runs on the machine, whether the
// privileged service runs it or a Sidecar start does. Whoever holds both coordination files (the
// mutex stand-in and the legacy lock file, platform/machine-lock) owns core execution.
//
// A dedicated owner thread, "core-execution-lock", takes and holds the two files, as the original
// mutex had to be held by one thread; the acquirer waits for its single report, and the guard's
// destruction tells the thread to let go and joins it, so both files are free when it returns. A
// busy lock is reported at once, never waited for. When the legacy file cannot be created for lack
// of rights, the mutex alone is held, and the start goes on only if no registered service could be
// relying on the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/machine-lock/coordination-file.h"
#include "service-client/service-queries.h"
#include "service-client/stop-signal.h"

namespace tolvane::service_client {

// The places the lock and the takeover check look at; the defaults are the machine's own.
struct CoreExecutionSettings {
  platform::machine_lock::CoordinationDirs dirs;
  std::filesystem::path proc_dir = "/proc";  // where running processes are listed
};

// The service names whose registration keeps a Sidecar from running without the legacy file.
inline constexpr std::string_view kServiceName = "clash_zelto_service";
inline constexpr std::string_view kDevServiceName = "clash_zelto_service_dev";

namespace detail {
struct LockOwner;
}

// The guard of a held lock: moved, never copied; destroying it releases the files (the legacy file
// first, then the mutex) and waits for the owner thread to end.
class CoreExecutionLock {
 public:
  CoreExecutionLock(CoreExecutionLock&& other) noexcept;
  CoreExecutionLock& operator=(CoreExecutionLock&& other) noexcept;
  CoreExecutionLock(const CoreExecutionLock&) = delete;
  CoreExecutionLock& operator=(const CoreExecutionLock&) = delete;
  ~CoreExecutionLock();

  // True when the legacy lock file is locked besides the mutex.
  [[nodiscard]] bool legacy_held() const { return legacy_held_; }

 private:
  friend Result<CoreExecutionLock> acquire_core_execution_lock(const CoreExecutionSettings&,
                                                               const ServiceQueries&);
  CoreExecutionLock(std::shared_ptr<detail::LockOwner> release, std::thread owner, bool legacy_held);
  void release();

  std::shared_ptr<detail::LockOwner> release_;  // the release signal; present until release
  std::thread owner_;                           // the owner thread; joined on release
  bool legacy_held_ = false;
};

// Takes both files, then checks that no core executable runs (and, when the legacy file could not
// be held, that neither service name is registered). Blocks until the owner thread has reported;
// never waits for another holder. Errors, each with nothing held when it returns: "another Service
// or Sidecar owns core execution"; "could not open core execution mutex <path>" or "could not
// reserve core execution mutex <path>: <error>"; "could not open or create legacy core execution
// lock <path>" or "could not reserve legacy core execution lock <path>" over the system error;
// "coordination entry is not a regular file"; "legacy core execution lock is unavailable while
// service <name> is registered; start or upgrade the service before Sidecar fallback"; "cannot rule
// out a registered service using the legacy core execution lock"; the process check's refusal.
[[nodiscard]] Result<CoreExecutionLock> acquire_core_execution_lock(const CoreExecutionSettings& settings,
                                                                    const ServiceQueries& queries);

// Holds the lock while the Sidecar core `core_pid` runs: checks the process at once and then every
// 50 ms on the process clock, and ends (releasing the lock) when the process is gone or a stop
// arrives. A sender that goes away without a stop leaves the process alone to decide. Destroying
// the task before it ends releases the lock too.
runtime::Task<void> hold_core_execution_lock(CoreExecutionLock lock, std::uint32_t core_pid,
                                             StopReceiver stop_signal);

}  // namespace tolvane::service_client
