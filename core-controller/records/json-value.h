// The generic JSON value that controller records keep for keys they do not list.
//
// nlohmann's default object keeps its members in ascending byte order of their keys and one value per
// key, which is exactly how such values travel back to the front end. Integers keep their exact value
// (unsigned or signed 64-bit), other numbers are 64-bit floating point.
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tolvane::core_controller {

using JsonValue = nlohmann::json;

// Every key of a record's object that the record does not list, with its value. A hash map: it keeps no
// insertion order, and a key met twice holds the later value.
using OtherFields = std::unordered_map<std::string, JsonValue>;

}  // namespace tolvane::core_controller
