/*
 * Searches a parsed document recursively for a member by name and type. At an object it first
 * tries that object's own member, then descends into the values in key order; lists are walked in
 * order. The public functions differ only in the type test they pass in.
 */
#include "libs/media-unlock/json-search.h"

#include <algorithm>
#include <vector>

namespace tolvane::media_unlock {
namespace {

// The members as a key-sorted object holds them: each key once with its last value, by key bytes.
std::vector<const json::Member*> sorted_members(const json::Object& members) {
  std::vector<const json::Member*> out;
  out.reserve(members.size());
  for (const json::Member& m : members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  // Of equal keys the stable sort keeps text order: keep the last one.
  std::vector<const json::Member*> unique;
  // An entry is kept only if the next one has another key: a=1, b=2, a=3 sorts to a=1, a=3, b=2
  // and leaves a=3, b=2.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1]->key != out[i]->key) unique.push_back(out[i]);
  return unique;
}

template <class Hit>
const json::Value* search(const json::Value& v, std::string_view key, Hit is_hit) {
  if (v.is_object()) {
    auto members = sorted_members(v.members());
    auto own = std::lower_bound(members.begin(), members.end(), key,
                                [](const json::Member* m, std::string_view k) { return m->key < k; });
    // The binary search relies on the key order made above. A hit of the wrong type falls through
    // to the loop, which searches inside it.
    if (own != members.end() && (*own)->key == key && is_hit((*own)->value)) return &(*own)->value;
    for (const json::Member* m : members)
      if (const json::Value* found = search(m->value, key, is_hit)) return found;
    return nullptr;
  }
  if (v.is_array()) {
    for (const json::Value& item : v.items())
      if (const json::Value* found = search(item, key, is_hit)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> find_json_string(const json::Value& doc, std::string_view key) {
  const json::Value* found = search(doc, key, [](const json::Value& v) { return v.is_string(); });
  if (!found) return std::nullopt;
  return std::string_view(found->as_string());
}

std::optional<bool> find_json_bool(const json::Value& doc, std::string_view key) {
  const json::Value* found = search(doc, key, [](const json::Value& v) { return v.is_bool(); });
  if (!found) return std::nullopt;
  return found->as_bool();
}

}  // namespace tolvane::media_unlock
