/*
 * Registers the one live configuration root and builds its store on first demand. store() answers
 * the finished store at once; otherwise it takes the build gate, and build_store() loads the three
 * files one after another and wraps each in a draft.
 */
#include "src/config/config-root.h"

#include "libs/base/panic.h"
#include "src/config/config.h"

namespace tolvane::config {
namespace {

// Set and cleared by compare-and-exchange, so two roots made at the same moment cannot both
// register.
std::atomic<ConfigRoot*> g_root{nullptr};

runtime::Task<std::shared_ptr<Config>> build_store(std::shared_ptr<StoreServices> services) {
  IClashTemp base = co_await IClashTemp::load();
  LoadedSettings settings = co_await load_settings();
  IProfiles profiles = co_await IProfiles::load();
  auto store = std::make_shared<Config>(draft::Draft<IClashTemp>::create(std::move(base)),
                                        draft::Draft<IZelto>::create(std::move(settings.settings)),
                                        draft::Draft<IProfiles>::create(std::move(profiles)),
                                        draft::Draft<IRuntime>::create(IRuntime{}), std::move(services));
  // No window listens yet: the page asks for the notice once it does.
  store->webdav_account_notice().store(settings.webdav_account_lost);
  co_return store;
}

}  // namespace

ConfigRoot::ConfigRoot(std::shared_ptr<StoreServices> services) : services_(std::move(services)) {
  ConfigRoot* none = nullptr;
  if (!g_root.compare_exchange_strong(none, this)) panic("a configuration root is already live");
}

ConfigRoot::~ConfigRoot() {
  ConfigRoot* self = this;
  // Clears the slot only if it still names this root.
  g_root.compare_exchange_strong(self, nullptr);
}

ConfigRoot& ConfigRoot::current() {
  ConfigRoot* root = g_root.load();
  if (root == nullptr) panic("the configuration store has no root");
  return *root;
}

ConfigRoot* ConfigRoot::try_current() { return g_root.load(); }

runtime::Task<std::shared_ptr<Config>> ConfigRoot::store() {
  if (auto built = store_.load()) co_return built;
  // The permit: whoever holds it builds; a cancelled builder's guard hands it to the next caller.
  auto wait = draft::wait_gate(build_gate_);
  ConfigLockGuard guard = co_await std::move(wait);
  // Looks again under the permit: another caller may have finished the build during the wait, and
  // a second build would give callers two different stores. The guard lasts until the new store is
  // published.
  if (auto built = store_.load()) co_return built;
  auto build = build_store(services_);
  auto made = co_await std::move(build);
  store_.store(made);
  co_return made;
}

}  // namespace tolvane::config
