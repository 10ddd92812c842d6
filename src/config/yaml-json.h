// The configuration's YAML values as JSON, for the front end and for fingerprints: null, booleans,
// numbers and texts as their JSON counterparts, sequences as arrays, mappings as objects. A key that
// is a number or a boolean becomes its text; a key that is a sequence or a mapping has no JSON form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/yaml/value.h"

namespace tolvane::config {

// Tags are looked through. Fails with "cannot use … as a JSON object key" for a key JSON cannot hold.
[[nodiscard]] Result<nlohmann::json> yaml_to_json(const yaml::Value& value);
[[nodiscard]] Result<nlohmann::json> yaml_to_json(const yaml::Mapping& mapping);

// The same value written straight to compact JSON text, mappings in their stored key order. Two
// keys with the same text (1 and "1") make one member, at the first one's place with the last one's
// value, as in the tree. Text that is not UTF-8 is written as U+FFFD.
[[nodiscard]] Result<std::string> yaml_to_json_text(const yaml::Mapping& mapping);

}  // namespace tolvane::config
