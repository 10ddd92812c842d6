/*
 * Builds the proxy view in two passes that must run in this order: first the records, which fill
 * lookup indexes by name, then the groups, whose members are resolved against those indexes. The
 * two configuration readers supply what the core's replies lack: the order of the groups, and the
 * providers each group draws on. The planner takes their results as arguments and falls back to
 * name order for groups the configuration does not place.
 */
#include "src/feat/modes/proxy-view-plan.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvane::feat::modes {

using core_controller::Proxy;
using core_controller::ProxyProvider;
using core_controller::ProxyView;
using core_controller::ProxyViewGroup;
using core_controller::ProxyViewMember;
using core_controller::ProxyViewRecord;
using core_controller::ProxyViewVehicleType;
using core_controller::UnresolvedReason;
using core_controller::VehicleType;

namespace {

// Null stands alike for no configuration, no "proxy-groups" key and a value that is not a
// sequence, so callers need one check.
const yaml::Value::Sequence* group_sequence(const yaml::Mapping* config) {
  if (!config) return nullptr;
  const yaml::Value* groups = config->get("proxy-groups");
  return groups ? groups->untagged().as_sequence() : nullptr;
}

// The text of a mapping's key, looking through tags; nothing for another value.
const std::string* text_of(const yaml::Value* value) {
  return value ? value->untagged().as_string() : nullptr;
}

// A missing key and a value that is not a boolean both count as false.
bool is_true(const yaml::Value* value) {
  if (!value) return false;
  auto b = value->untagged().as_bool();
  return b && *b;
}

// Nothing means the planner skips the provider whole: it gets no entry, no records and no place in
// the indexes.
std::optional<ProxyViewVehicleType> listed_vehicle(const VehicleType& type) {
  if (type.is_other()) return std::nullopt;
  switch (type.kind()) {
    case VehicleType::Kind::Http: return ProxyViewVehicleType::Http;
    case VehicleType::Kind::File: return ProxyViewVehicleType::File;
    case VehicleType::Kind::Inline: return ProxyViewVehicleType::Inline;
    case VehicleType::Kind::Compatible: return std::nullopt;
  }
  return std::nullopt;
}

// The fields a group entry and a record both take from the core's record.
template <class Entry>
void copy_shared_fields(Entry& out, const Proxy& p) {
  out.type = p.type;
  out.alive = p.alive;
  out.hidden = p.hidden;
  out.icon = p.icon;
  out.test_url = p.test_url;
  out.history = p.history;
  out.extra = p.extra;
  out.udp = p.udp;
  out.xudp = p.xudp;
  out.tfo = p.tfo;
  out.mptcp = p.mptcp;
  out.smux = p.smux;
}

// The name is passed in because a core leaf goes by its key in the core's reply. `record_id` is
// the view's own key, while `id` is carried over from the core. No provider name marks a record
// made from the core's own list.
ProxyViewRecord record_of(const Proxy& p, std::string id, std::string_view name,
                          std::optional<std::string> provider_name) {
  ProxyViewRecord r;
  r.record_id = std::move(id);
  r.name = std::string(name);
  copy_shared_fields(r, p);
  r.id = p.id;
  r.source.provider_name = std::move(provider_name);
  r.source.proxy_name = std::string(name);
  return r;
}

// (provider name, record id) pairs of one proxy name, in the order the records were made.
struct ProviderPair {
  std::string_view provider;
  const std::string* record_id;
  const core_controller::ProxyType* type;
};

// Everything here is borrowed: the names from the core's replies or the view's records, the ids
// and types from the records. `view.records` must therefore keep its elements in place while it
// grows, and the indexes must not outlive the planning call.
struct Indexes {
  std::map<std::string_view, const std::string*> core;  // name -> record id
  std::map<std::string_view, std::vector<ProviderPair>> providers;
  std::set<std::string_view> groups;
  bool providers_present = false;
};

// An empty list excludes nothing.
bool excluded(const core_controller::ProxyType& type, const std::vector<std::string>& excluded_types) {
  return std::any_of(excluded_types.begin(), excluded_types.end(),
                     [&](const std::string& name) { return core_controller::type_name_matches(type, name); });
}

// The checks run by precedence: a group, a core leaf, then provider records. `occurrences` and
// `candidates` belong to one group and carry over from member to member, which is how a repeated
// name reaches different records.
ProxyViewMember resolve(std::string_view member, const Indexes& ix, const GroupDeclaration* declaration,
                        std::map<std::string_view, std::size_t>& occurrences,
                        std::map<std::string_view, std::vector<const std::string*>>& candidates) {
  auto pairs = ix.providers.find(member);
  auto [cached, first] = candidates.try_emplace(member);
  // The candidates are gathered at the name's first appearance in the group and reused afterwards.
  // They follow the order of the "use" list, not that of the providers' names.
  if (first && declaration && !declaration->use.empty() && pairs != ix.providers.end()) {
    for (const auto& provider : declaration->use)
      for (const auto& pair : pairs->second)
        if (pair.provider == provider && !excluded(*pair.type, declaration->exclude_types))
          cached->second.push_back(pair.record_id);
  }
  std::size_t& seen = occurrences[member];
  const auto& list = cached->second;
  // With candidates p:0:0 and p:1:3, the first appearance of the name takes p:0:0 and the second
  // p:1:3; the third and later ones go back to p:0:0, not round in turn.
  const std::string* picked = list.empty() ? nullptr : seen < list.size() ? list[seen] : list.front();
  ++seen;

  std::string name(member);
  if (ix.groups.contains(member)) return ProxyViewMember::group(std::move(name));
  if (auto core = ix.core.find(member); core != ix.core.end()) return ProxyViewMember::node(std::move(name), *core->second);
  if (!ix.providers_present) return ProxyViewMember::unresolved(std::move(name), UnresolvedReason::ProviderUnavailable);
  if (picked) return ProxyViewMember::node(std::move(name), *picked);
  if (pairs == ix.providers.end()) return ProxyViewMember::unresolved(std::move(name), UnresolvedReason::Missing);
  // Without a candidate, a name that only one provider record bears is still unambiguous, so it
  // resolves even for a group with no declaration.
  if (pairs->second.size() == 1) return ProxyViewMember::node(std::move(name), *pairs->second.front().record_id);
  return ProxyViewMember::unresolved(std::move(name), UnresolvedReason::Ambiguous);
}

// Requires `g.all` to be set; the planner passes only proxies it sorted out by that test. The two
// maps are local, so the count of repeated names starts anew in each group.
ProxyViewGroup group_entry(std::string_view name, const Proxy& g, const Indexes& ix,
                           const GroupDeclarations& declarations) {
  ProxyViewGroup out;
  out.name = std::string(name);
  copy_shared_fields(out, g);
  out.now = g.now;
  out.fixed = g.fixed;
  auto declared = declarations.find(out.name);
  const GroupDeclaration* declaration = declared == declarations.end() ? nullptr : &declared->second;
  std::map<std::string_view, std::size_t> occurrences;
  std::map<std::string_view, std::vector<const std::string*>> candidates;
  out.members.reserve(g.all->size());
  for (const auto& member : *g.all) out.members.push_back(resolve(member, ix, declaration, occurrences, candidates));
  return out;
}

}  // namespace

