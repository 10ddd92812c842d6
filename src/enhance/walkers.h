// Readers of proxy-group and provider information for the proxy groups view: distinct group names,
// provider names, and per group the providers it draws from and the proxy types it excludes.
//
// They are walkers (one answer per `next()`) over the caller's mapping, so the view can stop early
// and nothing is copied beyond the answers. They only read and never fail.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/yaml/value.h"

namespace tolvane::enhance {

struct GroupMembership {
  std::string name;
  std::vector<std::string> providers;
  std::vector<std::string> excluded_types;
  friend bool operator==(const GroupMembership&, const GroupMembership&) = default;
};

// The seen-name set the view keeps across calls, so that a name is yielded once per view.
using SeenNames = std::unordered_set<std::string>;

class ProxyGroupNames {
 public:
  explicit ProxyGroupNames(const yaml::Value::Sequence& groups) : groups_(&groups) {}
  [[nodiscard]] std::optional<std::string> next(SeenNames& seen);

 private:
  const yaml::Value::Sequence* groups_;
  std::size_t i_ = 0;
};

class MappingTextKeys {
 public:
  explicit MappingTextKeys(const yaml::Mapping* mapping) : mapping_(mapping) {}
  [[nodiscard]] std::optional<std::string> next();

 private:
  const yaml::Mapping* mapping_;
  std::size_t i_ = 0;
};

class GroupMembers {
 public:
  GroupMembers(const yaml::Value::Sequence& groups, std::vector<std::string> all_providers)
      : groups_(&groups), all_providers_(std::move(all_providers)) {}
  [[nodiscard]] std::optional<GroupMembership> next();

 private:
  const yaml::Value::Sequence* groups_;
  std::vector<std::string> all_providers_;
  std::size_t i_ = 0;
};

// The walkers borrow the sequence or mapping; it must outlive them.
[[nodiscard]] inline ProxyGroupNames collect_proxy_group_names(const yaml::Value::Sequence& groups) {
  return ProxyGroupNames(groups);
}
[[nodiscard]] inline MappingTextKeys mapping_text_keys(const yaml::Mapping* mapping) {
  return MappingTextKeys(mapping);
}
[[nodiscard]] inline GroupMembers collect_group_members(const yaml::Value::Sequence& groups,
                                                        std::vector<std::string> all_providers) {
  return GroupMembers(groups, std::move(all_providers));
}

}  // namespace tolvane::enhance
