/*
 * Keeps what is known of the privileged service and turns changes into snapshots for the front
 * end. The functions that change the stored service state compare and write under `mu_`, move the
 * counters, release the mutex and then publish a fresh capture. A refresh takes a number from
 * `begin_refresh` and hands it to `store_refresh`, which drops the reading when anything has moved
 * the number since. An operation lasts from `begin_operation` until its `ServiceOperation` ends,
 * which wakes the holders of idle tickets.
 */
#include "src/core/manager/run-state.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/shell/ordered-answer.h"
#include "src/core/manager/core-services.h"
#include "src/notify/handle.h"

namespace tolvane::core::manager {

namespace {

// These tables are indexed by the numeric value of `ServiceHealth::Kind` or `ServiceAction`, so
// their order must follow the enums.
constexpr std::string_view kHealthNames[] = {"Unknown", "Ready", "NotInstalled", "VersionMismatch", "Unavailable"};
constexpr std::string_view kHealthJson[] = {"unknown", "ready", "notInstalled", "versionMismatch", "unavailable"};
constexpr std::string_view kActionNames[] = {"Install", "Uninstall", "Reinstall", "ForceReinstall"};

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool not_usable(ServiceHealth::Kind kind) {
  return kind == ServiceHealth::Kind::NotInstalled || kind == ServiceHealth::Kind::VersionMismatch ||
         kind == ServiceHealth::Kind::Unavailable;
}

}  // namespace

std::string_view running_mode_name(RunningMode mode) {
  switch (mode) {
    case RunningMode::Service: return "Service";
    case RunningMode::Sidecar: return "Sidecar";
    case RunningMode::NotRunning: return "NotRunning";
  }
  return "NotRunning";
}

std::string ServiceHealth::debug_form() const {
  std::string out(kHealthNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Unavailable) {
    // Appended piece by piece: g++ 12 at -O3 takes "(" + text for an overlapping copy.
    out += '(';
    out += debug_quoted(reason);
    out += ')';
  }
  return out;
}

std::string_view json_name(ServiceAction action) {
  constexpr std::string_view names[] = {"install", "uninstall", "reinstall", "forceReinstall"};
  return names[static_cast<std::size_t>(action)];
}

std::string StoredService::debug_form() const {
  std::string pending_text =
      pending ? fmt::format("Some({})", kActionNames[static_cast<std::size_t>(*pending)]) : std::string("None");
  return fmt::format("StoredService {{ health: {}, pending: {}, sidecar_allowed: {} }}", health.debug_form(),
                     pending_text, sidecar_allowed);
}

nlohmann::ordered_json RuntimeState::to_json() const {
  using Kind = ServiceHealth::Kind;
  // An operation in flight makes even a `Ready` service unusable. Without administrator rights
  // "tunCapable" is then false as well; an administrator keeps it true.
  bool usable = service.kind == Kind::Ready && !op_in_flight;
  // `NotInstalled` alone asks for no attention, and an allowed Sidecar silences `VersionMismatch`
  // and `Unavailable`; a pending action asks for it whatever the health.
  bool attention = !op_in_flight && (pending.has_value() || (!sidecar_allowed && (service.kind == Kind::VersionMismatch ||
                                                                                   service.kind == Kind::Unavailable)));
  nlohmann::ordered_json j;
  j["mode"] = running_mode_name(mode);
  j["service"] = kHealthJson[static_cast<std::size_t>(service.kind)];
  j["serviceUnavailableReason"] = service.kind == Kind::Unavailable ? nlohmann::ordered_json(service.reason) : nullptr;
  j["pendingAction"] = pending ? nlohmann::ordered_json(json_name(*pending)) : nullptr;
  j["sidecarAllowed"] = sidecar_allowed;
  j["isAdmin"] = is_admin;
  j["opInFlight"] = op_in_flight;
  j["serviceUsable"] = usable;
  j["tunCapable"] = is_admin || usable;
  j["serviceNeedsAttention"] = attention;
  return j;
}

void ServiceOperation::end() {
  // The pointer is cleared before the call, so a destructor that runs after `end()` or after a
  // move does not end the operation again.
  if (auto* s = std::exchange(state_, nullptr)) s->end_operation();
}

CoreRunState::CoreRunState(CoreServices& services)
    : services_(services),
      mode_(std::make_shared<const RunningMode>(RunningMode::NotRunning)) {}

void CoreRunState::set_running_mode(RunningMode mode) {
  // The flag goes down before the mode is stored and up only after it, so within one call
  // "available" does not meet NotRunning.
  if (mode == RunningMode::NotRunning) services_.set_core_available(false);
  mode_.store(std::make_shared<const RunningMode>(mode));
  if (mode != RunningMode::NotRunning) services_.set_core_available(true);
  publish();
}

RuntimeState CoreRunState::capture() const {
  RuntimeState s;
  {
    // The three stored fields are copied under one lock and belong together; mode and operation
    // flag are read later and may be newer.
    std::lock_guard lock(mu_);
    s.service = stored_.health;
    s.sidecar_allowed = stored_.sidecar_allowed;
    s.pending = stored_.pending;
  }
  s.mode = running_mode();
  s.is_admin = notify::Handle::try_app_handle().has_value() && services_.app_is_admin();
  s.op_in_flight = op_in_flight_.load();
  return s;
}

// Call it with `mu_` released: `capture` locks it, and one thread cannot lock a `std::mutex`
// twice.
void CoreRunState::publish() const { emit_run_state_changed(services_, capture()); }

// Moving the refresh sequence along with the generation makes a refresh already under way stale,
// so its older reading cannot overwrite this change.
void CoreRunState::changed_locked() {
  ++generation_;
  ++refresh_sequence_;
}

void CoreRunState::set_unavailable(ServiceHealth health) {
  {
    std::lock_guard lock(mu_);
    // Nothing to store, yet the sequence moves: a refresh still under way may hold an older
    // reading, which must not replace this one.
    if (stored_.health == health && !stored_.pending && !stored_.sidecar_allowed) {
      ++refresh_sequence_;
      return;
    }
    stored_.health = std::move(health);
    stored_.sidecar_allowed = false;
    stored_.pending.reset();
    changed_locked();
  }
  publish();
}

bool CoreRunState::set_pending_action(ServiceAction action) {
  bool was_allowed = false;
  {
    std::lock_guard lock(mu_);
    if (stored_.pending == action && !stored_.sidecar_allowed) {
      ++refresh_sequence_;
      return false;
    }
    was_allowed = stored_.sidecar_allowed;
    stored_.pending = action;
    stored_.sidecar_allowed = false;
    changed_locked();
  }
  publish();
  return was_allowed;
}

Result<ServiceOperation> CoreRunState::begin_operation() {
  {
    std::lock_guard lock(mu_);
    // Set under `mu_` because `allow_sidecar` and its like test the flag under it too: once this
    // succeeds, none of them is still between its test and its write.
    if (op_in_flight_.exchange(true)) return fail(std::string(kServiceOperationRunning));
    // No stored field has changed, but refreshes begun before the operation must not store what
    // they read before it.
    changed_locked();
  }
  publish();
  return ServiceOperation(this);
}

void CoreRunState::end_operation() {
  // The flag falls before the wake, so a woken waiter does not find this operation still in
  // flight.
  op_in_flight_.store(false);
  notify_all();
  publish();
}

std::shared_ptr<runtime::OneShot<bool>> CoreRunState::idle_ticket() const {
  auto ticket = std::make_shared<runtime::OneShot<bool>>();
  std::lock_guard lock(notifier_mu_);
  std::erase_if(tickets_, [](const auto& t) { return t.expired(); });
  tickets_.push_back(ticket);
  return ticket;
}

std::size_t CoreRunState::idle_waiters() const {
  std::lock_guard lock(notifier_mu_);
  return static_cast<std::size_t>(std::count_if(tickets_.begin(), tickets_.end(), [](const auto& t) { return !t.expired(); }));
}

void CoreRunState::notify_all() {
  std::vector<std::weak_ptr<runtime::OneShot<bool>>> woken;
  {
    std::lock_guard lock(notifier_mu_);
    // Waking happens outside the lock, so a waiter can ask for a new ticket at once; that ticket
    // belongs to the next end.
    woken.swap(tickets_);
  }
  for (auto& t : woken)
    if (auto ticket = t.lock()) ticket->set(true);
}

void CoreRunState::apply_health(ServiceReading reading) {
  using K = ServiceReading::Kind;
  using H = ServiceHealth::Kind;
  switch (reading.kind) {
    case K::Checking: return set_unavailable(ServiceHealth::of(H::Unknown));
    case K::Ready: return set_unavailable(ServiceHealth::of(H::Ready));
    case K::NotInstalled: return set_unavailable(ServiceHealth::of(H::NotInstalled));
    case K::NeedsReinstall: return set_unavailable(ServiceHealth::of(H::VersionMismatch));
    case K::Unavailable: return set_unavailable(ServiceHealth::unavailable(std::move(reading.text)));
    case K::InstallRequired: (void)set_pending_action(ServiceAction::Install); return;
    case K::UninstallRequired: (void)set_pending_action(ServiceAction::Uninstall); return;
    case K::ReinstallRequired: (void)set_pending_action(ServiceAction::Reinstall); return;
    case K::ForceReinstallRequired: (void)set_pending_action(ServiceAction::ForceReinstall); return;
    // Unlike `allow_sidecar`, this grants the permission from any state, even during an operation,
    // and leaves the health as it is.
    case K::SidecarAllowed: {
      {
        std::lock_guard lock(mu_);
        if (stored_.sidecar_allowed && !stored_.pending) {
          ++refresh_sequence_;
          return;
        }
        stored_.sidecar_allowed = true;
        stored_.pending.reset();
        changed_locked();
      }
      publish();
      return;
    }
  }
}

Status CoreRunState::allow_sidecar() {
  {
    std::lock_guard lock(mu_);
    if (op_in_flight_.load()) return fail(std::string(kServiceOperationRunning));
    // Sidecar may replace a requested install, or an unusable service with nothing pending.
    // `Ready` with nothing pending is refused, and so is a second call once Sidecar is allowed.
    bool from_install = stored_.pending == ServiceAction::Install;
    bool from_unusable = !stored_.pending && !stored_.sidecar_allowed && not_usable(stored_.health.kind);
    if (!from_install && !from_unusable)
      return fail("sidecar cannot be allowed from service state " + stored_.debug_form());
    stored_.sidecar_allowed = true;
    stored_.pending.reset();
    changed_locked();
  }
  publish();
  return {};
}

Status CoreRunState::allow_sidecar_fallback(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (op_in_flight_.load() || stored_.pending) return fail("cannot fall back while a service operation is pending");
    stored_.health = ServiceHealth::unavailable(std::move(reason));
    stored_.sidecar_allowed = true;
    stored_.pending.reset();
    changed_locked();
  }
  publish();
  return {};
}

