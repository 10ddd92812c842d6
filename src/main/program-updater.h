// `ProgramUpdater`: the program's application updater. It owns the `UpdaterState` and builds the
// shell's "updater" plugin, whose set-up makes the updater facility from the manifest's "updater"
// entry and version with the program's version rule and the download client's trust store, and
// registers it as the application's state (where the page's "plugin:updater|check" finds it).
//
// A run started with the headless test switch (TOLVANE_HEADLESS_TEST_SWITCH=1) and
// TOLVANE_UPDATER_ENDPOINT, TOLVANE_UPDATER_PUBKEY and TOLVANE_UPDATER_CA_FILE in its environment uses
// that endpoint, key (the Base64 of a minisign public key file) and trust store in place of the
// manifest's and the system's: the test setting through which tests run the program against a
// loopback endpoint of their own. Without the switch the three are ignored.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/app.h"
#include "src/core/updater/updater-parts.h"
#include "src/core/updater/updater-state.h"

namespace tolvane::main {

class ProgramUpdater {
 public:
  ProgramUpdater() = default;
  ProgramUpdater(const ProgramUpdater&) = delete;
  ProgramUpdater& operator=(const ProgramUpdater&) = delete;

  // The "updater" plugin over the manifest's entry (null when it has none) and version.
  [[nodiscard]] platform::shell::Plugin plugin(nlohmann::json entry, std::string version);
  // What the updater's operations are handed; no facility before the plugin's set-up.
  [[nodiscard]] core::updater::UpdaterParts parts() const;
  [[nodiscard]] const std::shared_ptr<core::updater::UpdaterState>& state() const { return state_; }
  // The start-up's start of the silent updater: its task on the shared runtime, first cycle 10 s
  // later on the process clock, then a day after each; every cycle reads the settings' own
  // `auto_check_update`.
  void start_silent_updater() const;
  // What a settings change that switches `auto_check_update` off does, under the update lock.
  void switch_off_silent_updates() const;

 private:
  std::shared_ptr<core::updater::UpdaterState> state_ = std::make_shared<core::updater::UpdaterState>();
  mutable std::mutex mu_;
  std::shared_ptr<const platform::updater::UpdaterFacility> facility_;
};

// The manifest's entry and the trust store, with the test setting of the environment applied when
// `test_switch` is on; otherwise as given.
struct UpdaterSetting {
  nlohmann::json entry;
  std::string ca_file;
};
[[nodiscard]] UpdaterSetting updater_setting(nlohmann::json entry, std::string default_ca_file, bool test_switch);

}  // namespace tolvane::main
