// `ModeServices`: what the proxy-mode features reach outside the configuration store: the core's
// controller client and the tray.
//
// The defaults are the application's own: the client the "mihomo" plugin registered in the shell's
// state, the tray menu through the configuration store's services, and no tray icon until the tray
// exists. The program may override what it has; tests override what they watch.
#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::feat::modes {

class ModeServices {
 public:
  virtual ~ModeServices() = default;
  // The shared controller client the application registered; null before it did.
  [[nodiscard]] virtual std::shared_ptr<core_controller::Mihomo> mihomo();
  // Rebuilds the tray menu (the store's `update_tray_menu`; nothing without a store).
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();
  // Sets the tray icon for the mode these settings select; nothing until there is a tray.
  [[nodiscard]] virtual runtime::Task<Status> update_tray_icon(const config::IZelto& settings);
};

// The services' client, or "the core controller client is not registered".
[[nodiscard]] Result<std::shared_ptr<core_controller::Mihomo>> controller_client(ModeServices& services);

}  // namespace tolvane::feat::modes
