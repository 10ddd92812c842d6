// The application's own core settings in the runtime configuration: the base core configuration's
// entries (ports, controller, TUN keys), the TUN switch with the DNS section it forces, the opening
// of a loopback bind address when LAN access is on, and the runtime configuration's key order.
//
// Every step is a plain function of the mapping and the settings values it is handed; the pipeline
// reads those values from the settings record (absent settings count as off).
#pragma once

#include <string>
#include <string_view>

#include "libs/yaml/value.h"

namespace tolvane::enhance {

// The settings switches the base configuration step consults.
struct BaseConfigSwitches {
  bool socks_enabled = false;                // zelto_socks_enabled
  bool http_enabled = false;                 // zelto_http_enabled
  bool external_controller_enabled = false;  // enable_external_controller
};

// The settings values the chain's settings steps read, with the values that stand in for absent
// settings; the pipeline fills it from the settings record at its edge.
struct ChainSettings {
  bool enable_tun_mode = false;
  bool enable_builtin_enhanced = true;
  bool zelto_socks_enabled = false;
  bool zelto_http_enabled = false;
  bool enable_external_controller = false;
  std::string clash_core = "zelto-mihomo";

  [[nodiscard]] BaseConfigSwitches base_switches() const {
    return {zelto_socks_enabled, zelto_http_enabled, enable_external_controller};
  }
};

inline constexpr std::string_view kFakeIpRange = "198.18.0.1/16";
inline constexpr std::string_view kFakeIpRange6 = "2001:2::0/64";

[[nodiscard]] yaml::Mapping apply_base_config_keys(yaml::Mapping config, yaml::Mapping base,
                                                   BaseConfigSwitches switches);
[[nodiscard]] yaml::Mapping apply_tun_switch(yaml::Mapping config, bool enable_tun_mode);
[[nodiscard]] yaml::Mapping open_bind_address_for_lan(yaml::Mapping config);
[[nodiscard]] yaml::Mapping order_runtime_keys(yaml::Mapping&& config);

// Whether a bind-address text names the loopback host (after trimming and dropping brackets).
[[nodiscard]] bool is_loopback_bind_address(std::string_view text);

}  // namespace tolvane::enhance
