// Merge items: a profile's or the global Merge item's mapping merged into the configuration.
//
// Top-level keys of the item are lower-cased first; "dns" merges one level, "hosts" replaces, every
// other present key merges deeply, where only mapping into mapping recurses and anything else (lists
// included) replaces. A null in the item sets null rather than removing the key.
#pragma once

#include "libs/yaml/value.h"

namespace tolvane::enhance {

[[nodiscard]] yaml::Mapping apply_merge_item(yaml::Mapping config, const yaml::Mapping& merge);

// Merges `patch` into `target` in place.
void deep_merge_value(yaml::Value& target, yaml::Value patch);

}  // namespace tolvane::enhance
