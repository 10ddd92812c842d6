/*
 * Assembles the shared, read-only updater facility from the manifest entry and the running
 * version, with `offers_update` as its version test.
 */
#include "src/core/updater/updater-parts.h"

#include "src/core/updater/versions.h"

namespace tolvane::core::updater {

std::shared_ptr<const platform::updater::UpdaterFacility> make_facility(
    nlohmann::json entry, std::string running_version,
    const std::function<void(platform::updater::FacilitySettings&)>& configure) {
  platform::updater::FacilitySettings settings;
  settings.config = std::move(entry);
  settings.running_version = std::move(running_version);
  settings.version_rule = [](const std::string& running, const std::string& announced) {
    return offers_update(running, announced);
  };
  // Runs last, so it can override each value set above; an empty function is skipped.
  if (configure) configure(settings);
  return std::make_shared<const platform::updater::UpdaterFacility>(std::move(settings));
}

}  // namespace tolvane::core::updater
