// Splitting text at one separator byte, keeping every piece: "a;;b" gives "a", "", "b", and an
// empty text gives one empty piece. The pieces point into the text.
#pragma once

#include <string_view>
#include <vector>

namespace tolvane::utils::text {

[[nodiscard]] std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace tolvane::utils::text
