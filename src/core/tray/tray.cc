/*
 * Creates the system tray and keeps its menu, icon and tooltip in step with the settings, the
 * profiles and the core's proxy view. Each update gathers its data off the shell, then hands one
 * finished step to the main thread. Menu rebuilds pass through a gate one at a time and leave
 * behind a registry of item ids, which the later refreshes use to change single items in place.
 * Until creation has stored the shell's tray and app handle, updates log a warning and return
 * success. Separate mutexes guard the tray handles, the registry and the set of groups under test.
 */
#include "src/core/tray/tray.h"

#include <fmt/format.h>

#include "libs/base/package-version.h"
#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "platform/image/icon-decoder.h"
#include "platform/shell/main-thread.h"
#include "src/config/config.h"
#include "src/config/profile-services.h"
#include "src/notify/handle.h"
#include "src/core/tray/labels.h"

namespace tolvane::core::tray {

using notify::Handle;
using platform::shell::AppHandle;
using platform::shell::Icon;
using platform::shell::MenuItem;

namespace {

// Takes the image by value so that the pixel buffer is moved into the icon, not copied.
Icon to_icon(platform::image::RgbaImage image) { return Icon{image.width, image.height, std::move(image.rgba)}; }

// A step of the shell's tray, on the main thread.
runtime::Task<Status> on_main(AppHandle app, std::function<Status()> work) {
  return platform::shell::run_on_main<void>(*app, std::move(work));
}

// The base configuration's "mode": the text inside a tag counts; absent or not a text is "rule".
std::string current_mode(const config::IClashTemp& base) {
  const yaml::Value* v = base.mapping().get("mode");
  if (!v) return "rule";
  const std::string* text = v->untagged().as_string();
  return text ? *text : std::string("rule");
}

// A table filled once and read many times, by open addressing over one array: a refresh indexes tens
// of thousands of nodes, and a node-based map would allocate (and chase) one node for each.
template <class V, class KeyOf, class Hash>
class FlatIndex {
 public:
  explicit FlatIndex(std::size_t capacity) {
    // The size is a power of two, so a mask can replace the modulo, and about one and a half times
    // the capacity, so free slots remain. A capacity of 100 needs 150 and gets 256 with mask 255;
    // a capacity of 0 gets 16. The table never grows: the caller must not insert more values than
    // the capacity it gave, because a search ends only at a match or a free slot.
    std::size_t size = 16;
    while (size < capacity + capacity / 2) size *= 2;
    mask_ = size - 1;
    slots_.resize(size);
  }
  // Keeps the first value of a key, like try_emplace; false when the key was there.
  bool insert(const V& value) {
    const auto key = KeyOf{}(value);
    const std::size_t hash = Hash{}(key);
    // Steps to the next slot on a collision and wraps at the end: with mask 15, slot 0 follows
    // slot 15.
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{hash, value, true};
        return true;
      }
      // The stored hash is compared first, so most slots with another key are passed over without
      // comparing strings.
      if (slot.hash == hash && KeyOf{}(slot.value) == key) return false;
    }
  }
  // The key may have another type than the one KeyOf returns, as long as it hashes and compares
  // the same. The pointer returned stays valid while the index lives: the slots are not resized
  // after construction and a used one is not overwritten.
  template <class K>
  [[nodiscard]] const V* find(const K& key) const {
    const std::size_t hash = Hash{}(key);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && KeyOf{}(slot.value) == key) return &slot.value;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    // A free slot holds a default value, which is why V must be default constructible. Its key is
    // never read, as used is tested first.
    V value{};
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

core::manager::RuntimeState TrayServices::run_state() { return {}; }

// Without an override the read fails at once, and create_tray_menu then builds a menu with no
// view.
runtime::Task<Result<core_controller::ProxyView>> TrayServices::proxy_view(std::optional<std::chrono::nanoseconds>) {
  co_return fail("the core controller client is not registered");
}

bool TrayServices::lightweight_active() { return false; }

runtime::Task<Status> TrayServices::select_node(std::string, std::string) {
  co_return fail("the core controller client is not registered");
}

runtime::Task<Status> TrayServices::probe(std::string, std::optional<std::string>, std::string, std::uint32_t) {
  co_return fail("the core controller client is not registered");
}

// Returns a copy of the pointer taken under the lock. The caller can keep the tray alive across a
// co_await, where holding the mutex itself would be wrong: the coroutine may resume on another
// thread.
std::shared_ptr<platform::shell::Tray> Tray::shell_tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

std::optional<AppHandle> Tray::app() const {
  std::lock_guard lock(mu_);
  return app_;
}

// The reader holds its own copy of services_ and not this, so it can be passed into a coroutine
// without depending on the tray.
std::function<core::manager::RuntimeState()> Tray::run_state_reader() const {
  return [services = services_] { return services->run_state(); };
}

// The counterpart of the wait in update_menu_internal that does not wait: none means that the gate
// is taken. On success the guard takes over the gate that was just taken.
std::optional<draft::DraftEditGuard> Tray::try_gate() {
  if (!proxy_sync_lock_->try_take()) return std::nullopt;
  return draft::DraftEditGuard(proxy_sync_lock_);
}

// Returns success whatever happens, since the application can run without a tray; a failure is
// only logged.
runtime::Task<Status> Tray::init() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘初始化");
    co_return Status{};
  }
  // Starts as a failure, so a missing app handle ends in the same warning as a failed creation.
  Status created = fail("App handle not initialized");
  if (auto app = Handle::try_app_handle()) created = co_await create_tray_from_handle(*app);
  if (created) {
    LOG_INFO(LogType::Tray, "System tray created successfully");
  } else {
    LOG_WARN(LogType::Tray, "System tray creation failed: {}, Application will continue running without tray icon",
             created.error().message());
  }
  co_return Status{};
}

