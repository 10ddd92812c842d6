/*
 * Walks a YAML sequence by position, yielding copies of its text items. The iterator only points
 * into the value, which must outlive the walk.
 */
#include "core-controller/records/group-yaml.h"

namespace tolvane::core_controller {

GroupYamlStrIter group_yaml_str_iter(const yaml::Value* value) {
  GroupYamlStrIter iter;
  if (value != nullptr) iter.items = value->as_sequence();
  return iter;
}

std::optional<std::string> group_yaml_str_iter_next(GroupYamlStrIter& iter) {
  if (iter.items == nullptr) return std::nullopt;
  while (iter.position < iter.items->size()) {
    // Position moves on before the kind test, so a skipped item is not visited again.
    const yaml::Value& item = (*iter.items)[iter.position++].untagged();
    if (const std::string* text = item.as_string()) return *text;
  }
  return std::nullopt;
}

}  // namespace tolvane::core_controller
