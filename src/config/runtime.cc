// The runtime operations of the store: generation into the runtime layer, its text, the file.
#include <unordered_set>

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/port-override.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

// Null covers three cases alike: an entry that is not a mapping, one without the key, and a proxy
// that is not a string. Tags are looked through. The pointer leads into the entry, so it is not to
// be used once the key has been removed.
const std::string* proxy_text(const yaml::Value& entry) {
  const yaml::Mapping* m = entry.untagged().as_mapping();
  if (m == nullptr) return nullptr;
  const yaml::Value* proxy = m->get("proxy");
  return proxy == nullptr ? nullptr : proxy->untagged().as_string();
}

// A missing list, one that is not a sequence, or an entry without a string name adds nothing and
// raises no error.
void add_names(const yaml::Mapping& config, std::string_view key, std::unordered_set<std::string>& known) {
  const yaml::Value* list = config.get(key);
  if (list == nullptr || !list->is_sequence()) return;
  for (const auto& entry : *list->as_sequence()) {
    const yaml::Mapping* m = entry.as_mapping();
    if (m == nullptr) continue;
    const yaml::Value* name = m->get("name");
    if (name != nullptr && name->is_string()) known.insert(*name->as_string());
  }
}

// Prefers the layer's latest configuration and falls back to the committed one when the latest
// holds none. Both locals stay alive until the text is rendered because the chosen pointer leads
// into one of them.
Result<std::string> render_latest(const std::shared_ptr<draft::Draft<IRuntime>>& layer) {
  auto latest = layer->latest();
  auto committed = layer->committed();
  const yaml::Mapping* config = latest->config ? &*latest->config : committed->config ? &*committed->config : nullptr;
  if (config == nullptr) return fail(std::string(kNoRuntimeConfig));
  return render_runtime_text(*config);
}

}  // namespace

// Drops a tunnel's proxy when no proxy or group carries that name. With only "JP" defined, a
// tunnel naming "HK" loses its "proxy" key but keeps its other keys. Tunnels that are not mappings
// stay as they are.
void prune_unknown_tunnel_proxies(yaml::Mapping& config) {
  const yaml::Value* tunnels_value = config.get("tunnels");
  if (tunnels_value == nullptr) return;
  const auto* tunnels = tunnels_value->untagged().as_sequence();
  if (tunnels == nullptr || tunnels->empty()) return;
  // Looks first for a proxy other than the two built-in names, so the set of known names is not
  // built when nothing could be removed.
  bool any = false;
  for (const auto& entry : *tunnels) {
    const std::string* p = proxy_text(entry);
    if (p != nullptr && *p != "DIRECT" && *p != "REJECT") {
      any = true;
      break;
    }
  }
  if (!any) return;
  // The built-in names are seeded because the removal loop below tests against this set alone.
  std::unordered_set<std::string> known = {"DIRECT", "REJECT"};
  add_names(config, "proxies", known);
  add_names(config, "proxy-groups", known);
  auto* edit = config.get("tunnels")->untagged().as_sequence();
  for (auto& entry : *edit) {
    const std::string* p = proxy_text(entry);
    if (p == nullptr || known.contains(*p)) continue;
    entry.untagged().as_mapping()->remove("proxy");
  }
}

// Puts the fixed header and one blank line before the YAML. An emitter failure is returned before
// any text is put together.
Result<std::string> render_runtime_text(const yaml::Mapping& config) {
  yaml::Emitter out;
  TVN_TRY(out.value(yaml::Value(config)));
  return fmt::format("{}\n\n{}", kRuntimeHeader, out.text());
}

// Works from the latest state of the profiles, handed on as a copy.
runtime::Task<Status> Config::generate() {
  auto layer = co_await profiles_layer();
  auto latest = layer->latest();
  co_return co_await generate_runtime(*latest);
}

// Builds the whole record first and touches the runtime layer at the very end, so a failure in any
// step leaves the earlier runtime configuration in place.
runtime::Task<Status> Config::generate_runtime(IProfiles profiles) {
  auto store = co_await global();
  auto enhance = store->services().enhance_config(std::move(profiles));
  auto outcome = co_await std::move(enhance);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto bundle = store->services().build_runtime_bundle(outcome->config, *home);
  Status bundled = co_await std::move(bundle);
  if (!bundled) co_return bundled;
  // Runs after the bundle step, which receives the configuration by mutable reference, so the
  // names are checked against what that step leaves.
  prune_unknown_tunnel_proxies(outcome->config);
  // Zero means the port was not moved, and the configuration's own value then stands.
  if (std::uint16_t port = store->mixed_port().moved_port(); port != 0)
    outcome->config.insert("mixed-port", static_cast<unsigned>(port));
  auto layer = store->runtime();
  IRuntime record{std::move(outcome->config), std::move(outcome->exists_keys), std::move(outcome->chain_logs),
                  std::move(outcome->dns_observation)};
  // Only the draft is changed here; committing or discarding it is left to the caller.
  layer->edit_draft([&record](IRuntime& r) { r = std::move(record); });
  co_return Status{};
}

namespace {

// The job shares the layer. Built outside the coroutine: g++ 12 destroys the captures of a lambda
// written inside a co_await expression twice, which freed the layer while the store still held it.
auto render_job(std::shared_ptr<draft::Draft<IRuntime>> layer) {
  return [layer = std::move(layer)] { return render_latest(layer); };
}

}  // namespace

runtime::Task<Result<std::string>> Config::runtime_yaml_text() {
  auto layer = co_await runtime_layer();
  auto render = runtime::spawn_blocking(render_job(std::move(layer)));
  auto text = co_await std::move(render);
  // Only a failure of the blocking job itself is reworded; errors from rendering, such as having
  // no configuration yet, pass through unchanged.
  if (!text && text.error().is(ErrorKind::JoinError))
    co_return fail(fmt::format("runtime serialization task failed: {}", text.error().full()));
  co_return text;
}

// Answers the path written, so the caller need not build it again.
runtime::Task<Result<fs::path>> Config::write_runtime_file(std::string text) {
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path target = *home / "clash-zelto.yaml";
  Status written = co_await utils::help::write_atomic(target, std::move(text));
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return target;
}

// Rendering comes first: when it fails, the file on disk is not touched.
runtime::Task<Result<fs::path>> Config::generate_file() {
  auto text = co_await runtime_yaml_text();
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return co_await write_runtime_file(std::move(*text));
}

}  // namespace tolvane::config