runtime::Task<Status> Tray::create_tray_from_handle(AppHandle app) {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘创建");
    co_return Status{};
  }
  LOG_INFO(LogType::Tray, "正在从AppHandle创建系统托盘");
  // Copied out of the store, as the values are used again after the awaits below.
  auto settings = *(co_await config::Config::global())->settings()->committed();
  auto loading = load_icon_for_mode(settings, run_state_reader());
  const TrayIconBytes bytes = co_await std::move(loading);
  auto image = platform::image::decode_icon(bytes.bytes());
  // The icon is loaded and decoded before the shell is asked for anything, so a bad image leaves
  // no half-made tray.
  if (!image) co_return std::unexpected(std::move(image).error());
  auto shell = app.try_state<platform::shell::Tray>();
  if (!shell) co_return fail("the shell has no system tray");

  platform::shell::Tray::Options options;
  options.id = std::string(kTrayId);
  options.icon = to_icon(std::move(*image));
  // An unset tray_event differs from an optional that holds a text, so it gives false.
  options.menu_on_left_click = settings.tray_event == std::optional<std::string>("tray_menu");
  // The shell may call the handler after the tray is gone.
  auto on_event = [weak = weak_from_this()](const platform::shell::TrayEvent& event) {
    // Holds the tray for the length of one event. The handler keeps only a weak pointer, so the
    // shell does not keep the tray alive.
    auto self = weak.lock();
    if (!self) return;
    if (event.kind == platform::shell::TrayEvent::Kind::MenuItem) self->on_menu_event(event.menu_id);
    else self->on_tray_icon_event(event);
  };
  auto create = on_main(app, [shell, options = std::move(options), on_event] { return shell->create(options, on_event); });
  if (Status made = co_await std::move(create); !made) co_return made;
  // Both fields are set under one lock and only after the shell has made the tray, so a failed
  // creation leaves them empty. The lock is taken after the last await.
  std::lock_guard lock(mu_);
  app_ = app;
  tray_ = std::move(shell);
  co_return Status{};
}

