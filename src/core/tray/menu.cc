/*
 * The whole tray menu is built afresh from the inputs, the settings, the profiles and an optional
 * proxy view. Items are prepared first, with their texts, check marks and accelerators, and are
 * then moved into the menu in display order. While the proxy group submenus are made, a registry
 * is filled with the item ids, labels and providers of the same groups, so menu and registry come
 * out of one pass and agree with each other.
 */
#include "src/core/tray/menu.h"

#include "libs/base/package-version.h"
#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "src/core/tray/labels.h"

namespace tolvane::core::tray {
namespace {

using platform::shell::MenuItem;
using Kind = MenuItem::Kind;

constexpr std::string_view kVersion = kPackageVersion;

MenuItem plain(std::string id, std::string text) { return MenuItem{Kind::Normal, std::move(id), std::move(text)}; }
MenuItem check(std::string id, std::string text, bool checked, bool enabled = true) {
  MenuItem m{Kind::Check, std::move(id), std::move(text)};
  m.checked = checked;
  m.enabled = enabled;
  return m;
}
MenuItem separator() { return MenuItem{Kind::Separator}; }
MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
  MenuItem m{Kind::Submenu, std::move(id), std::move(text)};
  m.children = std::move(children);
  return m;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// The accelerator of an entry whose hotkey function has a key; a key text the grammar cannot read
// gives none.
void with_accelerator(MenuItem& item, const std::map<std::string, std::string>& keys, std::string_view function) {
  // An item whose function has no key, or whose key does not parse, keeps its accelerator as it
  // was; the entry itself still appears in the menu.
  auto it = keys.find(std::string(function));
  if (it == keys.end()) return;
  if (auto parsed = platform::shell::parse_shortcut(it->second)) item.accelerator = std::move(*parsed);
}

}  // namespace

// The texts are matched to the fields by position. They all have the same type, so two swapped
// lines would still compile and put the wrong caption on an item. Translation happens at each
// call, and `build_tray_menu` calls this for each build.
TrayTexts TrayTexts::load() {
  auto t = [](std::string_view key) { return i18n::translate(key); };
  return TrayTexts{t("tray.dashboard"),  t("tray.ruleMode"),   t("tray.globalMode"),  t("tray.directMode"),
                   t("tray.outboundModes"), t("tray.profiles"), t("tray.proxies"),     t("tray.testLatency"),
                   t("tray.systemProxy"), t("tray.tunMode"),    t("tray.closeAllConnections"),
                   t("tray.lightweightMode"), t("tray.copyEnv"), t("tray.confDir"),    t("tray.coreDir"),
                   t("tray.logsDir"),     t("tray.openDir"),    t("tray.appLog"),      t("tray.coreLog"),
                   t("tray.restartClash"), t("tray.restartApp"), t("tray.zeltoVersion"), t("tray.more"),
                   t("tray.exit")};
}

// Maps each function name to its key text. An entry reads "function,key"; one without a comma is
// skipped.
std::map<std::string, std::string> hotkey_accelerators(const std::optional<std::vector<std::string>>& hotkeys) {
  std::map<std::string, std::string> out;
  if (!hotkeys) return out;
  for (const auto& entry : *hotkeys) {
    const auto comma = entry.find(',');
    if (comma == std::string::npos) continue;
    std::string function = entry.substr(0, comma);
    const auto next = entry.find(',', comma + 1);
    // Anything after a second comma is dropped: in "quit,Ctrl+Q,x" the commas are at 4 and 11, so
    // 11 - 4 - 1 = 6 characters are taken, "Ctrl+Q". Spaces around the parts are kept.
    std::string key = entry.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    // Numeric keypad keys, in any letter case, get no accelerator. The skip comes before the
    // insert, so a key set by an earlier entry for the same function remains.
    if (upper(key).find("NUMPAD") != std::string::npos) continue;
    // When a function is listed twice, the later usable entry wins.
    out.insert_or_assign(std::move(function), std::move(key));
  }
  return out;
}

bool proxy_groups_wanted(const config::IZelto& settings, bool with_proxy_groups) {
  // An unset display mode counts as "default", the same reading `build_tray_menu` uses when it
  // places the groups.
  return with_proxy_groups && settings.tray_proxy_groups_display_mode.value_or("default") != "disable";
}

std::string test_item_text(bool testing) {
  return i18n::translate(testing ? "tray.testingLatency" : "tray.testLatency");
}

// Gives no submenu for a group that is hidden, does not belong to the mode or has no members; the
// registry is then left untouched. Otherwise it returns the submenu and records the group under
// its name.
std::optional<MenuItem> create_proxy_group_submenu(const std::string& mode, const core_controller::ProxyView& view,
                                                   const core_controller::ProxyViewGroup& group,
                                                   const config::IZelto& settings, const config::IProfiles& profiles,
                                                   const TrayTexts& texts, const std::set<std::string>& testing,
                                                   GroupRegistry& registry) {
  if (group.hidden.value_or(false)) return std::nullopt;
  const bool global_mode = mode == "global";
  // In "global" mode only the group named "GLOBAL" passes, and in every other mode, "direct"
  // included, that group is the one left out.
  if (global_mode != (group.name == "GLOBAL")) return std::nullopt;
  if (group.members.empty()) return std::nullopt;
  // Settled once per group, so the delays of all its members are read for the same URL.
  const std::string url = latency_test_url(group, settings, profiles);
  TrayGroupEntry entry;
  entry.nodes.reserve(group.members.size());
  std::vector<MenuItem> children;
  children.reserve(group.members.size() + 2);
  const bool under_test = testing.contains(group.name);
  // The registry entry keeps the id that the menu item gets, so the item can be found again from
  // the group's name.
  entry.test_item_id = "tray_test_latency_" + group.name;
  MenuItem test = plain(entry.test_item_id, under_test ? test_item_text(true) : texts.test_latency);
  // While the group is being tested the item shows the other text and is disabled, so it cannot be
  // chosen again until a menu is built without the group in `testing`.
  test.enabled = !under_test;
  children.push_back(std::move(test));
  children.push_back(separator());
  for (const auto& member : group.members) {
    // For group "Auto" and member "HK" the id is "proxy_Auto_HK". The label is stored along with
    // it, so the registry holds the text the menu was given.
    TrayNodeItem node{member.name, format_node_label(view, member, url, settings), member_provider(view, member),
                      "proxy_" + group.name + "_" + member.name};
    // Copies the id and label, and so has to come before `node` is moved into the entry. A group
    // without a selection has no checked member.
    children.push_back(check(node.item_id, node.label, group.now && *group.now == member.name));
    entry.nodes.push_back(std::move(node));
  }
  entry.testing = under_test;
  entry.providers_unavailable = view.provider_state == core_controller::ProxyViewProviderState::Unavailable;
  // A second group with the same name replaces the first one's entry.
  registry.insert_or_assign(group.name, std::move(entry));
  return submenu("proxy_group_" + group.name, group.name, std::move(children));
}

TrayMenuBuild build_tray_menu(const TrayMenuInputs& in, const config::IZelto& settings, const config::IProfiles& profiles,
                              const std::optional<core_controller::ProxyView>& view, const std::set<std::string>& testing) {
  TrayMenuBuild out;
  const TrayTexts texts = TrayTexts::load();
  const auto keys = hotkey_accelerators(settings.hotkeys);
  const bool groups = proxy_groups_wanted(settings, in.with_proxy_groups);
  const std::string display = settings.tray_proxy_groups_display_mode.value_or("default");
  const bool inline_modes = settings.tray_inline_outbound_modes.value_or(false);

  MenuItem dashboard = plain("tray_dashboard", texts.dashboard);
  with_accelerator(dashboard, keys, "open_or_close_dashboard");
  std::vector<MenuItem> modes;
  // The first element spells out the tuple type for the rest. The texts go in as pointers, which
  // avoids copying the strings into the list.
  for (auto [id, text, name, function] : {std::tuple{"tray_rule_mode", &texts.rule_mode, "rule", "clash_mode_rule"},
                                          {"tray_global_mode", &texts.global_mode, "global", "clash_mode_global"},
                                          {"tray_direct_mode", &texts.direct_mode, "direct", "clash_mode_direct"}}) {
    // At most one of the three is checked; a mode with another name leaves them all unchecked.
    MenuItem item = check(id, *text, in.mode == name);
    with_accelerator(item, keys, function);
    modes.push_back(std::move(item));
  }
  std::vector<MenuItem> profile_items;
  for (const auto& p : in.profiles) profile_items.push_back(check("profiles_" + p.uid, p.name, p.current));

  std::vector<MenuItem> group_menus;
  // Without a view, or with groups not wanted, both the group menus and the registry stay empty.
  if (groups && view) {
    for (const auto& g : view->groups)
      if (auto m = create_proxy_group_submenu(in.mode, *view, g, settings, profiles, texts, testing, out.registry))
        group_menus.push_back(std::move(*m));
    // The global group is held apart from `groups` and needs its own call; the mode test inside
    // decides whether it yields a submenu.
    if (view->global)
      if (auto m = create_proxy_group_submenu(in.mode, *view, *view->global, settings, profiles, texts, testing, out.registry))
        group_menus.push_back(std::move(*m));
  }

  MenuItem system_proxy = check("tray_system_proxy", texts.system_proxy, in.system_proxy_on);
  with_accelerator(system_proxy, keys, "toggle_system_proxy");
  // The check mark and the enabled state are separate inputs, so TUN can show as on while the item
  // cannot be switched.
  MenuItem tun = check("tray_tun_mode", texts.tun_mode, in.tun_on, in.tun_switchable);
  with_accelerator(tun, keys, "toggle_tun_mode");
  MenuItem lightweight = check("tray_lightweight_mode", texts.lightweight_mode, in.lightweight_active);
  with_accelerator(lightweight, keys, "entry_lightweight_mode");
  MenuItem exit = plain("tray_exit", texts.exit);
  with_accelerator(exit, keys, "quit");

  // From here on the order of the calls is the order on screen. The prepared items are moved from,
  // so none of them can be used a second time.
  auto& menu = out.menu;
  menu.push_back(std::move(dashboard));
  menu.push_back(separator());
  if (inline_modes) {
    for (auto& m : modes) menu.push_back(std::move(m));
  } else {
    // The literals become a temporary string that lives as long as this reference. A mode other
    // than "global" or "direct" is titled as rule. The title thus tells the mode without the
    // submenu being opened.
    const std::string& shown = in.mode == "global" ? "tray.global" : (in.mode == "direct" ? "tray.direct" : "tray.rule");
    menu.push_back(submenu("tray_outbound_modes", texts.outbound_modes + " (" + i18n::translate(shown) + ")", std::move(modes)));
  }
  menu.push_back(separator());
  menu.push_back(submenu("tray_profiles", texts.profiles, std::move(profile_items)));
  if (groups && display == "default") {
    // With no group to show, the submenu is left out altogether, whereas the profiles submenu
    // above is added even when it is empty.
    if (!group_menus.empty()) menu.push_back(submenu("tray_proxies", texts.proxies, std::move(group_menus)));
  } else if (groups && display == "inline") {
    // In "inline" display each group's submenu sits at the top level, directly below the profiles.
    for (auto& m : group_menus) menu.push_back(std::move(m));
  }
  menu.push_back(separator());
  menu.push_back(std::move(system_proxy));
  menu.push_back(std::move(tun));
  menu.push_back(separator());
  menu.push_back(std::move(lightweight));
  menu.push_back(submenu("tray_open_dir", texts.open_dir,
                         {plain("tray_conf_dir", texts.conf_dir), plain("tray_core_dir", texts.core_dir),
                          plain("tray_logs_dir", texts.logs_dir), plain("tray_app_log", texts.app_log),
                          plain("tray_core_log", texts.core_log)}));
  // The last entry carries the package version in its text, after the translated caption and a
  // space.
  menu.push_back(submenu("tray_more", texts.more,
                         {plain("tray_copy_env", texts.copy_env),
                          plain("tray_close_all_connections", texts.close_all_connections),
                          plain("tray_restart_clash", texts.restart_clash), plain("tray_restart_app", texts.restart_app),
                          plain("tray_zelto_version", texts.zelto_version + " " + std::string(kVersion))}));
  menu.push_back(separator());
  menu.push_back(std::move(exit));
  return out;
}

}  // namespace tolvane::core::tray
