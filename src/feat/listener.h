// The proxy-port change: the front end saves the mixed, SOCKS, HTTP, redir and TProxy ports in one
// call, and this is that call's transaction over the base configuration, the settings and the runtime
// configuration.
//
// The new ports are staged, a candidate runtime configuration is generated from the drafts, its
// listeners are probed against each other and the ports in use, the core tests it, the runtime file
// is written, a running core restarts on it, and only then are the three drafts committed. Every
// failure puts the previous configuration back: drafts, files and, when the core ran, the core. A port
// another program holds is an answer (`Conflict`), not an error. The mixed port's session override is
// cleared by a change that succeeds, and the PAC route is inactive while the change runs.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/snapshot.h"
#include "src/core/manager/core-manager.h"
#include "src/feat/executor.h"
#include "src/utils/listener/listener-probe.h"

namespace tolvane::feat::listener {

using utils::listener::ListenerProbeOutcome;
using utils::listener::ListenerTransport;

struct ToggleableProxyPort {
  bool enabled = false;
  std::uint16_t port = 0;
};

// The command's `settings`; all five keys are required. Only mixed, SOCKS and HTTP are applied; redir
// and TProxy are only tested for range.
struct ProxyPortSettings {
  std::uint16_t mixed_port = 0;
  ToggleableProxyPort socks, http, redir, tproxy;

  // {"mixedPort": n, "socks": {"enabled", "port"}, "http": …, "redir": …, "tproxy": …}.
  [[nodiscard]] static Result<ProxyPortSettings> from_json(const nlohmann::json& value);
};

struct ProxyPortChangeOutcome {
  bool saved = true;  // else a conflict on `transport` and `port`
  ListenerTransport transport = ListenerTransport::Tcp;
  std::uint16_t port = 0;

  [[nodiscard]] static ProxyPortChangeOutcome conflict(ListenerTransport t, std::uint16_t p) { return {false, t, p}; }
  // {"status":"saved"} or {"status":"conflict","port":…,"transport":"tcp"|"udp"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const ProxyPortChangeOutcome&, const ProxyPortChangeOutcome&) = default;
};

// What the change asks beyond the effects' services: the core's test of the candidate and the PAC
// route's switch.
class PortChangeServices : public executor::EffectServices {
 public:
  // None when valid, else the verdict's text; an error when the test cannot run.
  [[nodiscard]] virtual runtime::Task<Result<std::optional<std::string>>> validate_runtime_text(std::string text);
  virtual void set_pac_endpoint_active(bool /*active*/) {}
};

[[nodiscard]] runtime::Task<Result<ProxyPortChangeOutcome>> apply_proxy_ports(ProxyPortSettings settings,
                                                                              core::manager::CoreManager& manager,
                                                                              PortChangeServices& services);

// `probe_listeners` as one job on the blocking pool; "proxy port probe task failed" when it cannot
// be joined.
[[nodiscard]] runtime::Task<Result<ListenerProbeOutcome>> probe_ports(yaml::Mapping current, yaml::Mapping candidate,
                                                                      bool check_current);

// Drafts discarded, the files of the snapshot written back and, when a core ran, a core on them.
[[nodiscard]] runtime::Task<Status> restore_previous(config::ConfigSnapshot snapshot, bool core_was_running,
                                                     core::manager::CoreManager& manager,
                                                     executor::EffectServices& services);

}  // namespace tolvane::feat::listener
