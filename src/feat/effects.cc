/*
 * Turns a patch into a set of effects by looking at which fields or keys it carries. Both mapping
 * functions collect into an EffectSet, a bit mask, so an effect asked for by several fields is
 * held once. Settings patches are judged by presence, base-configuration patches by key name.
 * in_order() then reads the mask from bit 0 upward, which gives the executor its order.
 */
#include "src/feat/effects.h"

#include <string>

#include <fmt/format.h>

#include "libs/logging/log.h"

namespace tolvane::feat::effects {
namespace {

using config::IZelto;
using enum Effect;

// The YAML reader's debug form of a key: String("mode"), Number(1), Bool(true), Null, ….
std::string debug_key(const yaml::Value& key) {
  // The tag is stripped first, so a tagged string key prints as String("…") like a plain one.
  const yaml::Value& v = key.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return "Null";
    case yaml::Value::Kind::Bool: return fmt::format("Bool({})", *v.as_bool());
    case yaml::Value::Kind::Number: return fmt::format("Number({})", v.as_number()->text());
    case yaml::Value::Kind::String: return fmt::format("String(\"{}\")", *v.as_string());
    case yaml::Value::Kind::Sequence: return "Sequence";
    case yaml::Value::Kind::Mapping: return "Mapping";
    case yaml::Value::Kind::Tagged: break;
  }
  return "Tagged";
}

}  // namespace

std::vector<Effect> EffectSet::in_order() const {
  std::vector<Effect> out;
  // Bit i stands for the effect numbered i: bits 0 and 6 give RestartCore, then TrayMenu.
  for (unsigned i = 0; i < kEffectCount; ++i)
    if (bits_ & (1u << i)) out.push_back(static_cast<Effect>(i));
  return out;
}

EffectSet effects_of_patch(const IZelto& p) {
  EffectSet set;
  auto when = [&set](bool present, std::initializer_list<Effect> effects) {
    if (present)
      for (auto e : effects) set.add(e);
  };
  when(p.app_log_level.has_value(), {LogLevel});
  when(p.app_log_max_size.has_value() || p.app_log_max_count.has_value(), {LogFiles});
  when(p.language.has_value(), {Language, TrayMenu, TrayTooltip});
  when(p.tray_event.has_value(), {TrayClickBehavior});
  when(p.common_tray_icon || p.sysproxy_tray_icon || p.tun_tray_icon, {TrayIcon});
  when(p.enable_tun_mode.has_value(), {ReloadCoreConfig, TrayMenu, TrayTooltip, TrayIcon});
  when(p.enable_auto_launch.has_value(), {AutoLaunch});
  when(p.enable_system_proxy.has_value(), {SystemProxy, TrayMenu, TrayTooltip, TrayIcon});
  // Optionals tested as conditions count as true when present, so a proxy guard switched to false
  // still asks for SystemProxy.
  when(p.enable_proxy_guard || p.use_default_bypass || p.system_proxy_bypass || p.proxy_guard_duration ||
           p.proxy_auto_config || p.pac_file_content || p.proxy_host,
       {SystemProxy});
  when(p.hotkeys.has_value(), {Hotkeys, TrayMenu});
  when(p.zelto_mixed_port || p.zelto_socks_port || p.zelto_socks_enabled || p.zelto_port || p.zelto_http_enabled ||
           p.enable_external_controller,
       {RestartCore});
  when(p.tray_proxy_groups_display_mode || p.tray_inline_outbound_modes, {TrayMenu});
  when(p.enable_auto_light_weight_mode.has_value(), {Lightweight});
  return set;
}

EffectSet effects_of_clash_patch(const yaml::Mapping& patch) {
  EffectSet set;
  for (const auto& entry : patch) {
    // Null for a key that is not a string, such as 1, which then takes the unknown-key branch.
    const auto* key = entry.key().untagged().as_string();
    if (key && *key == "mode") set.add(ReloadCoreConfig), set.add(TrayMenu), set.add(TrayIcon);
    else if (key && (*key == "secret" || *key == "external-controller")) set.add(RestartCore);
    else if (key && *key == "allow-lan") set.add(ReloadCoreConfig);
    else {
      LOG_WARN(LogType::Config, "Unregistered Clash configuration key {}; reloading configuration",
               debug_key(entry.key()));
      set.add(ReloadCoreConfig);
    }
  }
  // A restart regenerates the configuration itself, so it replaces the whole set: "secret"
  // together with "mode" yields RestartCore alone.
  if (set.contains(RestartCore)) return EffectSet{RestartCore};
  if (patch.contains("allow-lan")) return EffectSet{ReloadCoreConfig};
  // The loop adds nothing for an empty patch, which still means a reload.
  if (patch.empty()) set.add(ReloadCoreConfig);
  return set;
}

}  // namespace tolvane::feat::effects
