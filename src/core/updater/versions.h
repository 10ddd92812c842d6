// Which release counts as an update: the program's own version rule, which the updater facility is
// given in place of its default test, and the build-tagged variant test it rests on (the start-up's
// check of a cached package asks it as well). Version texts otherwise compare byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::core::updater {

// Whether `running` is `other` with build metadata added: leading lower-case "v"s of both skipped,
// `running` split at its first "+", a non-empty build part, no hyphen in the base, and the base
// equal to `other` byte for byte.
[[nodiscard]] bool is_build_variant_of(std::string_view running, std::string_view other);

// Offers `announced` when it orders above `running` (semantic-version precedence, then the build
// metadata, none below some), or when `running`, written canonically, is a build-tagged variant of
// it. Texts that are not semantic versions are never offered.
[[nodiscard]] bool offers_update(std::string_view running, std::string_view announced);

// The decimal Windows language identifier the installer receives for a locale code of the
// translation table: "zh" and "zhtw" 2052, "ru" 1049, anything else 1033.
[[nodiscard]] std::string_view installer_language_code(std::string_view locale);

}  // namespace tolvane::core::updater
