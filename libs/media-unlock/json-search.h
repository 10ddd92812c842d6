// Finding one fact by its member name anywhere in a parsed JSON reply, where the reply's shape is
// not fixed: the object at hand's own member wins; otherwise the member values are searched depth
// first, members in ascending byte order of their names (whatever order the text had) and lists in
// order. A member that holds another type than the one sought does not count, but is searched into.
// Of a key repeated in one object the last value counts, as a key-sorted object would keep it. The
// reader's nesting limit bounds the recursion.
#pragma once

#include <optional>
#include <string_view>

#include "libs/json/value.h"

namespace tolvane::media_unlock {

// The first string under a member named `key`; a view into `doc`, valid while `doc` lives.
[[nodiscard]] std::optional<std::string_view> find_json_string(const json::Value& doc, std::string_view key);
// The first boolean under a member named `key` (a found false is a hit).
[[nodiscard]] std::optional<bool> find_json_bool(const json::Value& doc, std::string_view key);

}  // namespace tolvane::media_unlock
