// The mixed-port check that runs before the core starts: when another program holds the mixed port,
// a free port is picked, and the runtime configuration is regenerated, checked by the core and
// written with it, to be served for the rest of this run.
//
// "config.yaml" and "zelto.yaml" are never changed here: the move lives in the session override
// (the store's `MixedPortState`, port-override.h), the committed runtime configuration and the
// runtime file. A move, or a failed one, is told to the user by a notice two seconds later (on the
// process clock); the text of a failed move is kept for the whole run, since the core manager
// refuses its start-up start while one is recorded. The check holds the configuration-update lock
// from its first step to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/clash-temp.h"
#include "src/config/port-override.h"
#include "src/config/zelto.h"
#include "src/utils/listener/listener-probe.h"

namespace tolvane::config::port {

using utils::listener::IpAddress;
using utils::listener::ListenerProbeOutcome;

// What the privileged service answered about this owner's core.
struct ServiceCoreStatus {
  std::uint16_t code = 0;
  bool is_active = false;
  std::optional<std::uint32_t> core_pid;
};

// What the check asks of the privileged service, the core's controller and the core's own test.
// The defaults are those of a machine without the service, on which the core's test cannot run.
class MixedPortServices {
 public:
  virtual ~MixedPortServices() = default;

  // The service's health once no service operation is in flight: its debug text ("NotInstalled",
  // "Unavailable(reason)") and whether it is Ready.
  struct Health {
    bool ready = false;
    std::string debug = "NotInstalled";
  };
  [[nodiscard]] virtual runtime::Task<Health> await_service_idle();
  // The owner credentials (the token file made when missing).
  [[nodiscard]] virtual runtime::Task<Status> load_owner_credentials();
  // GET /status for this owner: none when the reply carries no status data.
  [[nodiscard]] virtual runtime::Task<Result<std::optional<ServiceCoreStatus>>> service_status();
  // The mixed port the service's core serves, from its controller (0 for none).
  [[nodiscard]] virtual runtime::Task<Result<std::uint16_t>> service_core_mixed_port();
  // The core's test of a runtime text: none when valid, else the verdict's text (the core's
  // message, "Configuration validation is already running", …); an error when it cannot run.
  [[nodiscard]] virtual runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string text);
};

// Claims the "mixed" listeners of one port: TCP then UDP on every scope address, in scope order.
using MixedProbe = std::function<ListenerProbeOutcome(const std::vector<IpAddress>&, std::uint16_t)>;
[[nodiscard]] ListenerProbeOutcome probe_mixed_listener(const std::vector<IpAddress>& scope, std::uint16_t port);

// The ports of the other listeners and of the controller, which a fallback must not take.
[[nodiscard]] std::unordered_set<std::uint16_t> collect_used_ports(const IClashTemp& base, const IZelto& settings);

// The first port above `replaced` (1025 when it is 1024 or less, or 65535) that probes available,
// wrapping from 65535 to 1025; each port of 1025..65535 visited once, `replaced` and `used` passed
// over unprobed. None when every visit failed.
[[nodiscard]] std::optional<std::uint16_t> scan_fallback_port(const std::vector<IpAddress>& scope,
                                                              const std::unordered_set<std::uint16_t>& used,
                                                              std::uint16_t replaced,
                                                              const MixedProbe& probe = probe_mixed_listener);

// Answers whether the committed runtime configuration now serves a fallback port.
[[nodiscard]] runtime::Task<Result<bool>> ensure_mixed_port(MixedPortServices& services,
                                                            MixedProbe probe = probe_mixed_listener);

// Records the failure's outermost message in `state` (replacing an earlier one), logs it and, two
// seconds later, shows it as the fallback-error notice.
void report_move_failure(MixedPortState& state, const Error& error);
// Sends the pending move's notice ("7897,7900": the first replaced port, the latest new one) two
// seconds later, and clears it; nothing when no move is pending.
void take_fallback_notice(MixedPortState& state);

}  // namespace tolvane::config::port
