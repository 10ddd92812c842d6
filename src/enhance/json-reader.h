// A JSON reader that builds the YAML value model straight from the text, for a script's answer.
//
// The answer is the whole configuration (megabytes), so it is read in one pass with no tree in
// between, over the project's one JSON reader (libs/json/cursor.h). It answers only for text it is
// sure of: on anything else (a syntax error, invalid UTF-8, a lone surrogate escape, a number out of
// range, nesting of 128 levels) it gives nothing, and the caller falls back on the general parser,
// which reads the same text to the same value or reports the error in its own words.
#pragma once

#include <optional>
#include <string_view>

#include "libs/yaml/value.h"

namespace tolvane::enhance {

// One JSON value followed only by white space. Objects become mappings in member order (a repeated
// key keeps its first place and its last value), integers that fit 64 bits stay integers, other
// numbers become floats, texts are plain.
[[nodiscard]] std::optional<yaml::Value> read_json_value(std::string_view text);

}  // namespace tolvane::enhance
