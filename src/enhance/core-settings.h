// The application's own core settings in the runtime configuration: the base core configuration's
// entries (ports, controller, TUN keys), the TUN switch with the DNS section it forces, the opening
// of a loopback bind address when LAN access is on, and the runtime configuration's key order.
//
// Every step is a plain function of the mapping and the settings values it is handed; the pipeline
// reads those values from the settings record (absent settings count as off).
#pragma once

#include <string_view>

#include "libs/yaml/value.h"

namespace tolvane::enhance {

// The settings switches the base configuration step consults.
struct BaseConfigSwitches {
  bool socks_enabled = false;                // zelto_socks_enabled
  bool http_enabled = false;                 // zelto_http_enabled
  bool external_controller_enabled = false;  // enable_external_controller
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
