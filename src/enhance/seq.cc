/*
 * Rewrites one list field of a configuration and keeps the proxy groups in step with proxy edits.
 * The configuration is moved into each edit and handed back, so an edit sees the result of the one
 * before it. A proxies edit first collects the names it brings, then moves its items into the new
 * list, then rewrites the group members. The groups edit runs after that, so groups it adds keep
 * their member lists as written.
 */
#include "src/enhance/seq.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "libs/base/ascii.h"

namespace tolvane::enhance {

namespace {

using TextSet = std::unordered_set<std::string_view>;

// A text item is compared whole and a mapping by its text `name`; an item of another shape is
// kept. Deleting `x` drops both `x` and `{name: x}`, but not the rule `x,y`.
bool is_deleted(const yaml::Value& item, const TextSet& deleted) {
  if (const std::string* s = item.as_string()) return deleted.contains(*s);
  if (const yaml::Mapping* m = item.as_mapping()) {
    const yaml::Value* name = m->get("name");
    if (name) {
      if (const std::string* n = name->as_string()) return deleted.contains(*n);
    }
  }
  return false;
}

// The names the prepend and append items bring, first occurrence kept.
std::vector<std::string> added_names(const config::SeqMap& seq) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const yaml::Value& item) {
    const std::string* name = nullptr;
    if (const yaml::Mapping* m = item.untagged().as_mapping(); m && item.is_mapping()) {
      if (const yaml::Value* n = m->get("name")) name = n->untagged().as_string();
    } else if (item.is_string()) {
      name = item.as_string();
    }
    // With prepend names a, b and append names b, c the result is a, b, c.
    if (name && seen.insert(*name).second) out.push_back(*name);
  };
  for (const auto& v : seq.prepend) take(v);
  for (const auto& v : seq.append) take(v);
  return out;
}

bool is_select_group(const yaml::Mapping& group) {
  const yaml::Value* type = group.get("type");
  if (!type) return false;
  const std::string* t = type->untagged().as_string();
  return t && (ascii_iequals(*t, "select") || ascii_iequals(*t, "selector"));
}

void adjust_groups(yaml::Mapping& config, const std::vector<std::string>& added, const TextSet& deleted) {
  auto groups = config.remove("proxy-groups");
  if (!groups) return;
  yaml::Value::Sequence* list = groups->as_sequence();
  if (!list) {
    config.insert("proxy-groups", std::move(*groups));
    return;
  }
  bool injected = false;
  for (auto& g : *list) {
    yaml::Mapping* group = g.as_mapping();
    if (!group) continue;
    std::optional<yaml::Value::Sequence> members;
    if (auto proxies = group->remove("proxies")) {
      if (yaml::Value::Sequence* seq = proxies->as_sequence()) {
        if (!deleted.empty()) {
          std::erase_if(*seq, [&](const yaml::Value& m) {
            const std::string* s = m.as_string();
            return s && deleted.contains(*s);
          });
        }
        members = std::move(*seq);
      } else {
        group->insert("proxies", std::move(*proxies));
      }
    }
    // Deleted names are already gone from the members here, so a name that is both deleted and
    // added still ends up in this group.
    if (!injected && !added.empty() && is_select_group(*group)) {
      injected = true;
      yaml::Value::Sequence next;
      next.reserve(added.size() + (members ? members->size() : 0));
      std::unordered_set<std::string> seen;
      for (const auto& n : added) {
        seen.insert(n);
        next.emplace_back(n);
      }
      if (members) {
        for (auto& m : *members) {
          if (const std::string* s = m.as_string()) {
            // Added a, b before members b, c, c gives a, b, c: text members repeated in the old
            // list collapse too, while members that are not text are kept.
            if (!seen.insert(*s).second) continue;
          }
          next.push_back(std::move(m));
        }
      }
      members = std::move(next);
    }
    if (members) group->insert("proxies", yaml::Value(std::move(*members)));
  }
  config.insert("proxy-groups", std::move(*groups));
}

}  // namespace

yaml::Mapping apply_seq_edit(config::SeqMap seq, yaml::Mapping config, std::string_view field) {
  // The set holds views into `seq.delete_`, which therefore must stay unmoved until the groups are
  // adjusted.
  TextSet deleted(seq.delete_.begin(), seq.delete_.end());
  yaml::Value::Sequence out;
  auto old = config.remove(field);
  // Points into `old`. A missing field, or one that is not a list, counts as no items, and the
  // edit then builds a new list in its place.
  yaml::Value::Sequence* existing = old ? old->as_sequence() : nullptr;
  std::vector<std::string> added;
  // Must come before the loops below, which move the items out of `seq`.
  if (field == "proxies") added = added_names(seq);
  if (existing && seq.prepend.empty()) {
    // Nothing goes before the items: the list is edited where it is, not copied item by item into
    // a new one (tens of thousands of rules).
    out = std::move(*existing);
    if (!deleted.empty()) std::erase_if(out, [&](const yaml::Value& v) { return is_deleted(v, deleted); });
    out.reserve(out.size() + seq.append.size());
  } else {
    out.reserve(seq.prepend.size() + (existing ? existing->size() : 0) + seq.append.size());
    for (auto& v : seq.prepend) out.push_back(std::move(v));
    if (existing) {
      for (auto& v : *existing) {
        // Deletes apply to the existing items alone: prepend x, delete b and append b turn a, b, c
        // into x, a, c, b.
        if (!deleted.empty() && is_deleted(v, deleted)) continue;
        out.push_back(std::move(v));
      }
    }
  }
  for (auto& v : seq.append) out.push_back(std::move(v));
  config.insert(yaml::Value(std::string(field)), yaml::Value(std::move(out)));
  if (field == "proxies") adjust_groups(config, added, deleted);
  return config;
}

yaml::Mapping apply_seq_items(yaml::Mapping config, ChainItem rules, ChainItem proxies, ChainItem groups) {
  if (auto* r = std::get_if<ChainRules>(&rules.data)) config = apply_seq_edit(std::move(r->seq), std::move(config), "rules");
  if (auto* p = std::get_if<ChainProxies>(&proxies.data))
    config = apply_seq_edit(std::move(p->seq), std::move(config), "proxies");
  if (auto* g = std::get_if<ChainGroups>(&groups.data))
    config = apply_seq_edit(std::move(g->seq), std::move(config), "proxy-groups");
  return config;
}

}  // namespace tolvane::enhance
