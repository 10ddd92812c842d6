// Which side effects a settings change or a base-configuration change needs: the one place that
// decides it, from the fields or keys present in the patch. The effects themselves are carried out
// by the executor (executor.h), in the fixed order of their numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/yaml/value.h"
#include "src/config/zelto.h"

namespace tolvane::feat::effects {

// The number is the order of execution.
enum class Effect : std::uint8_t {
  RestartCore = 0,        // regenerate the runtime configuration and restart the core
  ReloadCoreConfig = 1,   // regenerate it and hand it to the running core
  AutoLaunch = 2,         // the start-at-login task in line with `enable_auto_launch`
  Language = 3,           // the translation locale
  SystemProxy = 4,        // apply or clear the system proxy and refresh its guard
  Hotkeys = 5,            // re-register the global hotkeys
  TrayMenu = 6,           // rebuild the tray menu
  TrayIcon = 7,           // refresh the tray icon
  TrayTooltip = 8,        // refresh the tray tooltip
  TrayClickBehavior = 9,  // whether a left click on the tray icon opens the menu
  Lightweight = 10,       // automatic lightweight mode on or off
  LogLevel = 11,          // reload the application log level
  LogFiles = 12,          // new log-file size and count limits
};
inline constexpr std::size_t kEffectCount = 13;

// Each effect at most once, iterated in ascending number.
class EffectSet {
 public:
  EffectSet() = default;
  EffectSet(std::initializer_list<Effect> effects) {
    for (auto e : effects) add(e);
  }
  void add(Effect e) { bits_ |= bit(e); }
  [[nodiscard]] bool contains(Effect e) const { return (bits_ & bit(e)) != 0; }
  [[nodiscard]] bool empty() const { return bits_ == 0; }
  [[nodiscard]] std::vector<Effect> in_order() const;
  friend bool operator==(const EffectSet&, const EffectSet&) = default;

 private:
  static std::uint16_t bit(Effect e) { return std::uint16_t(1u << static_cast<unsigned>(e)); }
  std::uint16_t bits_ = 0;
};

// The effects of every field present in a settings patch (present means changed, whatever its value).
[[nodiscard]] EffectSet effects_of_patch(const config::IZelto& patch);
// The effects of a base-configuration patch by key; an unknown key logs one warning and reloads.
[[nodiscard]] EffectSet effects_of_clash_patch(const yaml::Mapping& patch);

}  // namespace tolvane::feat::effects
