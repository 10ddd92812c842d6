/*
 * Maps an optional setting to one of two fixed core names, or to an error.
 */
#include "src/utils/core-name.h"

#include "libs/base/space.h"

namespace tolvane::utils {

bool is_known_core_name(std::string_view name) { return name == kDefaultCore || name == kAlphaCore; }

Result<std::string> checked_core_name(std::optional<std::string_view> setting) {
  if (!setting) return std::string(kDefaultCore);
  std::string_view name = trim_unicode_space(*setting);
  // Checked after trimming, so a setting of spaces gives the default too.
  if (name.empty()) return std::string(kDefaultCore);
  if (!is_known_core_name(name)) return fail("invalid clash core: " + std::string(*setting));
  return std::string(name);
}

}  // namespace tolvane::utils
