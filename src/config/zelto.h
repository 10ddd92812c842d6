// The program's own settings, `IZelto`: 69 optional fields kept in "zelto.yaml" and exchanged with
// the front end as JSON.
//
// Every field but `profile_dns_settings` may be absent, and absent is distinct from every value
// (an absent port is not 0). The record has four codecs: YAML in (strict, with paths and positions
// in its errors, under the nesting and alias budgets), YAML out (56 keys always, absent as null; 13
// keys left out when they hold nothing), JSON in (a parsed command payload, by key or by position)
// and compact JSON out. The WebDAV fields pass through the encryption hooks, which encipher only
// inside the encryption scope of the configuration store's file routines.
#pragma once

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/logging/level-filter.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/yaml.h"

namespace tolvane::config {

namespace encrypt {
struct UndecipheredField;
}  // namespace encrypt

using OptText = std::optional<std::string>;

// The theme's colours, font and style sheet; every member optional text, keyed by its name.
struct IZeltoTheme {
  OptText primary_color, secondary_color, primary_text, secondary_text, info_color, error_color,
      warning_color, success_color, font_family, css_injection;
  friend bool operator==(const IZeltoTheme&, const IZeltoTheme&) = default;
};
BOOST_DESCRIBE_STRUCT(IZeltoTheme, (), (primary_color, secondary_color, primary_text, secondary_text, info_color,
                                        error_color, warning_color, success_color, font_family, css_injection))

// One target of the test page.
struct IZeltoTestItem {
  OptText uid, name, icon, url;
  friend bool operator==(const IZeltoTestItem&, const IZeltoTestItem&) = default;
};
BOOST_DESCRIBE_STRUCT(IZeltoTestItem, (), (uid, name, icon, url))

struct ProfileDnsSettings {
  bool enabled = false;  // required when read
  OptText confirmation;

