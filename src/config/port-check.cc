/*
 * Decides whether the mixed port can be served and, on a proven conflict, moves the run to a free
 * one. ensure_mixed_port drives the steps in order: ownership by the service's core, a probe of
 * the current port, a scan for a fallback, then a rebuild of the runtime configuration under a
 * reservation that is committed or rolled back. The moved port in MixedPortState links the steps:
 * it is set before the rebuild, which reads it, and put back when the rebuild fails. The outcome
 * reaches the user through spawned notices, so callers do not wait for the delay.
 */
#include "src/config/port-check.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "libs/draft/draft.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/notify/notification.h"

namespace tolvane::config::port {
namespace {

using notify::NoticeStatus;
using utils::listener::ListenerTransport;
using utils::listener::ProxyListener;

constexpr auto kNoticeDelay = std::chrono::seconds(2);

// Through the store's services while a store lives (tests record them there), else straight out.
void raise_notice(NoticeStatus status, std::string message) {
  if (auto store = Config::try_global()) store->services().raise_notice(status, std::move(message));
  else notify::notice_message(status, std::move(message));
}

// Takes the message by value, because the coroutine frame must own the text through the sleep,
// after the caller has returned.
runtime::Task<void> notice_later(NoticeStatus status, std::string message) {
  co_await runtime::sleep(kNoticeDelay);
  raise_notice(status, std::move(message));
}

// A port as `collect_used_ports` takes it: a non-negative integer up to 65535, or a digit text with
// one optional '+' that fits 16 bits (leading zeros allowed).
std::optional<std::uint16_t> used_port_value(const yaml::Value* value) {
  if (!value) return std::nullopt;
  const yaml::Value& v = value->untagged();
  if (const auto* n = v.as_number()) {
    // Other kinds of number are dropped here, before the range check.
    if (n->kind() != yaml::Number::Kind::PosInt) return std::nullopt;
    auto u = n->as_u64();
    if (!u || *u > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*u);
  }
  if (const auto* text = v.as_string()) {
    std::string_view digits(*text);
    // Only one sign is removed: "++80" then fails on the second plus, and a lone "+" is left empty
    // and refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t acc = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      acc = acc * 10 + std::uint32_t(c - '0');
      // Checked after each digit, so acc never passes 65535 * 10 + 9 and cannot wrap: "65536" goes
      // from 6553 to 65536 and is refused, while "0080" gives 80.
      if (acc > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(acc);
  }
  return std::nullopt;
}

// Step 5: whether the service's own core holds the port, so that no fallback is wanted.
runtime::Task<bool> owned_by_service_core(MixedPortServices& services, std::uint16_t port) {
  // Each question is asked only when the one before was answered. Up to the status reply a failure
  // counts as false, which hands the decision to the caller's probe; true makes the caller keep
  // the port.
  auto health = co_await services.await_service_idle();
  if (!health.ready) {
    LOG_INFO(LogType::Service, "Service is {}, so no managed core can hold mixed proxy port {}", health.debug, port);
    co_return false;
  }
  if (auto owner = co_await services.load_owner_credentials(); !owner) {
    LOG_WARN(LogType::Service, "Unable to identify current service owner while checking mixed proxy port: {}",
             owner.error().full());
    co_return false;
  }
  auto status = co_await services.service_status();
  if (!status) {
    LOG_WARN(LogType::Service, "Unable to query current service owner while checking mixed proxy port: {}",
             status.error().full());
    co_return false;
  }
  // The query itself worked here; the inner optional is what is empty.
  if (!*status) {
    LOG_WARN(LogType::Service, "Service returned no status while checking mixed proxy port {}", port);
    co_return false;
  }
  const ServiceCoreStatus& s = **status;
  if (s.code == 0 && s.is_active && s.core_pid) {
    auto served = co_await services.service_core_mixed_port();
    if (!served) {
      LOG_WARN(LogType::Service,
               "Current user's service core is active but its mixed proxy port is unavailable: {}; preserving the "
               "selected port until core replacement resolves ownership",
               served.error().full());
      // The core is known to run and only its port is unknown, so the answer leans to true: false
      // could move the port away from a core that still holds it.
      co_return true;
    }
    // A running core on another port does not own this one: serving 7900 when asked about 7897
    // gives false, and the probe follows.
    co_return *served == port;
  }
  LOG_INFO(LogType::Service,
           "Service no longer tracks a core for this owner (code {}, active {}, pid {}); mixed proxy port {} is "
           "unattributed",
           s.code, s.is_active, s.core_pid ? fmt::format("Some({})", *s.core_pid) : std::string("None"), port);
  co_return false;
}

// Step 10 with the runtime layer reserved and the override set: the candidate with the fallback
// port, checked by the core and written.
runtime::Task<Status> build_candidate(MixedPortServices& services) {
  // Must run after the moved port is set, since generation is what puts that port into the
  // configuration; the text read next is then the candidate's.
  if (auto generated = co_await Config::generate(); !generated)
    co_return fail(std::move(generated.error()).context("failed to materialize runtime configuration with fallback port"));
  auto text = co_await Config::runtime_yaml_text();
  if (!text) co_return fail(std::move(text.error()).context("failed to validate runtime configuration with fallback port"));
  auto verdict = co_await services.validate_runtime_text(std::move(*text));
  if (!verdict) co_return fail(std::move(verdict.error()).context("failed to validate runtime configuration with fallback port"));
  // Success carries an optional text, so a present value means rejection and an empty one means
  // valid.
  if (*verdict) co_return fail("runtime configuration with fallback port is invalid: " + **verdict);
  // Comes last, so that a text the core rejects never gets to this write.
  if (auto written = co_await Config::generate_file(); !written)
    co_return fail(std::move(written.error()).context("failed to write Runtime Configuration"));
  co_return Status{};
}

}  // namespace

// The default Health is not ready, so with these defaults owned_by_service_core answers false
// after this one question and does not reach the service queries below.
runtime::Task<MixedPortServices::Health> MixedPortServices::await_service_idle() { co_return Health{}; }
runtime::Task<Status> MixedPortServices::load_owner_credentials() {
  co_return fail("the privileged service is not available");
}
runtime::Task<Result<std::optional<ServiceCoreStatus>>> MixedPortServices::service_status() {
  co_return fail("the privileged service is not available");
}
runtime::Task<Result<std::uint16_t>> MixedPortServices::service_core_mixed_port() {
  co_return fail("the privileged service is not available");
}
runtime::Task<Result<std::optional<std::string>>> MixedPortServices::validate_runtime_text(std::string) {
  // With this default a conflict still ends in failure: build_candidate stops at the test, and
  // ensure_mixed_port puts the old port back.
  co_return fail("the core's configuration test is not available");
}

ListenerProbeOutcome probe_mixed_listener(const std::vector<IpAddress>& scope, std::uint16_t port) {
  // Two entries for each address, so a scope of two addresses claims four listeners for the port.
  std::vector<ProxyListener> listeners;
  for (const auto& address : scope) {
    listeners.push_back({"mixed", port, address, ListenerTransport::Tcp});
    listeners.push_back({"mixed", port, address, ListenerTransport::Udp});
  }
  return utils::listener::read_tcp_listeners(listeners);
}

std::unordered_set<std::uint16_t> collect_used_ports(const IClashTemp& base, const IZelto& settings) {
  std::unordered_set<std::uint16_t> used;
  // "mixed-port" is not among the keys, since the scan passes over the replaced port by itself.
  for (std::string_view key : {"socks-port", "port", "redir-port", "tproxy-port"})
    if (auto p = used_port_value(base.mapping().get(key))) used.insert(*p);
  const std::string controller = IClashTemp::guard_external_controller(base.mapping());
  // Cuts at the last colon, because an IPv6 host has colons of its own: "[::1]:9090" leaves
  // "9090".
  if (auto colon = controller.rfind(':'); colon != std::string::npos)
    if (auto p = parse_port_text(std::string_view(controller).substr(colon + 1))) used.insert(*p);
  // Added beside the base configuration's ports, not in place of them, so both values are kept
  // from the scan when they differ.
  if (settings.zelto_socks_port) used.insert(*settings.zelto_socks_port);
  if (settings.zelto_port) used.insert(*settings.zelto_port);
  return used;
}

std::optional<std::uint16_t> scan_fallback_port(const std::vector<IpAddress>& scope,
                                                const std::unordered_set<std::uint16_t>& used,
                                                std::uint16_t replaced, const MixedProbe& probe) {
  constexpr std::uint32_t kFirst = 1025, kLast = 65535;
  // 65535 needs its own case, as one more would leave the port range; 7897 simply starts at 7898.
  // The 32-bit type keeps the sum from wrapping to 0.
  std::uint32_t candidate = (replaced <= 1024 || replaced == kLast) ? kFirst : std::uint32_t(replaced) + 1;
  // Counts visits instead of comparing ports, because the walk wraps: 65535 - 1025 + 1 = 64511
  // visits cover the range once.
  for (std::uint32_t visit = 0; visit < kLast - kFirst + 1; ++visit) {
    const auto port = static_cast<std::uint16_t>(candidate);
    // Advanced before the checks, so that the continue below cannot stay on the same port.
    candidate = candidate == kLast ? kFirst : candidate + 1;
    if (port == replaced || used.contains(port)) continue;
    if (probe(scope, port).is_available()) return port;
  }
  return std::nullopt;
}

runtime::Task<Result<bool>> ensure_mixed_port(MixedPortServices& services, MixedProbe probe) {
  // Taken before the moved port is read and held to the end, so no other holder can change that
  // port between the read and the commit or rollback.
  auto update_lock = co_await Config::acquire_update_lock();
  auto store = co_await Config::global();
  const auto base = store->base()->latest();
  const auto settings = store->settings()->latest();
  MixedPortState& state = store->mixed_port();
  // A port moved earlier in this run is the one checked, so a second conflict goes on from there:
  // after 7897 moved to 7900, the scan starts at 7901.
  const std::uint16_t override_port = state.moved_port();
  const std::uint16_t port = override_port != 0 ? override_port : IClashTemp::guard_mixed_port(base->mapping());

  auto scope = utils::listener::listener_hosts_from_config(base->mapping());
  if (!scope) co_return fail(std::move(scope.error()).context("failed to derive mixed proxy listener scope"));

  // Asked before the probe, to which the user's own running core would look like a conflict.
  if (co_await owned_by_service_core(services, port)) {
    LOG_INFO(LogType::Setup, "Mixed proxy port {} belongs to the current user's managed core; skipping fallback", port);
    co_return false;
  }

  // Runs as a blocking task, with copies of the probe and scope because the scan needs both again.
  auto probe_op = runtime::spawn_blocking([probe, scope = *scope, port] { return probe(scope, port); });
  auto probed = co_await std::move(probe_op);
  if (!probed) co_return fail(std::move(probed.error()).context("mixed proxy port probe task failed"));
  switch (probed->kind) {
    case ListenerProbeOutcome::Kind::Available: co_return false;
    case ListenerProbeOutcome::Kind::Invalid:
    case ListenerProbeOutcome::Kind::Indeterminate:
      LOG_WARN(LogType::Setup, "Could not establish whether mixed proxy port {} is free ({}); keeping it", port,
               probed->message);
      co_return false;
    case ListenerProbeOutcome::Kind::Conflict: break;
  }

  auto used = collect_used_ports(*base, *settings);
  auto scan_op = runtime::spawn_blocking(
      [probe, scope = *scope, used = std::move(used), port] { return scan_fallback_port(scope, used, port, probe); });
  auto scanned = co_await std::move(scan_op);
  if (!scanned) co_return fail(std::move(scanned.error()).context("mixed proxy fallback scan task failed"));
  // The outer result tells whether the task ran; the inner optional is empty when no port
  // qualified.
  if (!*scanned) co_return fail("no eligible mixed proxy port is available");
  const std::uint16_t moved_to = **scanned;

  auto runtime_layer = store->runtime()->layer();
  // Reserved before the moved port changes, so a refusal here leaves nothing to undo.
  auto reservation = draft::reserve_layers({&runtime_layer});
  if (!reservation) co_return fail(reservation.error().to_error());

  // Keeps the old value for the rollback: 0 on a first move, else the earlier fallback.
  const std::uint16_t previous = state.exchange_moved_port(moved_to);
  auto candidate = co_await build_candidate(services);
  if (!candidate) {
    // The old port is back before the reservation is released, so later generations do not pick up
    // the failed one.
    state.set_moved_port(previous);
    draft::drop_reservation_guard(std::move(*reservation));
    co_return fail(std::move(candidate.error()));
  }

  draft::commit_reservation(std::move(*reservation));
  // Noted only after the commit, so a move that was rolled back is never announced.
  state.note_move(port, moved_to);
  store->services().request_refresh(notify::RefreshKind::ClashConfig);
  LOG_WARN(LogType::Config, "Mixed proxy port {} is externally occupied; serving on {} for this session only", port,
           moved_to);
  co_return true;
}

void report_move_failure(MixedPortState& state, const Error& error) {
  const std::string message = error.message();
  // Recorded at once, not after the delay, so that failure() answers as soon as this returns.
  state.record_failure(message);
  LOG_ERROR(LogType::Config, "Automatic mixed proxy port fallback failed: {}", message);
  runtime::spawn(notice_later(NoticeStatus::MixedPortFallbackError, message));
}

void take_fallback_notice(MixedPortState& state) {
  // Taking the move also clears it, so a second call sends nothing.
  if (auto move = state.take_move_notice())
    runtime::spawn(notice_later(NoticeStatus::MixedPortFallback, fmt::format("{},{}", move->first, move->second)));
}

}  // namespace tolvane::config::port
