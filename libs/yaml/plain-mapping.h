// The top-level keys of a big document read in one pass over libyaml's events, without holding
// the document: a 50 MiB subscription checked through `parse` costs more than ten times its size in
// events and values, only to learn that it is one mapping with a "proxies" key.
//
// The pass answers only where it is sure that `parse` would read the text without an error: one
// document, a mapping at its root, no tags, anchors or aliases, keys that are plain or quoted texts
// (never null, a bool or a number) and differ within their mapping, nesting far below the readers'
// limit. Anything else (a syntax error included) it leaves undecided, and the caller reads the text
// with `parse`, which says exactly what is wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::yaml {

// The root mapping's keys in order, or nothing when the pass cannot decide.
[[nodiscard]] std::optional<std::vector<std::string>> plain_mapping_keys(std::string_view text);

}  // namespace tolvane::yaml