bool CoreRunState::take_sidecar_allowed() {
  {
    // Test and clear share one lock, so of two callers racing for one permission just one gets
    // true.
    std::lock_guard lock(mu_);
    if (!stored_.sidecar_allowed) return false;
    stored_.sidecar_allowed = false;
    changed_locked();
  }
  publish();
  return true;
}

bool CoreRunState::clear_sidecar_allowed() { return take_sidecar_allowed(); }

Status CoreRunState::require_install_if_missing() {
  {
    std::lock_guard lock(mu_);
    if (op_in_flight_.load()) return fail(std::string(kServiceOperationRunning));
    // States that match neither branch, such as `Ready` or an allowed Sidecar, stay untouched, yet
    // the call succeeds and publishes.
    if (stored_.pending == ServiceAction::Install) {
      ++refresh_sequence_;
    } else if (!stored_.pending && !stored_.sidecar_allowed && stored_.health.kind == ServiceHealth::Kind::NotInstalled) {
      stored_.pending = ServiceAction::Install;
      changed_locked();
    }
  }
  publish();
  return {};
}

std::uint64_t CoreRunState::begin_refresh() {
  std::lock_guard lock(mu_);
  // Each start also supersedes earlier ones: if one refresh gets 5 and the next 6, the store with
  // 5 is stale.
  return ++refresh_sequence_;
}

