// What to put back into the core from a profile's remembered selections, decided from one or two
// snapshots of the core's groups.
//
// A plan is a value built by pure functions: which records of the profile's `selected` list survive
// (some with the node replaced by the group's current member), which (group, node) selections to
// request from the core, and how many records were dropped or changed. The previous snapshot, when
// there is one, tells a group or node the core has not loaded yet from one it no longer has: without
// it nothing is dropped for being missing, since the core may still be loading providers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core-controller/records/proxy.h"
#include "src/config/prfitem.h"

namespace tolvane::feat::selection {

// A selection to request: the group, then the node.
using ActivationPair = std::pair<std::string, std::string>;

// The selections one activation run has put into the core: group to node.
using AppliedSelections = std::map<std::string, std::string>;

struct SelectedNodesPlan {
  std::vector<config::PrfSelected> selected;  // the repaired list, in input order
  std::vector<ActivationPair> activations;    // in the order of `selected`
  std::uint64_t repaired_count = 0;           // input records dropped, plus kept ones whose node changed

  friend bool operator==(const SelectedNodesPlan&, const SelectedNodesPlan&) = default;
};

// The plan's structured debug form: the type name, then each field by name with its value.
[[nodiscard]] std::string describe_plan(const SelectedNodesPlan& plan);

// Selector, Fallback, URLTest and LoadBalance: the group kinds whose selection can be set. A kind the
// core reports by a name outside the known ones is not selectable.
[[nodiscard]] bool is_selectable(const core_controller::ProxyType& type);

// `previous` is null when there is no earlier snapshot.
[[nodiscard]] SelectedNodesPlan build_selected_nodes_plan(const std::vector<config::PrfSelected>& records,
                                                          const core_controller::Proxies* previous,
                                                          const core_controller::Proxies& current);

// True when a record with both a group and a node names a group the snapshot lacks, a group without
// members, or a node that is not among its group's members: the core may still be loading it.
[[nodiscard]] bool selections_need_confirmation(const std::vector<config::PrfSelected>& records,
                                                const core_controller::Proxies& snapshot);

}  // namespace tolvane::feat::selection
