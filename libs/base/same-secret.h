// Comparing a secret a caller presents with the one the program holds (a window's bridge secret, a
// served page's token). The comparison takes the same time wherever the two differ, so its time
// tells an attacker nothing about how much of a guess was right; only the length may show.
#pragma once

#include <string_view>

namespace tolvane {

[[nodiscard]] bool same_secret(std::string_view given, std::string_view expected);

}  // namespace tolvane
