/*
 * Turns the manifest's updater entry into a facility and hands it to the update operations. The
 * plugin's set-up works out the effective setting, builds the facility, registers it with the
 * application and stores it under `mu_`, where `parts()` picks it up. The set-up captures `this`,
 * so the updater must still exist when it runs.
 */
#include "src/main/program-updater.h"

#include <cstdlib>

#include "libs/i18n/system-locale.h"
#include "platform/shell-headless/headless-shell.h"
#include "src/config/zelto.h"
#include "src/core/updater/silent-updater.h"
#include "src/utils/network/download.h"

namespace tolvane::main {

namespace {
// A variable set to an empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

UpdaterSetting updater_setting(nlohmann::json entry, std::string default_ca_file, bool test_switch) {
  UpdaterSetting s{std::move(entry), std::move(default_ca_file)};
  // Whoever sets the environment of a shipped program must not choose whom its updater trusts.
  if (!test_switch) return s;
  auto endpoint = env("TOLVANE_UPDATER_ENDPOINT");
  auto pubkey = env("TOLVANE_UPDATER_PUBKEY");
  if (endpoint || pubkey) {
    // An entry that is null or not an object is replaced, so the keys can be written. A null entry
    // with only an endpoint given becomes an object holding just `endpoints`, and the plugin no
    // longer treats it as missing.
    if (!s.entry.is_object()) s.entry = nlohmann::json::object();
    if (endpoint) s.entry["endpoints"] = nlohmann::json::array({*endpoint});
    if (pubkey) s.entry["pubkey"] = *pubkey;
  }
  if (auto ca = env("TOLVANE_UPDATER_CA_FILE")) s.ca_file = *ca;
  return s;
}

platform::shell::Plugin ProgramUpdater::plugin(nlohmann::json entry, std::string version) {
  return platform::shell::Plugin{
      "updater", [this, entry = std::move(entry), version = std::move(version)](const platform::shell::AppHandle& app) -> Status {
        auto setting = updater_setting(entry, utils::network::NetworkEnvironment().platform_ca_file,
                                       platform::shell::headless::test_switch_requested());
        if (setting.entry.is_null()) return {};  // no entry: "updater is not configured" where asked
        auto facility = core::updater::make_facility(setting.entry, version,
                                                     [&](platform::updater::FacilitySettings& s) { s.ca_file = setting.ca_file; });
        // Must come before the move into `facility_` below, which empties the local pointer.
        app.manage(std::const_pointer_cast<platform::updater::UpdaterFacility>(facility));
        std::lock_guard lock(mu_);
        facility_ = std::move(facility);
        return {};
      }};
}

core::updater::UpdaterParts ProgramUpdater::parts() const {
  core::updater::UpdaterParts p;
  {
    std::lock_guard lock(mu_);
    p.facility = facility_;
  }
  p.system_language = [] { return i18n::system_locale(); };
  return p;
}

// `parts()` is taken once, at this call, so the plugin's set-up has to come first for the silent
// updater to receive a facility.
void ProgramUpdater::start_silent_updater() const { core::updater::start_silent_updater(state_, parts()); }

void ProgramUpdater::switch_off_silent_updates() const { core::updater::switch_off_silent_updates(*state_); }

}  // namespace tolvane::main
