// Repairs for the core before it sees the configuration: the built-in patches for two known profile
// incompatibilities (mode "script", a hysteria proxy's single-text ALPN), and the tidy that drops
// group references the core would reject (missing providers, members that name nothing).
#pragma once

#include <string_view>

#include "libs/yaml/value.h"

namespace tolvane::enhance {

[[nodiscard]] yaml::Mapping apply_builtin_patches(yaml::Mapping config, std::string_view core_name,
                                                  bool enable_builtin_enhanced);
[[nodiscard]] yaml::Mapping prune_group_references(yaml::Mapping config);

}  // namespace tolvane::enhance
