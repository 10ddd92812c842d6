/*
 * Steps through proxy groups and mapping keys, giving one answer per next() and no value at the
 * end. Each walker keeps an index that only moves forward, so entries of the wrong shape are
 * passed over once and a finished walker stays finished as long as its source does not grow.
 */
#include "src/enhance/walkers.h"

namespace tolvane::enhance {

namespace {

const std::string* name_of(const yaml::Mapping& group) {
  const yaml::Value* n = group.get("name");
  return n ? n->untagged().as_string() : nullptr;
}

// Only a real boolean true counts; a missing key or other value is false.
bool is_true(const yaml::Mapping& m, std::string_view key) {
  const yaml::Value* v = m.get(key);
  return v && v->untagged().as_bool() == true;
}

}  // namespace

std::optional<std::string> ProxyGroupNames::next(SeenNames& seen) {
  while (i_ < groups_->size()) {
    // The index moves on before any check, so each continue below goes to the next group instead
    // of looping on the same one.
    const yaml::Mapping* group = (*groups_)[i_++].untagged().as_mapping();
    if (!group) continue;
    const std::string* name = name_of(*group);
    if (!name || name->empty() || *name == "GLOBAL") continue;
    // The name is recorded as it is yielded; a failed insert means an earlier group or walk
    // already gave it.
    if (seen.insert(*name).second) return *name;
  }
  return std::nullopt;
}

std::optional<std::string> MappingTextKeys::next() {
  if (!mapping_) return std::nullopt;
  while (i_ < mapping_->size()) {
    if (const std::string* s = mapping_->at(i_++).key().untagged().as_string()) return *s;
  }
  return std::nullopt;
}

std::optional<GroupMembership> GroupMembers::next() {
  while (i_ < groups_->size()) {
    const yaml::Mapping* group = (*groups_)[i_++].untagged().as_mapping();
    if (!group) continue;
    const std::string* name = name_of(*group);
    if (!name) continue;
    GroupMembership out{*name, {}, {}};
    // Either flag gives the group all providers, and its own use list is then not read.
    if (is_true(*group, "include-all") || is_true(*group, "include-all-providers")) {
      out.providers = all_providers_;
    } else if (const yaml::Value* use = group->get("use")) {
      if (const auto* list = use->untagged().as_sequence()) {
        for (const auto& v : *list)
          if (const std::string* s = v.untagged().as_string()) out.providers.push_back(*s);
      }
    }
    if (const yaml::Value* ex = group->get("exclude-type")) {
      const std::string* t = ex->untagged().as_string();
      if (t && !t->empty()) {
        std::string_view rest = *t;
        while (true) {
          auto bar = rest.find('|');
          // Without a further bar, substr takes the whole rest and the loop ends. "a||b" gives
          // "a", "" and "b", so empty parts are kept.
          out.excluded_types.emplace_back(rest.substr(0, bar));
          if (bar == std::string_view::npos) break;
          rest.remove_prefix(bar + 1);
        }
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace tolvane::enhance
