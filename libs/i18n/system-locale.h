// The user's preferred interface language as the system states it, read from the locale variables.
//
// The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that holds a real locale wins: the first entry
// of a LANGUAGE list, its codeset and modifier cut off ("de_DE.UTF-8" is "de-DE"); "C" and "POSIX"
// name no language and are passed over. The settings template, the start-up language and the
// updater's installer language all read it here.
#pragma once

#include <optional>
#include <string>

namespace tolvane::i18n {

// A BCP 47-like tag ("de-DE", "zh-Hant-TW"), or none when no variable names a language.
[[nodiscard]] std::optional<std::string> system_locale();

}  // namespace tolvane::i18n
