/*
 * Turns the settings and two ports into a plan: both proxy records are built first, and the write
 * order and the guarded record then follow from their enable flags, at most one of which is set.
 */
#include "sysproxy/apply-plan.h"

#include <fmt/format.h>

namespace tolvane::sysproxy {

const std::string& default_bypass_list() {
  static const std::string list = [] {
    std::string out = "localhost;127.*;192.168.*;10.*";
    for (int second = 16; second <= 31; ++second) out += fmt::format(";172.{}.*", second);
    return out + ";<local>";
  }();
  return list;
}

std::string default_windows_bypass(bool use_default, std::string_view user_bypass) {
  // Empty text wins over the flag, so even with use_default off the result is the default list.
  if (user_bypass.empty()) return default_bypass_list();
  if (use_default) return default_bypass_list() + ";" + std::string(user_bypass);
  return std::string(user_bypass);
}

std::string pac_url(std::uint16_t server_port) { return fmt::format("http://127.0.0.1:{}/commands/pac", server_port); }

ApplyPlan plan_apply(const ApplySettings& s, std::uint16_t mixed_port, std::uint16_t server_port) {
  ApplyPlan plan;
  plan.sysproxy = {s.proxy_host, default_windows_bypass(s.use_default_bypass, s.system_proxy_bypass), mixed_port,
                   s.enable_system_proxy && !s.proxy_auto_config};
  plan.autoproxy = {pac_url(server_port), s.enable_system_proxy && s.proxy_auto_config};
  // The plan's initial order, Sysproxy first, already suits PAC mode; a fixed proxy switched on
  // needs the reverse.
  if (plan.sysproxy.enable && !plan.autoproxy.enable) {
    plan.first = PairStep::Autoproxy;
    plan.second = PairStep::Sysproxy;
  }
  if (s.enable_proxy_guard && plan.sysproxy.enable) plan.guard = plan.sysproxy;
  else if (s.enable_proxy_guard && plan.autoproxy.enable) plan.guard = plan.autoproxy;
  return plan;
}

}  // namespace tolvane::sysproxy
