// List edits of Rules, Proxies and Groups items: prepend, keep the existing items that are not
// deleted, append. The edited field always ends up as the configuration's last key (it is removed
// with swap removal and inserted again), and a Proxies edit also adjusts the proxy groups: deleted
// names leave every group and the added names go to the front of the first select group.
//
// Deletes are looked up in a hash set, so a 50,000-rule list is edited in one pass.
#pragma once

#include <string_view>

#include "libs/yaml/value.h"
#include "src/config/prfitem.h"
#include "src/enhance/chain.h"

namespace tolvane::enhance {

// Applies the rules, proxies and groups slots in this order, each only when its data is of the
// slot's kind.
[[nodiscard]] yaml::Mapping apply_seq_items(yaml::Mapping config, ChainItem rules, ChainItem proxies,
                                            ChainItem groups);

// One edit of `field` ("rules", "proxies" or "proxy-groups").
[[nodiscard]] yaml::Mapping apply_seq_edit(config::SeqMap seq, yaml::Mapping config, std::string_view field);

}  // namespace tolvane::enhance
