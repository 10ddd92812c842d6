/*
 * Turns a profile's remembered group and node pairs into a plan by comparing them with one or two
 * snapshots of the core's groups. Each record either survives, possibly with another node, or is
 * left out, and the count of repairs grows along the way. The small lookups at the top answer what
 * a snapshot knows of a group, and the plan builder and the confirmation check both rest on them.
 * Nothing here talks to the core or keeps state between calls.
 */
#include "src/feat/selection/selected-nodes-plan.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace tolvane::feat::selection {

namespace {

using core_controller::Proxies;
using core_controller::Proxy;
using core_controller::ProxyType;

// The pointer refers into the snapshot's own map, so it is good only while that snapshot lives
// unchanged.
const Proxy* group_in(const Proxies& snapshot, const std::string& name) {
  auto it = snapshot.proxies.find(name);
  return it == snapshot.proxies.end() ? nullptr : &it->second;
}

// An absent member list and an empty one count the same.
bool has_members(const Proxy& group) { return group.all && !group.all->empty(); }

bool is_member(const Proxy& group, const std::string& node) {
  return group.all && std::find(group.all->begin(), group.all->end(), node) != group.all->end();
}

// The group's current member when the core reports one that is among its members.
std::optional<std::string> current_member(const Proxy& group) {
  if (group.now && is_member(group, *group.now)) return group.now;
  return std::nullopt;
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

bool is_selectable(const ProxyType& type) {
  using Kind = ProxyType::Kind;
  return type == Kind::Selector || type == Kind::Fallback || type == Kind::URLTest || type == Kind::LoadBalance;
}

SelectedNodesPlan build_selected_nodes_plan(const std::vector<config::PrfSelected>& records, const Proxies* previous,
                                            const Proxies& current) {
  SelectedNodesPlan plan;
  // Of several records of one group only the last counts; records without a group never do.
  std::unordered_map<std::string_view, std::size_t> last;
  // The keys are views into the records' own strings, so the list must stay unchanged while the
  // map is used. For G=a, H=x, G=b the map holds G at 2 and H at 1, so record 0 is counted as
  // repaired and the output order is H, G.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].name) last[*records[i].name] = i;

  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (!record.name || last[*record.name] != i) {
      ++plan.repaired_count;
      continue;
    }
    if (!record.now) {
      ++plan.repaired_count;
      continue;
    }
    const std::string& group_name = *record.name;
    const std::string& node = *record.now;
    auto keep = [&](std::string now) { plan.selected.push_back({group_name, std::move(now)}); };
    auto drop = [&] { ++plan.repaired_count; };

    const Proxy* group = group_in(current, group_name);
    if (!group) {
      // Missing now: dropped only when an earlier snapshot says the core had loaded its groups
      // without this one.
      if (!previous || (!previous->proxies.empty() && group_in(*previous, group_name))) keep(node);
      else drop();
      continue;
    }
    // Without a member list the node cannot be judged, so the record stays and no selection is
    // requested.
    if (!has_members(*group)) {
      keep(node);
      continue;
    }
    if (is_selectable(group->type)) {
      if (is_member(*group, node)) {
        keep(node);
        // A group that reports no current node also differs from the record, so it gets a request;
        // one already on the node gets none.
        if (group->now != record.now) plan.activations.emplace_back(group_name, node);
        continue;
      }
      // The node is given up only when the earlier snapshot listed members for this group and the
      // node was not among them either.
      const Proxy* before = previous ? group_in(*previous, group_name) : nullptr;
      if (!before || !has_members(*before) || is_member(*before, node)) {
        keep(node);  // the node may still be on its way into the group
        continue;
      }
      // Counted once, whether the record is rewritten or left out. With members a, b in both
      // snapshots, a current node a and a record of c, the record becomes a, the count rises by 1
      // and no activation is added.
      ++plan.repaired_count;
      if (auto now = current_member(*group)) keep(*now);
      continue;
    }
    // A group the core picks for itself: the record follows the core.
    if (auto now = current_member(*group)) {
      // Following the core to the same node is no repair, so only a differing one counts.
      if (*now != node) ++plan.repaired_count;
      keep(*now);
    } else if (is_member(*group, node)) {
      keep(node);
    } else {
      drop();
    }
  }
  return plan;
}

// Stops at the first doubtful record. Repeated records of a group are each checked, unlike in the
// plan, where the last one decides.
bool selections_need_confirmation(const std::vector<config::PrfSelected>& records, const Proxies& snapshot) {
  for (const auto& record : records) {
    if (!record.name || !record.now) continue;
    const Proxy* group = group_in(snapshot, *record.name);
    if (!group || !has_members(*group) || !is_member(*group, *record.now)) return true;
  }
  return false;
}

std::string describe_plan(const SelectedNodesPlan& plan) {
  std::string out = "SelectedNodesPlan { selected: [";
  for (std::size_t i = 0; i < plan.selected.size(); ++i) {
    if (i) out += ", ";
    // Doubled braces are how fmt prints a literal one.
    out += fmt::format("PrfSelected {{ name: {}, now: {} }}", optional_text(plan.selected[i].name),
                       optional_text(plan.selected[i].now));
  }
  out += "], activations: [";
  for (std::size_t i = 0; i < plan.activations.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("(\"{}\", \"{}\")", plan.activations[i].first, plan.activations[i].second);
  }
  out += fmt::format("], repaired_count: {} }}", plan.repaired_count);
  return out;
}

}  // namespace tolvane::feat::selection
