// Reading the text items of a proxy group's YAML list (its "use" list) for the proxy view.
//
// Profiles are written by people: an item may carry a local tag ("!provider sub") or be something other
// than text by mistake. The walk looks through tags to the value and yields only text items, skipping
// the rest instead of failing, so one odd entry does not hide a whole group.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "libs/yaml/value.h"

namespace tolvane::core_controller {

struct GroupYamlStrIter {
  const yaml::Value::Sequence* items = nullptr;  // no sequence: nothing to yield
  std::size_t position = 0;
};

// Starts a walk over `value` when it is a sequence; an absent value or any other kind yields nothing.
[[nodiscard]] GroupYamlStrIter group_yaml_str_iter(const yaml::Value* value);
// The next text item (an owned copy), or nothing when the items ran out.
[[nodiscard]] std::optional<std::string> group_yaml_str_iter_next(GroupYamlStrIter& iter);

}  // namespace tolvane::core_controller
