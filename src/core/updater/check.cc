/*
 * Runs the updater's endpoint check in two forms: one that gives the installer the user's
 * language, and a plain one without arguments. Both return an error when no facility is
 * configured.
 */
#include "src/core/updater/check.h"

#include "libs/i18n/translate.h"
#include "src/config/config.h"
#include "src/core/updater/versions.h"

namespace tolvane::core::updater {

std::string installer_locale(const std::optional<std::string>& settings_language,
                             const std::optional<std::string>& system_language) {
  // Empty and unmatched settings both fall through to the system language; neither ends the
  // search.
  if (settings_language && !settings_language->empty())
    if (auto code = i18n::match_supported_language(*settings_language)) return std::string(*code);
  if (system_language)
    if (auto code = i18n::match_supported_language(*system_language)) return std::string(*code);
  return "zh";
}

Result<platform::updater::Updater> plain_updater(const UpdaterParts& parts) {
  if (!parts.facility) return fail("updater is not configured");
  return parts.facility->builder().build();
}

runtime::Task<Result<std::optional<AvailableUpdate>>> check_for_update(UpdaterParts parts) {
  // Tested before the configuration is awaited, so an unconfigured updater fails without touching
  // the store.
  if (!parts.facility) co_return fail("updater is not configured");
  auto builder = parts.facility->builder();
  auto store = co_await config::Config::global();
  std::optional<std::string> language = store->settings()->latest()->language;
  std::optional<std::string> system = parts.system_language ? parts.system_language() : std::nullopt;
  const std::string locale = installer_locale(language, system);
  // Added before `build()`, and always present, since the locale falls back to "zh" when neither
  // language matches.
  builder.installer_arg("/LANG=" + std::string(installer_language_code(locale)));
  auto updater = builder.build();
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto op = updater->check();
  co_return co_await std::move(op);
}

}  // namespace tolvane::core::updater
