// The update check of the install command and the start-up: the endpoint's exchange through the
// updater facility, with the one installer argument the program adds, "/LANG=" and the language
// code of the user's language (the settings' `language`, else the system's first preferred UI
// language, else "zh").
#pragma once

#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/updater/updater-parts.h"

namespace tolvane::core::updater {

// The locale code for the settings' language and the system's: the first that matches a locale of
// the translation table, else "zh".
[[nodiscard]] std::string installer_locale(const std::optional<std::string>& settings_language,
                                           const std::optional<std::string>& system_language);

// No update, the offered release (with "/LANG=CODE" among its installer arguments), or the error.
[[nodiscard]] runtime::Task<Result<std::optional<AvailableUpdate>>> check_for_update(UpdaterParts parts);

// The facility's updater without installer arguments, as the silent cycle builds it.
[[nodiscard]] Result<platform::updater::Updater> plain_updater(const UpdaterParts& parts);

}  // namespace tolvane::core::updater
