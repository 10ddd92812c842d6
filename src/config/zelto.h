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

using OptText = std::optional<std::string>;

struct IZeltoTheme {
  OptText primary_color, secondary_color, primary_text, secondary_text, info_color, error_color,
      warning_color, success_color, font_family, css_injection;

  static constexpr std::array<std::string_view, 10> kKeys = {
      "primary_color", "secondary_color", "primary_text", "secondary_text", "info_color",
      "error_color",   "warning_color",   "success_color", "font_family",   "css_injection"};
  // The field at a key index (0..9).
  [[nodiscard]] OptText& field(std::size_t i);
  [[nodiscard]] const OptText& field(std::size_t i) const;
  friend bool operator==(const IZeltoTheme&, const IZeltoTheme&) = default;
};

struct IZeltoTestItem {
  OptText uid, name, icon, url;

  static constexpr std::array<std::string_view, 4> kKeys = {"uid", "name", "icon", "url"};
  [[nodiscard]] OptText& field(std::size_t i);
  [[nodiscard]] const OptText& field(std::size_t i) const;
  friend bool operator==(const IZeltoTestItem&, const IZeltoTestItem&) = default;
};

struct ProfileDnsSettings {
  bool enabled = false;  // required when read
  OptText confirmation;

  friend bool operator==(const ProfileDnsSettings&, const ProfileDnsSettings&) = default;
};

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

struct IZelto {
  OptText app_log_level;
  std::optional<std::uint64_t> app_log_max_size;
  std::optional<std::uint64_t> app_log_max_count;
  OptText language, theme_mode, tray_event, env_type, start_page, startup_script;
  std::optional<bool> traffic_graph, enable_memory_usage, enable_group_icon,
      pause_render_traffic_stats_on_blur, common_tray_icon;
  OptText menu_icon;
  std::optional<std::vector<std::string>> menu_order;
  OptText proxy_group_tools_position, notice_position;
  std::optional<bool> collapse_navbar, sysproxy_tray_icon, tun_tray_icon, enable_tun_mode,
      enable_auto_launch, enable_silent_start, enable_system_proxy, enable_proxy_guard,
      enable_bypass_check, enable_dns_settings;
  std::map<std::string, ProfileDnsSettings> profile_dns_settings;  // keys in ascending byte order
  std::optional<bool> use_default_bypass;
  OptText system_proxy_bypass;
  std::optional<std::uint64_t> proxy_guard_duration;
  std::optional<bool> proxy_auto_config;
  OptText pac_file_content, proxy_host;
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

// The first language the user prefers, as a BCP 47-like tag ("de-DE"), from the locale variables
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): the system's preferred UI language on this machine.
[[nodiscard]] std::optional<std::string> preferred_language();

}  // namespace tolvane::config
