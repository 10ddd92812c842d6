// `Sysopt`: the program's one system-proxy state. It keeps the records last chosen for the
// operating system, the guard that writes them back when something else changes the setting, and
// the locks that keep the writers apart: `write_lock` around every write (apply, clear, and the reads
// that wait for a write to end), `guard_lock` around every stop, change or start of the guard, and
// the proxy-operation lock around a guard stop from outside.
//
// Lock order: the proxy-operation lock (only around a guard stop), `write_lock`, `guard_lock`, then
// the short locks over the expected records and the guard; no task waits while it holds a short
// one. Stopping the guard waits at most 10 s for its current check. Writes and the guard's checks go
// through one `ProxyApi`; writes run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/feat/sysopt/failures.h"
#include "sysproxy/apply-plan.h"
#include "sysproxy/guard-monitor.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::feat::sysopt {

using sysproxy::Autoproxy;
using sysproxy::GuardState;
using sysproxy::GuardType;
using sysproxy::ProxyApi;
using sysproxy::Sysproxy;
using LockGuard = draft::DraftEditGuard;

// How long a writer waits for the guard's current check before it goes on.
inline constexpr std::chrono::seconds kGuardWaitLimit{10};

// The records last chosen for the operating system.
struct ExpectedProxy {
  Sysproxy sysproxy;
  Autoproxy autoproxy;
  friend bool operator==(const ExpectedProxy&, const ExpectedProxy&) = default;
};

// What the system proxy reads of the settings.
struct ProxySettings {
  sysproxy::ApplySettings apply;
  std::optional<std::uint64_t> guard_duration_secs;  // `proxy_guard_duration`; 30 when absent
};
[[nodiscard]] ProxySettings proxy_settings_of(const config::IZelto& settings);

// A failed write: the error, and whether the setter's failure was a failed system call (which a
// clear tries again).
struct WriteFailure {
  Error error;
  bool system_call = false;
};
using WriteStatus = std::expected<void, WriteFailure>;

// Turns both settings off: the fixed record (direct when off), then, whatever that gave, the PAC
// record (direct when off); each failure is logged; the first one is the result. Blocking.
[[nodiscard]] WriteStatus disable_sysproxy_blocking(ProxyApi& api, const ExpectedProxy& values);

// What the system proxy reads elsewhere in the program; the defaults read the configuration store.
class SysoptServices {
 public:
  virtual ~SysoptServices() = default;
  // The latest settings, drafts included.
  [[nodiscard]] virtual runtime::Task<ProxySettings> latest_settings();
  [[nodiscard]] virtual runtime::Task<std::uint16_t> effective_mixed_port();
  // The embedded server's port; "embedded server port is not initialized" until it is set.
  [[nodiscard]] virtual Result<std::uint16_t> embedded_server_port();
};

class Sysopt {
 public:
  // The guard starts with nothing to watch and an interval of 30 s.
  Sysopt(std::shared_ptr<ProxyApi> api, std::shared_ptr<PendingFailures> failures,
         std::shared_ptr<SysoptServices> services = std::make_shared<SysoptServices>());
  Sysopt(const Sysopt&) = delete;
  Sysopt& operator=(const Sysopt&) = delete;

  [[nodiscard]] ProxyApi& api() { return *api_; }
  [[nodiscard]] const std::shared_ptr<ProxyApi>& shared_api() const { return api_; }
  [[nodiscard]] PendingFailures& failures() { return *failures_; }
  [[nodiscard]] SysoptServices& services() { return *services_; }

  // --- The locks, in their order.
  [[nodiscard]] runtime::Task<LockGuard> lock_proxy_operation() { return draft::wait_gate(operation_lock_); }
  [[nodiscard]] runtime::Task<LockGuard> lock_write() { return draft::wait_gate(write_lock_); }
  // The tasks parked on the write lock (for tests and diagnostics).
  [[nodiscard]] std::size_t write_waiters() const { return write_lock_->wake_list().waiting(); }
  [[nodiscard]] runtime::Task<LockGuard> lock_guard_changes() { return draft::wait_gate(guard_lock_); }

  // --- The expected records.
  [[nodiscard]] ExpectedProxy expected() const;
  // Stores both and answers the copy to write.
  ExpectedProxy store_expected(ExpectedProxy values);
  // Sets both `enable` fields false and answers the copy to write.
  ExpectedProxy disable_expected();

  // --- The guard.
  [[nodiscard]] GuardState guard_state() const;
  [[nodiscard]] GuardType guard_type() const;
  void set_guard_type(GuardType type);
  // Tells the guard to stop and takes the observer of its idle flag, under one read lock.
  [[nodiscard]] sysproxy::IdleObserver stop_and_observe_guard();

  // `guard_lock`, then `stop_guard_and_wait`.
  [[nodiscard]] runtime::Task<bool> stop_guard();
  // The caller holds `guard_lock`: stops the guard and waits up to 10 s for its current check; false
  // (and a warning) when it did not end in time.
  [[nodiscard]] runtime::Task<bool> stop_guard_and_wait();
  // Stops the guard, then starts it for the current settings with their interval, or leaves it
  // stopped when the proxy or the guard is off; its failures are settled once it runs or is off.
  [[nodiscard]] runtime::Task<void> refresh_guard();
  // After a failed write: a partial one leaves the guard watching nothing; otherwise a guard that
  // was active starts again.
  void settle_guard_after_write(bool partial, bool restart);
  // Settles the guard and, after a partial write, turns both settings off with `values`; answers the
  // error, marked as a partial write when it was one.
  [[nodiscard]] runtime::Task<Error> force_off_after_partial_write(Error error, bool known_partial, bool restart,
                                                                   ExpectedProxy values);
  // `disable_sysproxy_blocking` on the blocking pool; a task that ends abnormally is its error.
  [[nodiscard]] runtime::Task<WriteStatus> disable_direct(ExpectedProxy values);
  // Returns once the write in progress, and those queued before this call, have ended.
  [[nodiscard]] runtime::Task<void> wait_write_idle();

  // --- One clear at a time: the first clear leads; a clear that comes while it runs follows it
  // and is handed its outcome. None: this call leads and must `finish_clear`.
  [[nodiscard]] std::shared_ptr<runtime::OneShot<Status>> follow_running_clear();
  void finish_clear(const Status& outcome);
  [[nodiscard]] bool clearing() const;
  [[nodiscard]] std::size_t clear_follower_count() const;

 private:
  std::shared_ptr<ProxyApi> api_;
  std::shared_ptr<PendingFailures> failures_;
  std::shared_ptr<SysoptServices> services_;

  mutable std::shared_mutex expected_mu_;
  ExpectedProxy expected_;

  mutable std::shared_mutex guard_mu_;
  sysproxy::GuardMonitor guard_;

  std::shared_ptr<draft::EditGate> operation_lock_ = std::make_shared<draft::EditGate>();
  std::shared_ptr<draft::EditGate> write_lock_ = std::make_shared<draft::EditGate>();
  std::shared_ptr<draft::EditGate> guard_lock_ = std::make_shared<draft::EditGate>();

  mutable std::mutex clear_mu_;
  // Set while a clear runs: the followers waiting for its outcome.
  std::optional<std::vector<std::shared_ptr<runtime::OneShot<Status>>>> clear_followers_;
};

}  // namespace tolvane::feat::sysopt
