// The core manager's shared state with service management: what is known of the privileged service
// (`StoredService`), the running mode, the operation-in-flight flag, and the `RuntimeState` snapshot
// through which the front end sees them ("zelto://run-state-changed", `get_runtime_state`).
//
// One short mutex guards the stored service state and its two counters; it is held for a
// read-compare-write only and never while publishing: every change is captured and published after
// the mutex is released, so a publication always shows a complete state taken after its own change.
// The running mode is a read-mostly cell that readers load without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/runtime/oneshot.h"
#include "src/utils/dirs.h"

namespace tolvane::core::manager {

class CoreServices;

using RunningMode = utils::dirs::RunningMode;
// "Service", "Sidecar", "NotRunning".
[[nodiscard]] std::string_view running_mode_name(RunningMode mode);

// What is known of the privileged service. Equal when the variant and, for `Unavailable`, the text
// are equal.
struct ServiceHealth {
  enum class Kind : std::uint8_t { Unknown, Ready, NotInstalled, VersionMismatch, Unavailable };
  Kind kind = Kind::Unknown;
  std::string reason;  // `Unavailable` only

  static ServiceHealth of(Kind kind) { return {kind, {}}; }
  static ServiceHealth unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }
  friend bool operator==(const ServiceHealth&, const ServiceHealth&) = default;
  // The variant name; `Unavailable("text")` with its text.
  [[nodiscard]] std::string debug_form() const;
};

// The privileged action the front end should offer next.
enum class ServiceAction : std::uint8_t { Install = 0, Uninstall = 1, Reinstall = 2, ForceReinstall = 3 };
// "install", "uninstall", "reinstall", "forceReinstall".
[[nodiscard]] std::string_view json_name(ServiceAction action);

struct StoredService {
  ServiceHealth health;
  bool sidecar_allowed = false;  // implies `pending` none
  std::optional<ServiceAction> pending;
  // "StoredService { health: Ready, pending: None, sidecar_allowed: false }".
  [[nodiscard]] std::string debug_form() const;
};

// One reading that a privileged service action hands to `apply_health`.
struct ServiceReading {
  enum class Kind : std::uint8_t {
    Checking,                // health Unknown
    Ready,                   // health Ready
    NotInstalled,            // health NotInstalled
    NeedsReinstall,          // health VersionMismatch
    InstallRequired,         // pending Install
    UninstallRequired,       // pending Uninstall
    ReinstallRequired,       // pending Reinstall
    ForceReinstallRequired,  // pending ForceReinstall
    SidecarAllowed,          // Sidecar mode allowed
    Unavailable,             // health Unavailable with `text`
  };
  Kind kind;
  std::string text;
};

// A snapshot for the front end; its JSON is computed from these fields alone.
struct RuntimeState {
  ServiceHealth service;
  bool sidecar_allowed = false;
  std::optional<ServiceAction> pending;
  bool is_admin = false;
  bool op_in_flight = false;
  RunningMode mode = RunningMode::NotRunning;

  // The ten keys in their order: "mode", "service", "serviceUnavailableReason", "pendingAction",
  // "sidecarAllowed", "isAdmin", "opInFlight", "serviceUsable", "tunCapable", "serviceNeedsAttention".
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kServiceOperationRunning = "service operation already running";

class CoreRunState;

// Proof that a privileged service operation is in flight. Ending it clears the flag, wakes every
// task waiting for the operations to end, and publishes.
class [[nodiscard]] ServiceOperation {
 public:
  explicit ServiceOperation(CoreRunState* state) : state_(state) {}
  ServiceOperation(ServiceOperation&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ServiceOperation& operator=(ServiceOperation&&) = delete;
  ServiceOperation(const ServiceOperation&) = delete;
  ~ServiceOperation() { end(); }
  void end();

 private:
  CoreRunState* state_;
};

class CoreRunState {
 public:
  // `services` gives the administrator flag and receives every publication's TUN check; it
  // outlives the state.
  explicit CoreRunState(CoreServices& services);
  CoreRunState(const CoreRunState&) = delete;
  CoreRunState& operator=(const CoreRunState&) = delete;

  [[nodiscard]] RunningMode running_mode() const { return *mode_.load(); }
  // Clears the core-available flag first when the mode is NotRunning, sets it after for a running
  // core, and publishes, also when the mode did not change.
  void set_running_mode(RunningMode mode);

  [[nodiscard]] RuntimeState capture() const;
  // Captures and hands the snapshot to `emit_run_state_changed`.
  void publish() const;

  // A direct health update (any variant). The same health with nothing pending and Sidecar not
  // allowed only counts a refresh; anything else stores it, clears the pending action and the
  // permission, and publishes.
  void set_unavailable(ServiceHealth health);
  // Stores the pending action and clears the permission, publishing; the same action again while
  // Sidecar is not allowed only counts a refresh. Answers whether Sidecar had been allowed.
  bool set_pending_action(ServiceAction action);
  // Fails with "service operation already running" while one is in flight.
  [[nodiscard]] Result<ServiceOperation> begin_operation();
  void apply_health(ServiceReading reading);
  [[nodiscard]] Status allow_sidecar();
  // The automatic fallback's record: health `Unavailable` with `reason`, Sidecar allowed, nothing
  // pending; refused with "cannot fall back while a service operation is pending" while an
  // operation is in flight or an action is pending.
  [[nodiscard]] Status allow_sidecar_fallback(std::string reason);
  bool take_sidecar_allowed();
  bool clear_sidecar_allowed();
  [[nodiscard]] Status require_install_if_missing();

  // A service refresh: the sequence it starts with, and the store of its reading, which is
  // discarded when anything moved the sequence meanwhile. Answers the health that holds afterwards
  // and whether the reading was stale.
  [[nodiscard]] std::uint64_t begin_refresh();
  struct RefreshStore {
    ServiceHealth health;
    bool stale = false;
  };
  RefreshStore store_refresh(std::uint64_t sequence, ServiceHealth reading);

  [[nodiscard]] StoredService stored() const;
  [[nodiscard]] std::uint64_t generation() const;
  [[nodiscard]] std::uint64_t refresh_sequence() const;
  [[nodiscard]] bool op_in_flight() const { return op_in_flight_.load(); }

  // A wake-all notifier: a waiter takes a ticket of its own before it looks at the state, so a wake
  // between the look and the wait is not lost. Every end of a service operation wakes every ticket
  // taken before it; each one-shot holds one waiter, so no two waiters share a ticket.
  [[nodiscard]] std::shared_ptr<runtime::OneShot<bool>> idle_ticket() const;
  // The tickets still held by their waiters: how many wait for the next end (for tests and
  // diagnostics: a waiter that has taken its ticket waits, whatever else it does).
  [[nodiscard]] std::size_t idle_waiters() const;

 private:
  friend class ServiceOperation;
  void end_operation();
  void notify_all();
  // Under the mutex: stores a change of the three fields and counts it.
  void changed_locked();

  CoreServices& services_;
  mutable std::mutex notifier_mu_;
  mutable std::vector<std::weak_ptr<runtime::OneShot<bool>>> tickets_;
  mutable std::mutex mu_;
  StoredService stored_;
  std::uint64_t generation_ = 0;
  std::uint64_t refresh_sequence_ = 0;
  std::atomic<std::shared_ptr<const RunningMode>> mode_;
  std::atomic<bool> op_in_flight_{false};
};

// Publishes one snapshot: starts the TUN check, then, once the application handle exists, writes
// the mode's text into the platform record and sends "zelto://run-state-changed".
void emit_run_state_changed(CoreServices& services, const RuntimeState& state);

}  // namespace tolvane::core::manager
