// Small helpers of the core upgrade, the application updater and the start-up update check:
// comparing dotted version texts by their numbers alone, and telling a build-tagged variant of a
// version from the version itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvane::core::manager {

// Leading "v"s dropped, cut at the first "-" or "+", the dot-separated pieces that are decimal
// numbers kept in order ("vv1.x.3" is [1, 3]).
[[nodiscard]] std::vector<std::uint64_t> parse_version_numbers(std::string_view text);
// True when `a` is not newer than `b`; a missing position counts as 0.
[[nodiscard]] bool version_at_most(std::string_view a, std::string_view b);

// True when `running` (leading lower-case "v"s dropped) is a base, "+" and a non-empty build text
// with no "-" in the base, and `other` (its "v"s dropped too) is that base, byte for byte: 2.0.2+7
// is a build of 2.0.2, while 2.0.2-rc+7 (a pre-release) and 2.0.2 itself are not. Pure.
[[nodiscard]] bool is_build_variant_of(std::string_view running, std::string_view other);

}  // namespace tolvane::core::manager
