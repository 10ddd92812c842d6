// The stand-in core's YAML reading: a configuration file as one JSON tree.
//
// The project's YAML layer reads the text (scalar typing, aliases under its budget, duplicate keys
// refused) and "<<" merge keys are applied; the stand-in then works on nlohmann's ordered JSON so
// that its replies keep the configuration's order. Errors read "yaml: " and the layer's text, which
// keeps libyaml's wording ("mapping values are not allowed …") that the client recognises.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace tolvane::peers::core {

using Json = nlohmann::ordered_json;

[[nodiscard]] Result<Json> parse_yaml(std::string_view text);

}  // namespace tolvane::peers::core
