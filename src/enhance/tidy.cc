/*
 * Changes a configuration in two independent passes, each taking the mapping by value and
 * returning it. The first lower-cases the keys and then applies two small patches, but only for a
 * known core with the option on. The second collects the names a group may refer to and then
 * removes references to other names. Values of an unexpected shape are skipped, not reported.
 */
#include "src/enhance/tidy.h"

#include <string>
#include <unordered_set>

#include "libs/logging/log.h"
#include "src/enhance/script.h"
#include "src/utils/core-name.h"

namespace tolvane::enhance {

namespace {

// Looks up the lower-case key only, so the keys must have been lower-cased before. The value is
// compared exactly: "script" becomes "rule", "Script" stays.
void guard_mode(yaml::Mapping& config) {
  yaml::Value* mode = config.get("mode");
  if (!mode) return;
  const std::string* m = mode->untagged().as_string();
  if (m && *m == "script") *mode = yaml::Value("rule");
}

void hysteria_alpn(yaml::Mapping& config) {
  yaml::Value* proxies = config.get("proxies");
  if (!proxies || !proxies->is_sequence()) return;
  for (auto& item : *proxies->as_sequence()) {
    yaml::Mapping* p = item.untagged().as_mapping();
    if (!p) continue;
    const yaml::Value* type = p->get("type");
    const std::string* t = type ? type->untagged().as_string() : nullptr;
    // The match is exact, so hysteria2 is left alone.
    if (!t || *t != "hysteria") continue;
    yaml::Value* alpn = p->get("alpn");
    if (!alpn || !alpn->is_string()) continue;
    yaml::Value::Sequence one;
    // The old value is moved into the list before the slot is overwritten, so alpn: h3 becomes a
    // list with the one item h3. An ALPN that is already a list was skipped above.
    one.push_back(std::move(*alpn));
    *alpn = yaml::Value(std::move(one));
  }
}

}  // namespace

yaml::Mapping apply_builtin_patches(yaml::Mapping config, std::string_view core_name, bool enable_builtin_enhanced) {
  if (!enable_builtin_enhanced) return config;
  // Both early returns come before the keys are lower-cased, since that step also drops keys that
  // are not text and merges those differing only in case.
  if (!utils::is_known_core_name(core_name)) return config;
  config = lowercase_mapping_keys(std::move(config));
  LOG_DEBUG(LogType::Core, "run builtin script {}", "zelto_meta_guard");
  guard_mode(config);
  LOG_DEBUG(LogType::Core, "run builtin script {}", "zelto_hy_alpn");
  hysteria_alpn(config);
  return config;
}

yaml::Mapping prune_group_references(yaml::Mapping config) {
  static constexpr std::string_view kBuiltinPolicies[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "PASS-RULE"};
  std::unordered_set<std::string> providers;
  // Collects all names a member may carry: built-in policies, proxies, groups and providers. It
  // must be complete before the editing below, because a group may refer to one that stands later
  // in the list.
  std::unordered_set<std::string> valid;
  for (auto p : kBuiltinPolicies) valid.emplace(p);
  if (const yaml::Value* proxies = config.get("proxies")) {
    if (const auto* seq = proxies->untagged().as_sequence()) {
      for (const auto& item : *seq) {
        if (const yaml::Mapping* m = item.as_mapping()) {
          if (const yaml::Value* n = m->get("name"))
            if (const std::string* s = n->untagged().as_string()) valid.insert(*s);
        } else if (const std::string* s = item.as_string()) {
          valid.insert(*s);
        }
      }
    }
  }
  if (const yaml::Value* groups = config.get("proxy-groups")) {
    if (const auto* seq = groups->untagged().as_sequence()) {
      for (const auto& item : *seq) {
        if (const yaml::Mapping* m = item.untagged().as_mapping()) {
          if (const yaml::Value* n = m->get("name"))
            if (const std::string* s = n->untagged().as_string()) valid.insert(*s);
        }
      }
    }
  }
  if (const yaml::Value* pp = config.get("proxy-providers")) {
    if (const yaml::Mapping* m = pp->untagged().as_mapping()) {
      for (const auto& e : *m) {
        if (const std::string* s = e.key().untagged().as_string()) {
          providers.insert(*s);
          valid.insert(*s);
        }
      }
    }
  }

  yaml::Value* groups = config.get("proxy-groups");
  if (!groups || !groups->is_sequence()) return config;
  for (auto& item : *groups->as_sequence()) {
    yaml::Mapping* group = item.untagged().as_mapping();
    if (!group) continue;
    bool uses_provider = false;
    if (yaml::Value* use = group->get("use")) {
      if (auto* list = use->as_sequence(); list && !list->empty()) {
        // Entries that are not text go as well, unlike in the member list below, where they are
        // kept.
        std::erase_if(*list, [&](const yaml::Value& v) {
          const std::string* s = v.as_string();
          return !s || !providers.contains(*s);
        });
        uses_provider = !list->empty();
      }
    }
    // A group that still has a provider keeps its members unchecked. With use: [gone] the list
    // becomes empty, the flag stays false and the members are pruned after all.
    if (uses_provider) continue;
    if (yaml::Value* members = group->get("proxies")) {
      if (auto* list = members->as_sequence(); list && !list->empty()) {
        std::erase_if(*list, [&](const yaml::Value& v) {
          const std::string* s = v.as_string();
          return s && !valid.contains(*s);
        });
      }
    }
  }
  return config;
}

}  // namespace tolvane::enhance
