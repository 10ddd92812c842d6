// Starting and stopping the proxy core: the choice between the privileged service, a Sidecar and
// waiting; the start with its fallback from a failed service start to a Sidecar where no other core
// may own the machine's core; the stop and the restart under the lifecycle lock; the system proxy
// pointed only at a core that stayed ready while it was written; and the start-up start, which moves
// the mixed port off a port another program holds and tries again.
//
// Lock order for every change of the core: the manager's `update_in_progress` flag (claimed by a
// swap, refused when set, never waited for), then the store's configuration-update lock where it is
// needed, then the lifecycle lock; released in reverse. A claim of the flag is a `FlagClaim`, so
// every way out of its holder, a dropped task included, sets the flag back. Every wait and pause is
// on the process clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {

class CoreManager;

inline constexpr std::uint64_t kStartReadinessAttempts = 150;
inline constexpr std::chrono::milliseconds kStartReadinessPause{200};
inline constexpr std::chrono::seconds kStartReadinessLimit{30};
inline constexpr std::size_t kInitAttempts = 4;
inline constexpr std::string_view kStoppedNoAutoStart = "the Windows service is stopped and no longer starts with Windows";
inline constexpr std::string_view kNotReadyAfterRestart = "core did not become ready after restart";
inline constexpr std::string_view kNotReadyAfterStart = "core did not become ready after start";

// Bit 0 of the manager's readiness word: a core this manager started counts as running.
[[nodiscard]] inline bool ready_bit(std::uint64_t word) { return (word & 1) != 0; }

// A held claim of a single-flight flag: set by `claim` only when it was clear, cleared again when
// the claim ends, however its holder ends.
class [[nodiscard]] FlagClaim {
 public:
  static std::optional<FlagClaim> claim(std::atomic<bool>& flag);
  FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagClaim& operator=(FlagClaim&&) = delete;
  ~FlagClaim() { release(); }
  void release() {
    if (auto* f = std::exchange(flag_, nullptr)) f->store(false);
  }

 private:
  explicit FlagClaim(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;
};

enum class StartDecision : std::uint8_t {
  Service = 0,  // through the privileged service
  Sidecar = 1,  // as the program's own child
  Wait = 2,     // not now; a service known to be unusable still gets the Sidecar fallback
};
[[nodiscard]] std::string_view start_decision_name(StartDecision decision);

// Waits for the service when TUN mode needs it (at most 150 probes 200 ms apart within 30 s, never
// for an administrator or a service that no longer starts with the system), asks for the service's
// installation when TUN mode is on and it is missing, then decides from the service's condition.
runtime::Task<StartDecision> decide_start_mode(std::shared_ptr<CoreManager> manager);

// The start by decision; the caller holds the lifecycle lock. A core that already runs and an
// exiting program succeed without change.
runtime::Task<Status> start_core_inner(std::shared_ptr<CoreManager> manager);
// Records the service as unavailable for `cause`, allows Sidecar mode and starts the Sidecar; the
// caller holds the lifecycle lock.
runtime::Task<Status> fallback_to_sidecar(std::shared_ptr<CoreManager> manager, Error cause);
// Under the lifecycle lock: the start, then the system proxy for a core that came up ready.
runtime::Task<Status> start_core(std::shared_ptr<CoreManager> manager);

// Under the lifecycle lock: the system proxy off, then the core stopped by its mode.
runtime::Task<Status> stop_core(std::shared_ptr<CoreManager> manager);
// Refused with "configuration update is already running" while the update flag is held; else the
// restart with the flag held.
runtime::Task<Status> restart_core(std::shared_ptr<CoreManager> manager);
// Stop, start by a fresh decision, the readiness check and the system proxy, all under the
// lifecycle lock; the update flag is not looked at.
runtime::Task<Status> restart_core_inner(std::shared_ptr<CoreManager> manager);

// The system proxy and its guard for the core that is ready now; when that core's readiness (or, in
// Service mode, its owner session's generation) changed while a step ran, the proxy is turned off
// again and the guard stopped. Every readiness error carries the system-proxy error CoreNotReady.
// Takes no lock: its callers hold the lifecycle lock.
runtime::Task<Status> apply_proxy_after_start(std::shared_ptr<CoreManager> manager);

// The start-up start: refused while an earlier mixed-port move failed; each failed attempt while
// nothing runs lets the mixed-port check move the port and tries again, up to three times. Answers
// whether a core runs.
runtime::Task<Result<bool>> init(std::shared_ptr<CoreManager> manager);

}  // namespace tolvane::core::manager