runtime::Task<Result<TrayMenuBuild>> Tray::create_tray_menu(TrayMenuInputs inputs) {
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  std::optional<core_controller::ProxyView> view;
  // The core is asked only when groups are to be shown. A failure or timeout leaves view empty and
  // the menu is still built.
  if (proxy_groups_wanted(*settings, inputs.with_proxy_groups)) {
    // Two limits apply: kProviderReadLimit is handed to the service, while kViewReadLimit bounds
    // the whole read from outside, even if the service never answers.
    auto reading = runtime::timeout(kViewReadLimit, services_->proxy_view(kProviderReadLimit));
    auto read = co_await std::move(reading);
    if (read) view = std::move(*read);
    // The read may have taken a while, so the settings are fetched again; the profiles below are
    // first read after the wait for the same reason.
    settings = (co_await config::Config::global())->settings()->latest();
  }
  auto profiles = (co_await config::Config::global())->profiles()->latest();
  co_return build_tray_menu(inputs, *settings, *profiles, view, groups_under_test());
}

runtime::Task<Status> Tray::update_menu_internal(bool with_proxy_groups) {
  // Held to the end, whatever the outcome: rebuilds run one after another, and a selection sync
  // never applies an older view to a newer menu.
  draft::DraftEditGuard held = co_await draft::wait_gate(proxy_sync_lock_);
  // Looked up after the gate is won, so a rebuild that had to wait sees a tray created in the
  // meantime.
  auto shell = shell_tray();
  auto app = this->app();
  if (!shell || !app) {
    LOG_WARN(LogType::Tray, "Failed to update tray menu: tray not found");
    co_return Status{};
  }
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  TrayMenuInputs inputs;
  inputs.system_proxy_on = settings->enable_system_proxy.value_or(false);
  inputs.tun_on = settings->enable_tun_mode.value_or(false);
  inputs.tun_switchable = tun_capable(services_->run_state());
  inputs.mode = current_mode(*store->base()->latest());
  auto profiles = store->profiles()->latest();
  // If the entries cannot be read, the profile list stays empty and the rebuild goes on.
  if (auto entries = config::tray_profile_entries(*profiles))
    for (const auto& e : *entries) inputs.profiles.push_back({std::string(e.uid), std::string(e.name), e.current});
  inputs.lightweight_active = services_->lightweight_active();
  inputs.with_proxy_groups = with_proxy_groups;

  auto built = co_await create_tray_menu(std::move(inputs));
  if (!built) co_return std::unexpected(std::move(built).error());
  auto install = on_main(*app, [shell, menu = std::move(built->menu)] { return shell->set_menu(menu); });
  // A failed install returns before registry_ is touched, so the registry keeps the ids of the
  // last menu that was installed.
  if (Status set = co_await std::move(install); !set) co_return set;
  // The names are copied out because the registry is moved away below, and the refreshes must run
  // after registry_mu_ is released: on the main thread they run inline and lock it again, which
  // would deadlock.
  std::vector<std::string> names;
  names.reserve(built->registry.size());
  for (const auto& [name, entry] : built->registry) names.push_back(name);
  {
    std::lock_guard lock(registry_mu_);
    registry_ = std::move(built->registry);
  }
  // A latency test may have started or ended since the menu was built from its snapshot of the
  // groups under test. Each refresh compares again and does nothing where the state still matches.
  for (const auto& name : names) post_latency_test_item_refresh(name);
  LOG_DEBUG(LogType::Tray, "托盘菜单更新成功");
  co_return Status{};
}

runtime::Task<Status> Tray::update_menu() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘菜单更新");
    co_return Status{};
  }
  co_return co_await update_menu_internal(true);
}

// Takes the settings by value, so they live in the coroutine's frame across the awaits. An image
// that cannot be decoded is returned as an error, while a failure to set the icon is only logged.
runtime::Task<Status> Tray::update_icon(config::IZelto settings) {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘图标更新");
    co_return Status{};
  }
  auto shell = shell_tray();
  auto app = this->app();
  if (!shell || !app) {
    LOG_WARN(LogType::Tray, "Failed to update tray icon: tray not found");
    co_return Status{};
  }
  auto loading = load_icon_for_mode(std::move(settings), run_state_reader());
  const TrayIconBytes bytes = co_await std::move(loading);
  auto image = platform::image::decode_icon(bytes.bytes());
  if (!image) co_return std::unexpected(std::move(image).error());
  auto install = on_main(*app, [shell, icon = to_icon(std::move(*image))] { return shell->set_icon(icon); });
  if (Status set = co_await std::move(install); !set) LOG_ERROR(LogType::Tray, "{}", set.error().message());
  co_return Status{};
}

