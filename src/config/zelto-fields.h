// The settings fields in declaration order, for the codecs: X(index, member, kind, left_out).
// Private to src/config; keep in step with the struct in zelto.h.
#pragma once

#define TVN_ZELTO_FIELDS(X) \
  X(0, app_log_level, Text, false) \
  X(1, app_log_max_size, U64, false) \
  X(2, app_log_max_count, Size, false) \
  X(3, language, Text, false) \
  X(4, theme_mode, Text, false) \
  X(5, tray_event, Text, false) \
  X(6, env_type, Text, false) \
  X(7, start_page, Text, false) \
  X(8, startup_script, Text, false) \
  X(9, traffic_graph, Bool, false) \
  X(10, enable_memory_usage, Bool, false) \
  X(11, enable_group_icon, Bool, true) \
  X(12, pause_render_traffic_stats_on_blur, Bool, false) \
  X(13, common_tray_icon, Bool, true) \
  X(14, menu_icon, Text, true) \
  X(15, menu_order, TextList, true) \
  X(16, proxy_group_tools_position, Text, true) \
  X(17, notice_position, Text, true) \
  X(18, collapse_navbar, Bool, false) \
  X(19, sysproxy_tray_icon, Bool, false) \
  X(20, tun_tray_icon, Bool, false) \
  X(21, enable_tun_mode, Bool, false) \
  X(22, enable_auto_launch, Bool, false) \
  X(23, enable_silent_start, Bool, false) \
  X(24, enable_system_proxy, Bool, false) \
  X(25, enable_proxy_guard, Bool, false) \
  X(26, enable_bypass_check, Bool, false) \
  X(27, enable_dns_settings, Bool, false) \
  X(28, profile_dns_settings, DnsMap, true) \
  X(29, use_default_bypass, Bool, false) \
  X(30, system_proxy_bypass, Text, false) \
  X(31, proxy_guard_duration, U64, false) \
  X(32, proxy_auto_config, Bool, false) \
  X(33, pac_file_content, Text, false) \
  X(34, proxy_host, Text, false) \
  X(35, theme_setting, Theme, false) \
  X(36, web_ui_list, TextList, false) \
  X(37, clash_core, Text, true) \
  X(38, hotkeys, TextList, true) \
  X(39, enable_global_hotkey, Bool, false) \
  X(40, home_cards, Json, false) \
  X(41, auto_close_connection, Bool, false) \
  X(42, auto_check_update, Bool, false) \
  X(43, default_latency_test, Text, false) \
  X(44, default_latency_timeout, I16, false) \
  X(45, enable_auto_delay_detection, Bool, false) \
  X(46, auto_delay_detection_interval_minutes, U64, false) \
  X(47, enable_builtin_enhanced, Bool, false) \
  X(48, proxy_layout_column, U8, false) \
  X(49, test_list, TestList, false) \
  X(50, auto_log_clean, I32, false) \
  X(51, enable_auto_backup_schedule, Bool, false) \
  X(52, auto_backup_interval_hours, U64, false) \
  X(53, auto_backup_on_change, Bool, false) \
  X(54, zelto_mixed_port, U16, false) \
  X(55, zelto_socks_port, U16, false) \
  X(56, zelto_socks_enabled, Bool, false) \
  X(57, zelto_port, U16, false) \
  X(58, zelto_http_enabled, Bool, false) \
  X(59, webdav_url, Webdav, true) \
  X(60, webdav_username, Webdav, true) \
  X(61, webdav_password, Webdav, true) \
  X(62, tray_proxy_groups_display_mode, Text, true) \
  X(63, tray_inline_outbound_modes, Bool, false) \
  X(64, enable_auto_light_weight_mode, Bool, false) \
  X(65, auto_light_weight_minutes, U64, false) \
  X(66, enable_hover_jump_navigator, Bool, false) \
  X(67, hover_jump_navigator_delay, U64, false) \
  X(68, enable_external_controller, Bool, false)

#include <cstddef>
#include <type_traits>

#include "src/config/zelto.h"

namespace tolvane::config::detail {

template <ZeltoKind K>
using KindTag = std::integral_constant<ZeltoKind, K>;

// Calls f(KindTag<kind>{}, member) for field i of the record (const or not).
template <class Rec, class F>
decltype(auto) visit_field(Rec& z, std::size_t i, F&& f) {
  switch (i) {
#define TVN_ZELTO_CASE(I, M, K, L) \
  case I:                          \
    return f(KindTag<ZeltoKind::K>{}, z.M);
    TVN_ZELTO_FIELDS(TVN_ZELTO_CASE)
#undef TVN_ZELTO_CASE
    default:
      return f(KindTag<ZeltoKind::Bool>{}, z.enable_external_controller);
  }
}

// Whether a field that is left out when it holds nothing is left out: an absent optional, an
// empty map.
bool holds_nothing(const auto& member) {
  if constexpr (requires { member.has_value(); }) {
    return !member.has_value();
  } else {
    return member.empty();
  }
}

}  // namespace tolvane::config::detail
