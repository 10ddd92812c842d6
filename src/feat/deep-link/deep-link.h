// Deep links: a web page or another program opens a "clash:" (or "clash-zelto:") link whose query
// carries url=<subscription address> and optionally name=<profile name>; the program downloads the
// subscription as a new remote profile, saves it, tells the front end, and, when the new profile
// became the current one of a list that had none, has the core take its configuration.
//
// The subscription address carries the account's token, so a link and its address appear only
// masked: in every log line, error text and notice, the download's and the list's own error texts
// included. The links come from the shell's deep-link plugin and, handed over by a second start,
// from the embedded server's scheme route.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "src/config/prfitem.h"
#include "src/config/profiles.h"
#include "src/core/manager/outcome.h"
#include "src/utils/network/download.h"

namespace tolvane::feat::deep_link {

// What an import calls in the rest of the program. The defaults are the store's own operations; the
// timer and the core manager are the program's.
class DeepLinkServices {
 public:
  virtual ~DeepLinkServices() = default;
  // The profile list's layer. Default: the store's.
  [[nodiscard]] virtual runtime::Task<std::shared_ptr<draft::Draft<config::IProfiles>>> profiles_layer();
  // The download's routes and roots. Default: direct routes, the default mixed port, the system's
  // roots.
  [[nodiscard]] virtual utils::network::NetworkEnvironment network_environment() { return {}; }
  // Downloads the subscription as a new remote item. Default: `config::prf_from_url` over the
  // routes above.
  [[nodiscard]] virtual runtime::Task<Result<config::PrfItem>> import_profile(std::string url,
                                                                             std::optional<std::string> name);
  // Default: `config::append_profile_item` on the layer.
  [[nodiscard]] virtual runtime::Task<Status> append_profile_item(config::PrfItem item);
  // Default: `config::commit_and_save_profiles` on the layer.
  [[nodiscard]] virtual runtime::Task<Status> commit_and_save_profiles();
  // The profile auto-update timer's refresh. Default: nothing.
  [[nodiscard]] virtual runtime::Task<void> refresh_timer();
  // Whether the program's start-up has settled: its core manager's first start is over. A link that
  // started the program waits for it before it touches the profiles or the core, which that start
  // holds until then. Default: settled.
  [[nodiscard]] virtual bool startup_settled() { return true; }
  // The core manager's forced configuration update. Default: skipped, as while exiting.
  [[nodiscard]] virtual runtime::Task<Result<core::manager::ConfigUpdateOutcome>> update_config_with_force(bool force);
};

// Imports one link. Every failure of the import itself is logged and told to the front end, after
// which it succeeds; it fails only for a text that cannot be unwrapped ("Invalid string slice
// boundaries") or is no absolute URL ("failed to parse deep link: …, param: <masked>"), and logs
// that itself. A link handed over in list form (["link"]) is unwrapped first.
[[nodiscard]] runtime::Task<Status> resolve_deep_link(std::shared_ptr<DeepLinkServices> services, std::string link);

// The shell's open-URL handler: the first link of the list is imported in a task of its own on the
// shared runtime, the others are ignored; an empty list starts nothing.
void on_deep_link(std::shared_ptr<DeepLinkServices> services, const std::vector<std::string>& urls);

}  // namespace tolvane::feat::deep_link
