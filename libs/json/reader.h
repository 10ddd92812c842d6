// Reading JSON text into a value tree: the strict reader for files and replies, the lenient one for
// command arguments, and the bridges to and from nlohmann::json.
//
// Both readers build the tree over the one cursor (libs/json/cursor.h) and record every value with its
// position; syntax errors are told in the project's fixed forms ("EOF while parsing a value",
// "trailing characters", "recursion limit exceeded", ...) followed by " at line L column C".
// Lists and objects nested 128 or more levels deep are refused, so outside input cannot exhaust
// the stack. Only space, tab, line feed and carriage return count as white space.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "libs/base/error.h"
#include "libs/json/cursor.h"
#include "libs/json/value.h"

namespace tolvane::json {

// Nesting limit: the outermost list or object is the first level; level 128 is refused.
inline constexpr int kMaxDepth = Cursor::kDepthLimit;

// Parses one JSON value surrounded by optional white space. Objects keep their members in text
// order with repeated keys; every value carries its begin and end position. Errors carry the
// position of the failure.
[[nodiscard]] Result<Value> parse_strict(std::string_view text);

// Parses command arguments: the same grammar and limits, but a repeated key keeps its last value,
// members are held in ascending byte order of their keys, and neither values nor errors carry a
// position ("trailing characters", "EOF while parsing a value", ...).
[[nodiscard]] Result<Value> parse_lenient(std::string_view text);

// A tree without positions from an nlohmann value (whose objects already hold each key once in
// byte order). Binary values become arrays of their bytes.
[[nodiscard]] Value from_nlohmann(const nlohmann::json& j);
// Into nlohmann's default (key-sorted) value; of a repeated key the last value wins.
[[nodiscard]] nlohmann::json to_nlohmann(const Value& v);
// Into nlohmann's order-keeping value: members stay in tree order (first occurrence's place,
// last occurrence's value), for callers that must hand a value on as it was received.
[[nodiscard]] nlohmann::ordered_json to_ordered_nlohmann(const Value& v);

// Turns a tree into its lenient form in place: drops positions, keeps the last value of each
// repeated key and sorts members by key bytes, at every depth.
void make_lenient(Value& v);

}  // namespace tolvane::json
