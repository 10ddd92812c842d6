/*
 * Folds a Merge item into the configuration, choosing for each top-level key between a one-level
 * merge, replacement and a recursive merge. Values are moved out of a lower-cased copy, so the
 * caller's item stays intact.
 */
#include "src/enhance/merge.h"

#include "src/enhance/script.h"

namespace tolvane::enhance {

void deep_merge_value(yaml::Value& target, yaml::Value patch) {
  yaml::Mapping* t = target.as_mapping();
  yaml::Mapping* p = patch.as_mapping();
  if (!t || !p) {
    target = std::move(patch);
    return;
  }
  for (auto& e : *p) {
    if (yaml::Value* present = t->get(e.key())) {
      deep_merge_value(*present, std::move(e.value));
    } else {
      t->push_back_unique(e.key(), std::move(e.value));
    }
  }
}

yaml::Mapping apply_merge_item(yaml::Mapping config, const yaml::Mapping& merge) {
  yaml::Mapping lowered = lowercase_mapping_keys(merge);
  for (auto& e : lowered) {
    yaml::Value* present = config.get(e.key());
    if (!present) {
      config.push_back_unique(e.key(), std::move(e.value));
      continue;
    }
    const std::string* key = e.key().untagged().as_string();
    // With dns {a: {x: 1}} and an item's {a: {y: 2}}, a becomes {y: 2}; the deep merge would give
    // {x: 1, y: 2}.
    if (key && *key == "dns" && present->is_mapping() && e.value.is_mapping()) {
      yaml::Mapping* dns = present->as_mapping();
      for (auto& d : *e.value.as_mapping()) dns->insert(d.key(), std::move(d.value));
    } else if (key && *key == "hosts") {
      *present = std::move(e.value);
    } else {
      deep_merge_value(*present, std::move(e.value));
    }
  }
  return config;
}

}  // namespace tolvane::enhance
