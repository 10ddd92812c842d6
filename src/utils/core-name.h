// The two proxy cores the program may run, and the one check of a `clash_core` setting against them.
//
// A hand-edited or restored "zelto.yaml" can name anything; the name is joined to the folder of the
// program's executable, so a name other than these two ("../x", "/bin/sh") must never reach a spawn.
// White space around the name is forgiven, as the start-up repair forgives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::utils {

inline constexpr std::string_view kDefaultCore = "zelto-mihomo";
inline constexpr std::string_view kAlphaCore = "zelto-mihomo-alpha";

// True for exactly one of the two names, byte for byte.
[[nodiscard]] bool is_known_core_name(std::string_view name);

// The core a setting names: the setting without surrounding white space; "zelto-mihomo" when it is
// unset or blank. Any other name fails with "invalid clash core: " and the setting as given.
[[nodiscard]] Result<std::string> checked_core_name(std::optional<std::string_view> setting);

}  // namespace tolvane::utils
