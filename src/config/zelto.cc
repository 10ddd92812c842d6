/*
 * Drives the settings record from one member list, so the key table and the merge of a patch walk
 * the same fields in the same order. A field's place in that list is also the index that field_key
 * returns. A fresh record gets its values from make_template, later changes are laid over it by
 * patch_config, and save_file runs the keep-aside step before it writes the record out.
 */
#include "src/config/zelto.h"

#include "libs/base/ascii.h"
#include "libs/i18n/system-locale.h"
#include "libs/i18n/translate.h"
#include "src/config/encrypt.h"
#include "src/config/keep-aside.h"
#include "src/config/zelto-fields.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"
#include "src/utils/server/routes.h"

namespace tolvane::config {

const std::array<ZeltoField, IZelto::kFieldCount>& IZelto::fields() {
  static constexpr std::array<ZeltoField, kFieldCount> table = [] {
    // The rows are filled during compilation. A member list longer than kFieldCount would index
    // past the array and fail to compile, while a shorter one would leave blank rows at the end.
    std::array<ZeltoField, kFieldCount> rows{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<detail::Members<IZelto>>([&](auto d) {
      using D = decltype(d);
      rows[i++] = {D::name, detail::kind_of<D>(), detail::LeftOutWhenEmpty::contains<D::pointer>};
    });
    return rows;
  }();
  return table;
}

std::optional<std::size_t> IZelto::field_key(std::string_view key) {
  const auto& f = fields();
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i].key.size() == key.size() && f[i].key == key) return i;
  return std::nullopt;
}

IZelto IZelto::make_template() {
  IZelto z;
  z.app_log_max_size = 128;
  z.app_log_max_count = 8;
  z.language = "zh";
  if (auto tag = i18n::system_locale())
    if (auto code = i18n::match_supported_language(*tag)) z.language = std::string(*code);
  z.theme_mode = "system";
  z.env_type = "powershell";
  z.start_page = "/";
  z.traffic_graph = true;
  z.enable_memory_usage = true;
  z.enable_group_icon = true;
  z.pause_render_traffic_stats_on_blur = true;
  z.common_tray_icon = false;
  z.menu_icon = "monochrome";
  z.notice_position = "top-right";
  z.collapse_navbar = false;
  z.sysproxy_tray_icon = false;
  z.tun_tray_icon = false;
  z.enable_auto_launch = false;
  z.enable_silent_start = false;
  z.enable_system_proxy = false;
  z.enable_proxy_guard = false;
  z.enable_bypass_check = true;
  z.enable_dns_settings = false;
  z.use_default_bypass = true;
  z.proxy_guard_duration = 30;
  z.proxy_auto_config = false;
  z.pac_file_content = std::string(utils::server::kDefaultPacScript);
  z.proxy_host = "127.0.0.1";
  z.clash_core = "zelto-mihomo";
  z.enable_global_hotkey = true;
  z.auto_close_connection = true;
  z.auto_check_update = true;
  z.enable_builtin_enhanced = true;
  z.auto_log_clean = 2;
  z.enable_auto_backup_schedule = false;
  z.auto_backup_interval_hours = 24;
  z.auto_backup_on_change = true;
  z.zelto_mixed_port = 7897;
  z.zelto_socks_port = 7898;
  z.zelto_socks_enabled = false;
  z.zelto_port = 7899;
  z.zelto_http_enabled = false;
  z.tray_proxy_groups_display_mode = "default";
  z.tray_inline_outbound_modes = false;
  z.enable_auto_light_weight_mode = false;
  z.auto_light_weight_minutes = 10;
  z.enable_hover_jump_navigator = true;
  z.hover_jump_navigator_delay = 280;
  z.enable_external_controller = false;
  return z;
}

void IZelto::patch_config(const IZelto& patch) {
  boost::mp11::mp_for_each<detail::Members<IZelto>>([&](auto d) {
    using D = decltype(d);
    // The DNS map is not an optional and has no has_value(), so its branch must be discarded at
    // compile time. Lists and nested records are replaced whole: a patch holding an empty
    // menu_order empties the list, while one without it leaves the old list alone.
    if constexpr (detail::kind_of<D>() != ZeltoKind::DnsMap)
      if ((patch.*D::pointer).has_value()) this->*D::pointer = patch.*D::pointer;
  });
}

logging::LevelFilter IZelto::log_level_filter() const {
  if (!app_log_level) return logging::LevelFilter::Info;
  // Matching ignores ASCII case, so "WARN" gives Warn. The text "info" has no test of its own and
  // reaches the last return together with unknown texts.
  const std::string lower = ascii_lower(*app_log_level);
  if (lower == "silent") return logging::LevelFilter::Off;
  if (lower == "error") return logging::LevelFilter::Error;
  if (lower == "warn") return logging::LevelFilter::Warn;
  if (lower == "debug") return logging::LevelFilter::Debug;
  if (lower == "trace") return logging::LevelFilter::Trace;
  return logging::LevelFilter::Info;
}

runtime::Task<Status> IZelto::save_file() const {
  auto path = utils::dirs::app_home_dir();
  if (!path) co_return std::unexpected(std::move(path).error());
  std::filesystem::path file = *path / "zelto.yaml";
  // A failure here ends the save before zelto.yaml is written. The record is read again after this
  // suspension, so it must outlive the task.
  Status kept = co_await keep_aside_before_save(file);
  if (!kept) co_return kept;
  co_return co_await yaml_file::save_yaml(std::move(file), *this, "# Clash Zelto Config");
}

}  // namespace tolvane::config