  friend bool operator==(const ProfileDnsSettings&, const ProfileDnsSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(ProfileDnsSettings, (), (enabled, confirmation))

// What each field holds; the codecs switch on it.
enum class ZeltoKind : std::uint8_t {
  Text,      // optional text
  Bool,      // optional boolean
  U64,       // optional u64
  Size,      // optional size (64-bit unsigned; "usize" in errors)
  U16,       // optional u16
  U8,        // optional u8
  I16,       // optional i16
  I32,       // optional i32
  TextList,  // optional list of text
  Theme,     // optional IZeltoTheme
  TestList,  // optional list of IZeltoTestItem
  Json,      // optional free JSON value
  DnsMap,    // map of ProfileDnsSettings, never absent
  Webdav,    // optional text through the encryption hooks
};

struct ZeltoField {
  std::string_view key;
  ZeltoKind kind;
  bool left_out_when_absent;
};

// The settings' members in file order, in three parts because Boost.Describe lists at most 52 members
// of one struct; `IZelto` is the three as its bases, in this order. A member added to a part and not
// to its list below fails to compile (src/config/zelto-fields.h counts them).

// Logs, language, the window's look and the tray.
struct IZeltoInterface {
  OptText app_log_level;
  std::optional<std::uint64_t> app_log_max_size;
  std::optional<std::uint64_t> app_log_max_count;
  OptText language, theme_mode, tray_event, env_type, start_page, startup_script;
  std::optional<bool> traffic_graph, enable_memory_usage, enable_group_icon,
      pause_render_traffic_stats_on_blur, common_tray_icon;
  OptText menu_icon;
  std::optional<std::vector<std::string>> menu_order;
  OptText proxy_group_tools_position, notice_position;
  std::optional<bool> collapse_navbar, sysproxy_tray_icon, tun_tray_icon;
  friend bool operator==(const IZeltoInterface&, const IZeltoInterface&) = default;
};
BOOST_DESCRIBE_STRUCT(IZeltoInterface, (),
                      (app_log_level, app_log_max_size, app_log_max_count, language, theme_mode, tray_event,
                       env_type, start_page, startup_script, traffic_graph, enable_memory_usage,
                       enable_group_icon, pause_render_traffic_stats_on_blur, common_tray_icon, menu_icon,
                       menu_order, proxy_group_tools_position, notice_position, collapse_navbar,
                       sysproxy_tray_icon, tun_tray_icon))

// The TUN mode, start-up, the system proxy and its guard, DNS and the PAC script.
struct IZeltoSystem {
  std::optional<bool> enable_tun_mode, enable_auto_launch, enable_silent_start, enable_system_proxy,
      enable_proxy_guard, enable_bypass_check, enable_dns_settings;
  std::map<std::string, ProfileDnsSettings> profile_dns_settings;  // keys in ascending byte order
  std::optional<bool> use_default_bypass;
  OptText system_proxy_bypass;
  std::optional<std::uint64_t> proxy_guard_duration;
  std::optional<bool> proxy_auto_config;
  OptText pac_file_content, proxy_host;
  friend bool operator==(const IZeltoSystem&, const IZeltoSystem&) = default;
};
BOOST_DESCRIBE_STRUCT(IZeltoSystem, (),
                      (enable_tun_mode, enable_auto_launch, enable_silent_start, enable_system_proxy,
                       enable_proxy_guard, enable_bypass_check, enable_dns_settings, profile_dns_settings,
                       use_default_bypass, system_proxy_bypass, proxy_guard_duration, proxy_auto_config,
                       pac_file_content, proxy_host))

// The theme, the core, hot keys, tests and schedules, the ports, WebDAV and the remaining switches.
struct IZeltoFeatures {
  std::optional<IZeltoTheme> theme_setting;
  std::optional<std::vector<std::string>> web_ui_list;
  OptText clash_core;
  std::optional<std::vector<std::string>> hotkeys;
  std::optional<bool> enable_global_hotkey;
  std::optional<nlohmann::json> home_cards;
  std::optional<bool> auto_close_connection, auto_check_update;
  OptText default_latency_test;
  std::optional<std::int16_t> default_latency_timeout;
  std::optional<bool> enable_auto_delay_detection;
  std::optional<std::uint64_t> auto_delay_detection_interval_minutes;
  std::optional<bool> enable_builtin_enhanced;
  std::optional<std::uint8_t> proxy_layout_column;
  std::optional<std::vector<IZeltoTestItem>> test_list;
  std::optional<std::int32_t> auto_log_clean;
  std::optional<bool> enable_auto_backup_schedule;
  std::optional<std::uint64_t> auto_backup_interval_hours;
  std::optional<bool> auto_backup_on_change;
  std::optional<std::uint16_t> zelto_mixed_port, zelto_socks_port;
  std::optional<bool> zelto_socks_enabled;
  std::optional<std::uint16_t> zelto_port;
  std::optional<bool> zelto_http_enabled;
  OptText webdav_url, webdav_username, webdav_password;
  OptText tray_proxy_groups_display_mode;
  std::optional<bool> tray_inline_outbound_modes, enable_auto_light_weight_mode;
  std::optional<std::uint64_t> auto_light_weight_minutes;
  std::optional<bool> enable_hover_jump_navigator;
  std::optional<std::uint64_t> hover_jump_navigator_delay;
  std::optional<bool> enable_external_controller;
  friend bool operator==(const IZeltoFeatures&, const IZeltoFeatures&) = default;
};
BOOST_DESCRIBE_STRUCT(IZeltoFeatures, (),
                      (theme_setting, web_ui_list, clash_core, hotkeys, enable_global_hotkey, home_cards,
                       auto_close_connection, auto_check_update, default_latency_test, default_latency_timeout,
                       enable_auto_delay_detection, auto_delay_detection_interval_minutes,
                       enable_builtin_enhanced, proxy_layout_column, test_list, auto_log_clean,
                       enable_auto_backup_schedule, auto_backup_interval_hours, auto_backup_on_change,
                       zelto_mixed_port, zelto_socks_port, zelto_socks_enabled, zelto_port, zelto_http_enabled,
                       webdav_url, webdav_username, webdav_password, tray_proxy_groups_display_mode,
                       tray_inline_outbound_modes, enable_auto_light_weight_mode, auto_light_weight_minutes,
                       enable_hover_jump_navigator, hover_jump_navigator_delay, enable_external_controller))

struct IZelto : IZeltoInterface, IZeltoSystem, IZeltoFeatures {
  static constexpr std::size_t kFieldCount = 69;
  // The fields in declaration order: key, kind, whether the key is left out when absent.
  [[nodiscard]] static const std::array<ZeltoField, kFieldCount>& fields();
  // The field a key names (whole text, byte for byte), or nullopt for a key to ignore.
  [[nodiscard]] static std::optional<std::size_t> field_key(std::string_view key);

  // --- settings (Part of the configuration store) ---
  // A new record with the defaults; the language is the system's, matched to a supported locale,
  // else "zh".
  [[nodiscard]] static IZelto make_template();
  // Copies every present field of `patch` over this record (whole values; `profile_dns_settings`
  // of the patch is ignored). A patch cannot make a field absent.
  void patch_config(const IZelto& patch);
  // The application log's level: absent or unknown texts give info.
  [[nodiscard]] logging::LevelFilter log_level_filter() const;
  // Saves to home/"zelto.yaml" with the header "# Clash Zelto Config", inside the encryption scope.
  [[nodiscard]] runtime::Task<Status> save_file() const;

  // --- codecs ---
  // Reads the root node of "zelto.yaml" (`root` nullopt for a text without any document).
  [[nodiscard]] static yaml::ReadResult<IZelto> deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                                 std::optional<std::uint32_t> root);
  // The same, except that inside the encryption scope a WebDAV field whose text cannot be
  // deciphered is read as absent and noted in `undeciphered`, in file order, instead of failing
  // the read: the account is lost, the other settings are not.
  [[nodiscard]] static yaml::ReadResult<IZelto> deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                                 std::optional<std::uint32_t> root,
                                                                 std::vector<encrypt::UndecipheredField>& undeciphered);
  // Parses a whole settings text: budgets, syntax errors and a second document included. The error
  // text is the reader's ("zelto_port: invalid value: integer `70000`, expected u16 at line 3 column 13").
  [[nodiscard]] static Result<IZelto> from_yaml_text(std::string_view text);
  // The YAML text of the mapping (no header), or the enciphering error.
  [[nodiscard]] Result<std::string> serialize_yaml() const;
  // Compact JSON for the front end.
  [[nodiscard]] Result<std::string> serialize_json() const;
  // A patch payload: an object by key, an array by position; anything else "invalid type: …,
  // expected struct IZelto". Errors carry no position.
  [[nodiscard]] static Result<IZelto> deserialize_json(const json::Value& payload);
  [[nodiscard]] static Result<IZelto> visit_map_json(const json::Value& object);
  // The same for a payload the command layer holds as an nlohmann value.
  [[nodiscard]] static Result<IZelto> deserialize_json(const nlohmann::json& payload);

  friend bool operator==(const IZelto&, const IZelto&) = default;
};
BOOST_DESCRIBE_STRUCT(IZelto, (IZeltoInterface, IZeltoSystem, IZeltoFeatures), ())

}  // namespace tolvane::config
