// The planning step of the proxy view: the core's proxies and providers joined with the runtime
// configuration's "proxy-groups" and "proxy-providers" into one `ProxyView`.
//
// Everything here is pure and reads only its arguments, so the same inputs always give the same view
// (ordered maps by name throughout). Every selectable proxy becomes a record: the core's own leaves as
// "c:N" in byte order of their names, then each listed provider's proxies as "p:P:K". A group member
// resolves to a group, to a record (a provider record chosen through the group's "use" list and its
// "exclude-type", one occurrence after another), or to the reason it cannot.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core-controller/records/providers.h"
#include "core-controller/records/proxy-view.h"
#include "core-controller/records/proxy.h"
#include "libs/yaml/value.h"

namespace tolvane::feat::modes {

// One named entry of the runtime configuration's "proxy-groups".
struct GroupDeclaration {
  std::string name;
  std::vector<std::string> use;            // provider names, in the order to try them
  std::vector<std::string> exclude_types;  // type names, compared without ASCII case
  friend bool operator==(const GroupDeclaration&, const GroupDeclaration&) = default;
};
using GroupDeclarations = std::map<std::string, GroupDeclaration>;

// The names of the configured groups in configuration order, each once, "GLOBAL" and empty names
// left out; none without a configuration or a "proxy-groups" sequence.
[[nodiscard]] std::vector<std::string> proxy_group_name_set(const yaml::Mapping* config);

// The declarations by name (a later entry of the same name wins): the "use" list, or every provider
// of "proxy-providers" in byte order when "include-all" or "include-all-providers" is true; the parts
// of a non-empty "exclude-type" split at every "|" as written.
[[nodiscard]] GroupDeclarations collect_provider_and_group_entries(const yaml::Mapping* config);

// The view of these replies. `providers` null: the provider list was not obtained.
[[nodiscard]] core_controller::ProxyView plan_proxy_view_groups(const std::vector<std::string>& configured,
                                                                const core_controller::Proxies& proxies,
                                                                const GroupDeclarations& declarations,
                                                                const core_controller::ProxyProviders* providers);

}  // namespace tolvane::feat::modes