std::vector<std::string> proxy_group_name_set(const yaml::Mapping* config) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  const auto* groups = group_sequence(config);
  if (!groups) return names;
  for (const auto& entry : *groups) {
    const std::string* name = text_of(entry.untagged().get("name"));
    if (!name || name->empty() || *name == "GLOBAL" || seen.contains(*name)) continue;
    // The view points into the configuration's string, not into `names`, whose strings move when
    // the vector grows.
    seen.insert(*name);
    names.push_back(*name);
  }
  return names;
}

GroupDeclarations collect_provider_and_group_entries(const yaml::Mapping* config) {
  GroupDeclarations out;
  std::vector<std::string> providers;
  if (config) {
    if (const yaml::Value* listed = config->get("proxy-providers"))
      if (const yaml::Mapping* m = listed->untagged().as_mapping())
        for (const auto& entry : *m)
          if (const std::string* key = entry.key().untagged().as_string()) providers.push_back(*key);
  }
  std::sort(providers.begin(), providers.end());
  const auto* groups = group_sequence(config);
  if (!groups) return out;
  for (const auto& entry : *groups) {
    const yaml::Value& group = entry.untagged();
    if (!group.is_mapping()) continue;
    const std::string* name = text_of(group.get("name"));
    if (!name) continue;
    GroupDeclaration d;
    d.name = *name;
    // With either flag true the group's own "use" list is not read.
    if (is_true(group.get("include-all")) || is_true(group.get("include-all-providers"))) {
      d.use = providers;
    } else if (const yaml::Value* use = group.get("use")) {
      if (const auto* items = use->untagged().as_sequence())
        for (const auto& item : *items)
          if (const std::string* text = item.untagged().as_string()) d.use.push_back(*text);
    }
    if (const std::string* types = text_of(group.get("exclude-type")); types && !types->empty()) {
      std::string_view rest = *types;
      // Empty parts are kept: "a||b" gives "a", "" and "b", and a "|" at the end gives a last
      // empty part. Without a further bar, `substr` takes the whole rest.
      for (;;) {
        auto bar = rest.find('|');
        d.exclude_types.emplace_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    }
    out.insert_or_assign(d.name, std::move(d));
  }
  return out;
}

ProxyView plan_proxy_view_groups(const std::vector<std::string>& configured, const core_controller::Proxies& proxies,
                                 const GroupDeclarations& declarations,
                                 const core_controller::ProxyProviders* providers) {
  ProxyView view;
  Indexes ix;
  ix.providers_present = providers != nullptr;

  std::map<std::string_view, const Proxy*> groups;
  std::map<std::string_view, const Proxy*> leaves;
  for (const auto& [name, proxy] : proxies.proxies) {
    // With a provider list at hand, a proxy that names its provider is left to the provider pass.
    // Without one it stays a core leaf, so group members can still resolve to it.
    if (proxy.all) groups.emplace(name, &proxy);
    else if (!(providers && !proxy.provider_name.empty())) leaves.emplace(name, &proxy);
  }

  std::size_t counter = 0;
  for (const auto& [name, proxy] : leaves) {
    std::string id = fmt::format("c:{}", counter++);
    auto& record = view.records.emplace(id, record_of(*proxy, id, name, std::nullopt)).first->second;
    ix.core.emplace(name, &record.record_id);
  }

  if (providers) {
    std::vector<const std::pair<const std::string, ProxyProvider>*> by_name;
    by_name.reserve(providers->providers.size());
    for (const auto& entry : providers->providers) by_name.push_back(&entry);
    // Sorting makes the positions in the record ids independent of the order in which the
    // container yields its entries.
    std::sort(by_name.begin(), by_name.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : by_name) {
      const auto& [provider_name, provider] = *entry;
      auto vehicle = listed_vehicle(provider.vehicle_type);
      if (!vehicle) continue;
      // Only listed providers are counted, so the number equals the provider's index in
      // `view.providers`: if the first by name is skipped, the second gets p:0.
      const std::size_t position = view.providers.size();
      core_controller::ProxyViewProvider listed;
      listed.name = provider_name;
      listed.vehicle_type = *vehicle;
      listed.updated_at = provider.updated_at;
      listed.subscription_info = provider.subscription_info;
      listed.proxy_record_ids.reserve(provider.proxies.size());
      for (std::size_t k = 0; k < provider.proxies.size(); ++k) {
        const Proxy& p = provider.proxies[k];
        std::string id = fmt::format("p:{}:{}", position, k);
        auto& record = view.records.emplace(id, record_of(p, id, p.name, provider_name)).first->second;
        // The index points at the record's own copy of the id, so moving the local one on the next
        // line does not touch it.
        ix.providers[record.name].push_back({provider_name, &record.record_id, &record.type});
        listed.proxy_record_ids.push_back(std::move(id));
      }
      view.providers.push_back(std::move(listed));
    }
  }

  // All group names are taken before the steps below erase entries from `groups`; otherwise a
  // member naming a group already placed would no longer be found as a group.
  for (const auto& [name, group] : groups) ix.groups.insert(name);
  if (auto global = groups.find("GLOBAL"); global != groups.end()) {
    view.global = group_entry(global->first, *global->second, ix, declarations);
    groups.erase(global);
  }
  std::size_t placed = 0;
  for (const auto& name : configured) {
    auto it = groups.find(name);
    if (it == groups.end()) continue;
    view.groups.push_back(group_entry(it->first, *it->second, ix, declarations));
    // Erasing keeps a name repeated in `configured` from being placed twice, and leaves the loop
    // below just the groups not yet shown.
    groups.erase(it);
    ++placed;
  }
  for (const auto& [name, group] : groups) view.groups.push_back(group_entry(name, *group, ix, declarations));

  // One configured group found in the core's reply is enough for `Runtime`, even if others follow
  // in name order; "GLOBAL" does not count.
  view.order_source = placed == 0 ? core_controller::ProxyViewOrderSource::Fallback
                                  : core_controller::ProxyViewOrderSource::Runtime;
  view.provider_state = providers ? core_controller::ProxyViewProviderState::Ready
                                  : core_controller::ProxyViewProviderState::Unavailable;
  if (auto direct = ix.core.find("DIRECT"); direct != ix.core.end()) view.direct = *direct->second;
  // Core leaves "A", "DIRECT", "REJECT" and "b" have the ids c:0 to c:3 and are listed as c:1,
  // c:2, c:0, c:3.
  for (std::string_view first : {std::string_view("DIRECT"), std::string_view("REJECT")})
    if (auto it = ix.core.find(first); it != ix.core.end()) view.standalone.push_back(*it->second);
  for (const auto& [name, id] : ix.core)
    if (name != "DIRECT" && name != "REJECT") view.standalone.push_back(*id);
  return view;
}

}  // namespace tolvane::feat::modes
