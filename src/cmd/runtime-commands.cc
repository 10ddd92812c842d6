// The runtime configuration as the proxies and settings pages read it (the mapping, its YAML text,
// the user scripts' log lines), and its proxy chain: the "dialer-proxy" links followed back from an
// exit node, and rewritten from an ordered list of node names and handed to the core.
//
// Readers take the runtime layer's latest value (the pending draft when there is one) and work on
// their shared reference, never waiting for an update. The rewrite is single flight through the core
// manager's update flag and holds the runtime layer's reservation until the core has taken the
// result or it was put back; it answers success only once the core took it.
#include <algorithm>
#include <string>
#include <vector>

#include "libs/draft/draft.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/fake-ip-quote.h"
#include "src/config/yaml-json.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"

namespace tolvane::cmd {
namespace {

using config::Config;
using config::IRuntime;

constexpr std::string_view kNoRuntimeMapping = "failed to parse config to yaml file";
constexpr std::string_view kApplyFailed = "Failed to apply runtime proxy chain config: ";

runtime::Task<std::shared_ptr<const IRuntime>> latest_runtime() {
  auto layer = co_await Config::runtime_layer();
  co_return layer->latest();
}

// The YAML writer's text with the program's quoting of fake-IP filters.
std::string yaml_text(const yaml::Value& value) { return config::yaml_emitter::quote_fake_ip_filters(yaml::to_string(value)); }

// A proxy entry whose "name" matches `current`: the same text, or, for a `current` that is no text,
// a name that is present and no text either.
bool name_matches(const yaml::Value& entry, const yaml::Value& current) {
  const yaml::Mapping* m = entry.as_mapping();
  if (m == nullptr) return false;
  const yaml::Value* name = m->get("name");
  if (name == nullptr) return false;
  if (const std::string* text = current.as_string()) return name->is_string() && *name->as_string() == *text;
  return !name->is_string();
}

bool has_dialer(const yaml::Value& entry) { return entry.as_mapping()->contains("dialer-proxy"); }

// The entries of the chain that ends at `exit`, first hop first. A ring of links ends the walk at
// the first entry met twice.
std::vector<yaml::Value> walk_chain(const yaml::Value::Sequence& proxies, std::string exit) {
  std::vector<yaml::Value> chain;
  std::vector<const yaml::Value*> taken;
  yaml::Value current(std::move(exit));
  for (;;) {
    const yaml::Value* linked = nullptr;
    for (const auto& entry : proxies)
      if (name_matches(entry, current) && has_dialer(entry)) {
        linked = &entry;
        break;
      }
    if (linked == nullptr) break;
    if (std::find(taken.begin(), taken.end(), linked) != taken.end()) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    taken.push_back(linked);
    chain.push_back(*linked);
    current = *linked->as_mapping()->get("dialer-proxy");
  }
  if (!chain.empty())
    for (const auto& entry : proxies)
      if (name_matches(entry, current)) {
        if (std::find(taken.begin(), taken.end(), &entry) == taken.end()) chain.push_back(entry);
        break;
      }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The links of the runtime mapping's proxies rewritten: every "dialer-proxy" removed, then each
// listed name after the first linked to the one before it.
void rewrite_links(IRuntime& runtime, const std::optional<yaml::Value>& chain) {
  if (!runtime.config) return;
  yaml::Value* proxies_value = runtime.config->get("proxies");
  yaml::Value::Sequence* proxies = proxies_value ? proxies_value->as_sequence() : nullptr;
  if (proxies == nullptr) return;
  for (auto& entry : *proxies)
    if (yaml::Mapping* m = entry.untagged().as_mapping()) m->remove("dialer-proxy");
  const yaml::Value::Sequence* names = chain ? chain->as_sequence() : nullptr;
  if (names == nullptr) return;
  for (std::size_t i = 0; i < names->size(); ++i) {
    for (auto& entry : *proxies) {
      const yaml::Mapping* m = entry.untagged().as_mapping();
      const yaml::Value* name = m ? m->get("name") : nullptr;
      if (name == nullptr || !(*name == (*names)[i])) continue;
      if (i >= 1 && entry.is_mapping()) entry.as_mapping()->insert(yaml::Value("dialer-proxy"), (*names)[i - 1]);
      break;
    }
  }
}

// The rewrite's apply, with the update flag claimed and the runtime layer reserved.
runtime::Task<Result<core::manager::ConfigUpdateOutcome>> apply_chain(std::shared_ptr<core::manager::CoreManager> manager,
                                                                      std::optional<yaml::Value> chain) {
  auto claim = core::manager::FlagClaim::claim(manager->update_in_progress);
  if (!claim) {
    LOG_DEBUG(LogType::Core, "Configuration update is already running");
    co_return core::manager::ConfigUpdateOutcome::busy();
  }
  auto store = co_await Config::global();
  auto handle = store->runtime()->layer();
  auto reservation = draft::reserve_layers({&handle});
  if (!reservation) co_return fail(reservation.error().to_error());
  store->runtime()->edit_draft([&](IRuntime& runtime) { rewrite_links(runtime, chain); });
  auto apply = core::manager::apply_config(manager, std::move(*reservation));
  co_return co_await std::move(apply);
}

}  // namespace

namespace body {

runtime::Task<CommandResult> get_runtime_config(CommandServices&, Args) {
  auto runtime = co_await latest_runtime();
  if (!runtime->config) co_return Json();
  // Written straight from the stored mapping, so its keys keep their order and no tree is built.
  auto text = config::yaml_to_json_text(*runtime->config);
  if (!text) co_return std::unexpected(Json(text.error().full()));
  co_return platform::shell::encoded_answer(*text);
}

runtime::Task<CommandResult> get_runtime_yaml(CommandServices&, Args) {
  auto runtime = co_await latest_runtime();
  if (!runtime->config) co_return reject(CommandError::from_text(std::string(kNoRuntimeMapping)));
  co_return Json(yaml_text(yaml::Value(*runtime->config)));
}

runtime::Task<CommandResult> get_runtime_logs(CommandServices&, Args) {
  auto runtime = co_await latest_runtime();
  Json out = Json::object();
  for (const auto& [uid, lines] : runtime->chain_logs) {
    Json list = Json::array();
    for (const auto& [level, text] : lines) list.push_back(Json::array({level, text}));
    out[uid] = std::move(list);
  }
  co_return out;
}

runtime::Task<CommandResult> get_runtime_proxy_chain_config(CommandServices&, Args args) {
  auto runtime = co_await latest_runtime();
  if (!runtime->config) co_return reject(CommandError::from_text(std::string(kNoRuntimeMapping)));
  const yaml::Value* proxies = runtime->config->get("proxies");
  if (proxies == nullptr || !proxies->is_sequence())
    co_return reject(CommandError::from_text("failed to get proxies or proxy-groups"));
  yaml::Mapping answer;
  answer.push_back_unique(yaml::Value("proxies"), yaml::Value(walk_chain(*proxies->as_sequence(), args.text("proxyChainExitNode"))));
  co_return Json(yaml_text(yaml::Value(std::move(answer))));
}

runtime::Task<CommandResult> update_proxy_chain_config_in_runtime(CommandServices& services, Args args) {
  std::optional<yaml::Value> chain;
  if (const Json& value = args.value("proxyChainConfig"); !value.is_null()) {
    auto read = json_to_yaml(value);
    if (!read) co_return reject(CommandError::from_error(read.error()));
    chain = std::move(*read);
  }
  auto op = apply_chain(services.core_manager().shared_from_this(), std::move(chain));
  auto outcome = co_await std::move(op);
  if (!outcome) {
    LOG_ERROR(LogType::Core, "{}{}", kApplyFailed, outcome.error().full());
    co_return reject(CommandError::from_error(outcome.error()));
  }
  if (!outcome->is_valid()) {
    LOG_WARN(LogType::Core, "{}{}", kApplyFailed, outcome->to_string());
    co_return reject(CommandError::from_text(outcome->to_string()));
  }
  co_return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
