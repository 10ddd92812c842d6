// The stand-in core's YAML reading: a configuration file as one JSON tree.
//
// The stand-in works on nlohmann's ordered JSON so that its replies keep the configuration's order.
// Plain scalars are typed by the YAML 1.2 core schema (null, booleans, integers, floats), quoted ones
// stay text; aliases are expanded (bounded, so an alias bomb is refused) and "<<" merge keys are
// applied. Errors read as "yaml: line N: problem", the form the client recognises.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace tolvane::peers::core {

using Json = nlohmann::ordered_json;

[[nodiscard]] Result<Json> parse_yaml(std::string_view text);

}  // namespace tolvane::peers::core