CoreRunState::RefreshStore CoreRunState::store_refresh(std::uint64_t sequence, ServiceHealth reading) {
  {
    std::lock_guard lock(mu_);
    if (refresh_sequence_ != sequence) return {stored_.health, true};
    if (stored_.health == reading && !stored_.sidecar_allowed && !stored_.pending) return {std::move(reading), false};
    stored_.health = reading;
    stored_.sidecar_allowed = false;
    stored_.pending.reset();
    // Only the generation moves, so `sequence` stays current after its own store until something
    // else moves it.
    ++generation_;
  }
  publish();
  return {std::move(reading), false};
}

StoredService CoreRunState::stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

std::uint64_t CoreRunState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t CoreRunState::refresh_sequence() const {
  std::lock_guard lock(mu_);
  return refresh_sequence_;
}

void emit_run_state_changed(CoreServices& services, const RuntimeState& state) {
  // Runs before the handle is looked at, so the check starts even without one; the snapshot itself
  // is then dropped, not queued.
  services.start_tun_check();
  if (!notify::Handle::try_app_handle()) return;
  services.set_app_core_mode(std::string(running_mode_name(state.mode)));
  notify::Handle::send_event(notify::FrontendEvent::run_state_changed(platform::shell::ordered_answer(state.to_json())));
}

}  // namespace tolvane::core::manager
