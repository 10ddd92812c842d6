// Looking the back end's texts up in the user's language.
//
// The current locale is one process-wide code ("en" until `set_locale`), read by `translate` on any
// thread without waiting. A key missing in the current locale falls back to "zh"; a key no locale has
// comes back as itself. Placeholders ("{mode}", "{version}") are left for the caller to fill.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::i18n {

inline constexpr std::string_view kFallbackLocale = "zh";

// A system or settings language tag ("zh-Hant-TW", "pt_BR", "ja") to a locale code, or none.
[[nodiscard]] std::optional<std::string_view> match_supported_language(std::string_view tag);
// Makes the matched code current; an unsupported tag selects "zh".
void set_locale(std::string_view tag);
[[nodiscard]] std::string_view current_locale();
[[nodiscard]] std::string translate(std::string_view key);

}  // namespace tolvane::i18n