std::string tooltip_text(const config::IZelto& settings, const config::IProfiles& profiles,
                         const std::function<core::manager::RuntimeState()>& run_state) {
  const bool proxy = settings.enable_system_proxy.value_or(false);
  // Tun reads "on" only if the setting is on and the run state allows it; with the setting off,
  // run_state is not called at all.
  const bool tun = settings.enable_tun_mode.value_or(false) && tun_capable(run_state());
  // Stays "None" when no profile is current, when the current uid has no item, or when the item
  // has no name.
  std::string profile = "None";
  if (profiles.current)
    if (auto item = profiles.get_item(*profiles.current); item && (*item)->name) profile = *(*item)->name;
  auto on = [](bool b) { return b ? "on" : "off"; };
  return fmt::format("TolvaneVPN {}\n{}: {}\n{}: {}\n{}: {}", kPackageVersion,
                     i18n::translate("tray.tooltip.systemProxy"), on(proxy), i18n::translate("tray.tooltip.tun"),
                     on(tun), i18n::translate("tray.tooltip.profile"), profile);
}

runtime::Task<Status> Tray::update_tooltip() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘提示更新");
    co_return Status{};
  }
  auto store = co_await config::Config::global();
  // The text is complete before the step is posted, so the main thread only has to set it.
  std::string text = tooltip_text(*store->settings()->latest(), *store->profiles()->latest(), run_state_reader());
  auto shell = shell_tray();
  auto app = this->app();
  if (!shell || !app) {
    LOG_WARN(LogType::Tray, "Failed to update tray tooltip: tray not found");
    co_return Status{};
  }
  auto install = on_main(*app, [shell, text = std::move(text)] { return shell->set_tooltip(text); });
  if (Status set = co_await std::move(install); !set) LOG_ERROR(LogType::Tray, "{}", set.error().message());
  co_return Status{};
}

// The pointer is taken by value and lives in the coroutine's frame, which keeps the tray alive
// until the spawned rebuild ends. Errors are logged here because no caller awaits the result.
runtime::Task<void> Tray::spawn_update_menu(std::shared_ptr<Tray> tray) {
  if (Status updated = co_await tray->update_menu(); !updated) LOG_ERROR(LogType::Tray, "{}", updated.error().message());
}

runtime::Task<Status> Tray::refresh_after_startup() {
  if (Handle::is_exiting()) {
    LOG_DEBUG(LogType::Tray, "应用正在退出，跳过托盘局部更新");
    co_return Status{};
  }
  auto settings = *(co_await config::Config::global())->settings()->committed();
  // The first rebuild asks for no proxy groups, so a usable menu need not wait for the core. If it
  // fails, nothing after it runs.
  if (Status first = co_await update_menu_internal(false); !first) co_return first;
  // The full rebuild goes on by itself while the icon and tooltip are updated, so a slow core does
  // not delay them.
  runtime::spawn(spawn_update_menu(shared_from_this()));
  if (Status icon = co_await update_icon(std::move(settings)); !icon) co_return icon;
  co_return co_await update_tooltip();
}

runtime::Task<Status> Tray::set_menu_on_left_click(bool on) {
  auto shell = shell_tray();
  auto app = this->app();
  // A missing tray is an error here, unlike in the update methods, so the caller learns that the
  // change was not applied.
  if (!shell || !app) co_return fail("Failed to get main tray");
  auto set = on_main(*app, [shell, on] { return shell->set_menu_on_left_click(on); });
  co_return co_await std::move(set);
}

