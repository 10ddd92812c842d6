// The tray image for the current mode: "tun" when TUN is on and can take effect, else "sysproxy"
// when the system proxy is on, else "common"; the user's own file of that kind from the "icons"
// folder when its setting is on, else the built-in icon of the kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/core/manager/run-state.h"

namespace tolvane::core::tray {

enum class IconKind { Common, SysProxy, Tun };

[[nodiscard]] std::string_view icon_kind_name(IconKind kind);  // "common", "sysproxy", "tun"

// The built-in icon of a kind: a Windows icon file of one 64 x 64 image in 32-bit colour, 16,958
// bytes, made when the program is compiled; a grey, green or orange square with a white "T".
[[nodiscard]] std::string_view builtin_tray_icon(IconKind kind = IconKind::Common);

// TUN can take effect: the program is elevated, or the service is ready and no operation runs.
[[nodiscard]] bool tun_capable(const core::manager::RuntimeState& state);

// The kind these settings show; `run_state` is asked only when `enable_tun_mode` is on.
[[nodiscard]] IconKind icon_kind_for(const config::IZelto& settings,
                                     const std::function<core::manager::RuntimeState()>& run_state);

struct TrayIconBytes {
  bool is_custom = false;
  std::string_view builtin;  // the built-in block (no copy)
  std::string owned;         // the user's file
  [[nodiscard]] std::string_view bytes() const { return is_custom ? std::string_view(owned) : builtin; }
};

// Never fails: a missing, unreadable or unfindable user file gives the built-in icon of the kind.
// The disk is read only when the kind's custom-icon setting is on.
[[nodiscard]] runtime::Task<TrayIconBytes> load_icon_for_mode(
    config::IZelto settings, std::function<core::manager::RuntimeState()> run_state);

}  // namespace tolvane::core::tray
