// What the program keeps for the proxy-mode features: the services they reach, the TUN check with
// its marker, the tray rebuild with its two flags, and the delay test with its TLS client. One lives
// in the program object; the tray, the hotkeys and the page's commands reach the features through it.
#pragma once

#include <memory>
#include <string>

#include "src/feat/modes/delay-test.h"
#include "src/feat/modes/mode-services.h"
#include "src/feat/modes/proxy-view.h"
#include "src/feat/modes/toggles.h"

namespace tolvane::feat::modes {

class ProxyModes {
 public:
  // `roots_pem`: the roots the delay test trusts (the program's compiled-in set).
  ProxyModes(std::shared_ptr<ModeServices> services, std::string roots_pem)
      : services_(std::move(services)),
        tray_sync_(std::make_shared<TrayProxySync>(services_)),
        delay_probe_(std::move(roots_pem)) {}
  ProxyModes(const ProxyModes&) = delete;
  ProxyModes& operator=(const ProxyModes&) = delete;

  [[nodiscard]] ModeServices& services() { return *services_; }
  [[nodiscard]] TunAutoDisable& tun() { return tun_; }
  [[nodiscard]] TrayProxySync& tray_sync() { return *tray_sync_; }
  [[nodiscard]] DelayProbe& delay_probe() { return delay_probe_; }

 private:
  std::shared_ptr<ModeServices> services_;
  TunAutoDisable tun_;
  std::shared_ptr<TrayProxySync> tray_sync_;
  DelayProbe delay_probe_;
};

}  // namespace tolvane::feat::modes