void Tray::post_latency_test_item_refresh(const std::string& group) {
  auto app = this->app();
  if (!app) return;
  // On the main thread the refresh is done before this returns; from any other thread it is queued
  // and not waited for.
  if ((*app)->is_main_thread()) return refresh_latency_test_item(group);
  // The closure owns both the tray and a copy of the name, as the caller's string may be gone when
  // it runs.
  auto posted = (*app)->run_on_main_thread([self = shared_from_this(), group] { self->refresh_latency_test_item(group); });
  if (!posted) LOG_ERROR(LogType::Tray, "{}", posted.error().message());
}

void Tray::refresh_latency_test_item(const std::string& group) {
  // Read before registry_mu_ is taken, so the two mutexes are not held together here.
  const bool testing = group_under_test(group);
  std::string item_id;
  {
    std::lock_guard lock(registry_mu_);
    auto it = registry_.find(group);
    // Nothing to do when the menu has no such group or its item already shows this state; repeated
    // posts are therefore cheap.
    if (it == registry_.end() || it->second.testing == testing) return;
    it->second.testing = testing;
    // The id is copied so that the shell is called with the registry unlocked.
    item_id = it->second.test_item_id;
  }
  auto shell = shell_tray();
  if (!shell) return;
  if (Status s = shell->set_item_text(item_id, test_item_text(testing)); !s) LOG_ERROR(LogType::Tray, "{}", s.error().message());
  if (Status s = shell->set_item_enabled(item_id, !testing); !s) LOG_ERROR(LogType::Tray, "{}", s.error().message());
}

