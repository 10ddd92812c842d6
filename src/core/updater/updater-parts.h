// What the application updater reaches outside itself, handed to each of its operations: the shell's
// updater facility (the manifest's "updater" entry, the version rule and the installer launch), the
// system's preferred UI language, the download-source prefixes and the front-end notice. The program
// builds one from its parts; a test builds its own against a loopback endpoint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/updater/updater.h"
#include "src/core/updater/sources.h"

namespace tolvane::core::updater {

using platform::updater::AvailableUpdate;

struct UpdaterParts {
  // None: the manifest has no "updater" entry ("updater is not configured").
  std::shared_ptr<const platform::updater::UpdaterFacility> facility;
  // The first of the system's preferred UI languages as a tag ("ru-RU"), or none.
  std::function<std::optional<std::string>()> system_language;
  DownloadSourcePrefixes prefixes;
  // Sends the front end a notice with status "info"; empty: `notice_message`.
  std::function<void(std::string)> notice_info;
};

// The facility's settings for this program: the manifest's entry, its version, the program's
// version rule; `configure` adjusts them (the trust store, a test's endpoint and key).
[[nodiscard]] std::shared_ptr<const platform::updater::UpdaterFacility> make_facility(
    nlohmann::json entry, std::string running_version,
    const std::function<void(platform::updater::FacilitySettings&)>& configure = {});

}  // namespace tolvane::core::updater
