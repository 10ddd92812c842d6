// The tray menu of one build: its texts, the accelerators shown from the hotkey list, the profile
// items, the proxy-group submenus with their registry entries, and the whole layout of 15 rows.
//
// A build is made from values only (the settings and profile list views, the proxy view, the set of
// groups under test); the shell installs the finished tree at once, so making one item cannot fail
// on its own. Item ids are the contract with the menu-event handler.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core-controller/records/proxy-view.h"
#include "platform/shell/services.h"
#include "src/config/profiles.h"
#include "src/config/zelto.h"

namespace tolvane::core::tray {

// One member item of a group submenu, as the installed menu holds it.
struct TrayNodeItem {
  std::string name;                     // the member's name (the item id's last part)
  std::string label;                    // the text last set on the item
  std::optional<std::string> provider;  // for a provider's node: its provider's name
  std::string item_id;                  // "proxy_" + group + "_" + name
};

// One proxy-group submenu of the installed menu.
struct TrayGroupEntry {
  std::vector<TrayNodeItem> nodes;
  std::string test_item_id;  // "tray_test_latency_" + group
  bool testing = false;      // the test item shows a running test
  bool providers_unavailable = false;
};

using GroupRegistry = std::unordered_map<std::string, TrayGroupEntry>;

// The 24 menu texts in the current language, looked up once per build.
struct TrayTexts {
  std::string dashboard, rule_mode, global_mode, direct_mode, outbound_modes, profiles, proxies, test_latency,
      system_proxy, tun_mode, close_all_connections, lightweight_mode, copy_env, conf_dir, core_dir, logs_dir,
      open_dir, app_log, core_log, restart_clash, restart_app, zelto_version, more, exit;
  [[nodiscard]] static TrayTexts load();
};

// Hotkey function name to key text, from "function,key[,…]" entries: no comma skipped, keypad
// keys (any case of "NUMPAD") skipped, the last entry of a function wins.
[[nodiscard]] std::map<std::string, std::string> hotkey_accelerators(const std::optional<std::vector<std::string>>& hotkeys);

struct TrayProfileItem {
  std::string uid, name;
  bool current = false;
};

// What the refresh gathers for one build.
struct TrayMenuInputs {
  std::string mode = "rule";  // the base configuration's "mode"
  std::vector<TrayProfileItem> profiles;
  bool system_proxy_on = false;
  bool tun_on = false;
  bool tun_switchable = false;
  bool lightweight_active = false;
  bool with_proxy_groups = false;
};

struct TrayMenuBuild {
  std::vector<platform::shell::MenuItem> menu;
  GroupRegistry registry;
};

// Whether groups are shown at all: asked for, and the display mode is not "disable".
[[nodiscard]] bool proxy_groups_wanted(const config::IZelto& settings, bool with_proxy_groups);

// The proxy-group submenu of one group, with its entry put into `registry`; none for a hidden
// group, for every group but "GLOBAL" in mode "global" and for "GLOBAL" in other modes, and for a
// group without members.
[[nodiscard]] std::optional<platform::shell::MenuItem> create_proxy_group_submenu(
    const std::string& mode, const core_controller::ProxyView& view, const core_controller::ProxyViewGroup& group,
    const config::IZelto& settings, const config::IProfiles& profiles, const TrayTexts& texts,
    const std::set<std::string>& testing, GroupRegistry& registry);

// The whole menu for these inputs; `view` is none when groups are not shown or the core did not
// answer in time.
[[nodiscard]] TrayMenuBuild build_tray_menu(const TrayMenuInputs& inputs, const config::IZelto& settings,
                                            const config::IProfiles& profiles,
                                            const std::optional<core_controller::ProxyView>& view,
                                            const std::set<std::string>& testing);

// The texts of a test item: running or idle.
[[nodiscard]] std::string test_item_text(bool testing);

}  // namespace tolvane::core::tray