// Brings the labels and check marks of the installed menu in line with the view without a rebuild.
// It must run on the main thread. Items are neither added nor removed, so nodes new to the view
// appear only with the next rebuild.
void Tray::refresh_proxy_selection(const core_controller::ProxyView& view, const config::IZelto& settings,
                                   const config::IProfiles& profiles) {
  auto shell = shell_tray();
  if (!shell) return;
  struct Key {
    std::string_view name;
    std::optional<std::string_view> provider;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::size_t h = std::hash<std::string_view>{}(k.name);
      return k.provider ? h ^ (std::hash<std::string_view>{}(*k.provider) * 31 + 1) : h;
    }
  };
  // The registry's mutex is held for the whole run: this is the main thread, so the shell's calls
  // below run inline and nothing here waits for another thread.
  std::lock_guard lock(registry_mu_);
  // The records by id, hashed once for the whole menu: the view's ordered map costs a walk of string
  // compares for each of the menu's thousands of nodes.
  using Record = const core_controller::ProxyViewRecord*;
  struct RecordId {
    std::string_view operator()(Record r) const { return r ? std::string_view(r->record_id) : std::string_view(); }
  };
  FlatIndex<Record, RecordId, std::hash<std::string_view>> records(view.records.size());
  // The index stores pointers into the view, which must outlive this call. The key comes from
  // record_id inside the record, not from the map's key, so a member is found only if the two
  // agree.
  for (const auto& [id, record] : view.records) records.insert(&record);
  using Member = const core_controller::ProxyViewMember*;
  auto record_of = [&](const core_controller::ProxyViewMember& m) -> Record {
    if (m.kind != core_controller::ProxyViewMember::Kind::Node) return nullptr;
    const Record* r = records.find(std::string_view(m.record_id));
    return r ? *r : nullptr;
  };
  // A member without a record counts as having no provider, so it can match only a menu node that
  // has none.
  auto provider_of = [](Record r) -> std::optional<std::string_view> {
    if (r && r->source.provider_name) return *r->source.provider_name;
    return std::nullopt;
  };
  struct MemberName {
    std::string_view operator()(Member m) const { return m ? std::string_view(m->name) : std::string_view(); }
  };
  // A member with its record: a node's label needs only the record's delays.
  struct Found {
    Member member = nullptr;
    Record record = nullptr;
  };
  struct KeyOfFound {
    Key operator()(const Found& f) const {
      if (!f.member) return {};
      if (f.record && f.record->source.provider_name) return Key{f.member->name, *f.record->source.provider_name};
      return Key{f.member->name, std::nullopt};
    }
  };
  for (auto& [name, entry] : registry_) {
    const core_controller::ProxyViewGroup* group = find_view_group(view, name);
    // A group that the view lacks or shows as empty keeps its present labels and marks.
    if (!group || group->members.empty()) continue;
    const std::string url = latency_test_url(*group, settings, profiles);
    // Items match members by name and provider. While a group's names are all different, the name
    // alone finds the only candidate and its provider is checked on the hit; only a group holding
    // one name twice (from two providers) is indexed by both.
    FlatIndex<Member, MemberName, std::hash<std::string_view>> by_name(group->members.size());
    bool names_unique = true;
    // Once false, the result stays false: the members a, b, a give true, true, false.
    for (const auto& m : group->members) names_unique = by_name.insert(&m) && names_unique;
    std::optional<FlatIndex<Found, KeyOfFound, KeyHash>> by_key;
    if (!names_unique) {
      by_key.emplace(group->members.size());
      for (const auto& m : group->members) by_key->insert(Found{&m, record_of(m)});
    }
    for (auto& node : entry.nodes) {
      const std::optional<std::string_view> node_provider =
          node.provider ? std::optional<std::string_view>(*node.provider) : std::nullopt;
      Found found;
      if (by_key) {
        // With the name n from the providers p and q, the keys (n, p) and (n, q) differ, so each
        // item finds its own member.
        const Found* hit = by_key->find(Key{node.name, node_provider});
        if (!hit) continue;
        found = *hit;
      } else {
        const Member* hit = by_name.find(std::string_view(node.name));
        if (!hit) continue;
        found = Found{*hit, record_of(**hit)};
        // The same name from another provider is a different node, so the item is left as it is.
        if (provider_of(found.record) != node_provider) continue;
      }
      // A node's label is compared in its parts; only a changed one is built.
      std::optional<std::string> label;
      if (found.record) {
        const DelayText delay = delay_text(record_delay(*found.record, url), settings);
        // node.label is the text the item shows now. Checking it piece by piece avoids building a
        // string for each unchanged node.
        if (!label_reads(node.label, found.member->name, delay.view()))
          label = node_label(found.member->name, record_delay(*found.record, url), settings);
      } else if (std::string text = format_node_label(view, *found.member, url, settings); text != node.label) {
        label = std::move(text);
      }
      // If the group has no current selection, every mark is cleared.
      const bool wanted = group->now && *group->now == node.name;
      if (label) {
        // The stored label changes only when the shell accepted the text; after a failure it still
        // differs, so the next refresh tries again.
        if (Status s = shell->set_item_text(node.item_id, *label); s) node.label = std::move(*label);
        else LOG_WARN(LogType::Tray, "Failed to refresh proxy latency: {}", s.error().message());
      }
      auto checked = shell->item_checked(node.item_id);
      if (!checked) {
        LOG_WARN(LogType::Tray, "Failed to read proxy selection: {}", checked.error().message());
        continue;
      }
      // Writes only on a difference, so a refresh with an unchanged selection sets no marks.
      if (*checked != wanted)
        if (Status s = shell->set_item_checked(node.item_id, wanted); !s) LOG_ERROR(LogType::Tray, "{}", s.error().message());
    }
  }
}

bool Tray::group_under_test(const std::string& group) const {
  std::lock_guard lock(testing_mu_);
  return testing_.contains(group);
}
// True only for the caller that added the name. Of two starts for one group the second gets false,
// until unmark_group_under_test removes the name.
bool Tray::mark_group_under_test(const std::string& group) {
  std::lock_guard lock(testing_mu_);
  return testing_.insert(group).second;
}
void Tray::unmark_group_under_test(const std::string& group) {
  std::lock_guard lock(testing_mu_);
  testing_.erase(group);
}
std::set<std::string> Tray::groups_under_test() const {
  std::lock_guard lock(testing_mu_);
  return testing_;
}

// A copy taken under the lock; changing it does not affect the tray.
GroupRegistry Tray::group_registry() const {
  std::lock_guard lock(registry_mu_);
  return registry_;
}


}  // namespace tolvane::core::tray
