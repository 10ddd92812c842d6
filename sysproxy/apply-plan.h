// What an apply writes, decided from the settings alone: the fixed-proxy and PAC records, which of
// the two is written first (the one switched off always goes before the one switched on) and what
// the guard watches afterwards. Pure, so the whole table is tested without touching any setting.
//
// The PAC address always names 127.0.0.1, where the embedded server listens; `proxy_host` sets only
// the fixed proxy's host, since an address on another host would point the system at a PAC script
// that nothing serves there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sysproxy/guard-monitor.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::sysproxy {

// The 21 default entries joined by ";": localhost, 127.*, 192.168.*, 10.*, 172.16.* … 172.31.*, <local>.
[[nodiscard]] const std::string& default_bypass_list();
// Empty user text: the defaults; with the flag on: the defaults, ";" and the text; otherwise the text.
[[nodiscard]] std::string default_windows_bypass(bool use_default, std::string_view user_bypass);

// "http://127.0.0.1:PORT/commands/pac".
[[nodiscard]] std::string pac_url(std::uint16_t server_port);

struct ApplySettings {
  bool enable_system_proxy = false;
  bool proxy_auto_config = false;
  bool enable_proxy_guard = false;
  std::string proxy_host = "127.0.0.1";
  bool use_default_bypass = true;
  std::string system_proxy_bypass;
};

struct ApplyPlan {
  Sysproxy sysproxy;
  Autoproxy autoproxy;
  PairStep first = PairStep::Sysproxy;
  PairStep second = PairStep::Autoproxy;
  GuardType guard;
};

[[nodiscard]] ApplyPlan plan_apply(const ApplySettings& settings, std::uint16_t mixed_port, std::uint16_t server_port);

}  // namespace tolvane::sysproxy
