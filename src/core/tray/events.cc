// The tray's event intake and what its items and clicks do: the menu actions, the proxy pick, the
// group latency test, the icon click and the selection sync.
#include <algorithm>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/core/tray/labels.h"
#include "src/core/tray/tray.h"

namespace tolvane::core::tray {
namespace {

using notify::Handle;
using platform::shell::TrayEvent;

constexpr std::int64_t kClickGapMs = 300, kHoverGapMs = 1000;
constexpr std::size_t kProbesInFlight = 10;

// One compare-and-set of the stamp past its gap; a clock set back passes too.
bool pass(std::atomic<std::int64_t>& stamp, std::int64_t gap) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock().system_now().time_since_epoch()).count();
  if (now < 0) now = 0;
  std::int64_t last = stamp.load();
  // With a stamp of 1000 and a gap of 300, 1299 is refused and 1300 passes. A refusal leaves the
  // stamp alone, so the gap runs from the last accepted event and a steady stream of clicks cannot
  // block itself for good.
  if (last <= now && now < last + gap) return false;
  // When two threads read the same stamp, only one exchange succeeds; the other call returns false
  // as if it had come too early.
  return stamp.compare_exchange_strong(last, now);
}

// What one probe asks for: a proxy name, and the provider it comes from when it has one.
struct Target {
  std::string name;
  std::optional<std::string> provider;
};

}  // namespace

bool Tray::should_handle_click() {
  if (pass(last_click_ms_, kClickGapMs)) return true;
  LOG_DEBUG(LogType::Tray, "tray click rate limited");
  return false;
}

bool Tray::should_handle_hover() { return pass(last_hover_ms_, kHoverGapMs); }

void Tray::on_menu_event(std::string id) {
  // Menu picks and left clicks on the icon share one stamp, so either is dropped within 300 ms of
  // the other. The limit is tested first, which means that an event with an empty id uses up the
  // gap too.
  if (!should_handle_click() || id.empty()) return;
  runtime::spawn(runtime::shared(), handle_menu_event(std::move(id)));
}

void Tray::on_tray_icon_event(const TrayEvent& event) {
  auto self = shared_from_this();
  switch (event.kind) {
    case TrayEvent::Kind::Enter:
      if (should_handle_hover()) runtime::spawn(runtime::shared(), sync_proxy_selection_task());
      return;
    case TrayEvent::Kind::Click:
      // Only the press counts, so the release of the same click does nothing. A right press goes
      // on to the selection sync below but runs no click action.
      if (!event.down || event.button == TrayEvent::Button::Middle) return;
      // Started before the click limit is tested, so a left click that is refused as too quick
      // still brings the selection up to date.
      runtime::spawn(runtime::shared(), sync_proxy_selection_task());
      if (event.button == TrayEvent::Button::Left && should_handle_click())
        runtime::spawn(runtime::shared(), handle_click());
      return;
    case TrayEvent::Kind::DoubleClick:
    case TrayEvent::Kind::Move:
    case TrayEvent::Kind::Leave:
    case TrayEvent::Kind::MenuItem: return;
  }
}

runtime::Task<void> Tray::handle_menu_event(std::string id) {
  // The task holds the tray: the program may drop its reference while an action runs.
  auto self = shared_from_this();
  auto& s = *services_;
  if (id == "tray_dashboard") {
    LOG_INFO(LogType::Tray, "托盘菜单点击: 打开窗口");
    // A true result means that the window is already up; showing it is left for the case where
    // leaving lightweight mode did not do so.
    const bool shown = co_await s.exit_lightweight_mode();
    if (!shown) co_await s.show_main_window();
  } else if (id == "tray_rule_mode" || id == "tray_global_mode" || id == "tray_direct_mode") {
    // Cuts the five characters of "tray_" and the five of "_mode": "tray_rule_mode" has 14, so 4
    // are kept and the mode is "rule".
    std::string mode = id.substr(5, id.size() - 10);
    LOG_INFO(LogType::ProxMode, "Switch Proxy Mode To: {}", mode);
    co_await s.change_clash_mode(std::move(mode));
  } else if (id == "tray_system_proxy") {
    co_await s.toggle_system_proxy();
  } else if (id == "tray_tun_mode") {
    co_await s.toggle_tun_mode();
  } else if (id == "tray_close_all_connections") {
    if (Status closed = co_await s.close_all_connections(); !closed)
      LOG_ERROR(LogType::Tray, "Failed to close all connections from tray: {}", closed.error().message());
  } else if (id == "tray_lightweight_mode") {
    // The menu shows the outcome.
    const bool in = s.lightweight_active();
    // Both tests use the state read before the first await. Asking again after the exit could find
    // the mode off and enter it straight away.
    if (in) co_await s.exit_lightweight_mode();
    if (!in) co_await s.enter_lightweight_mode();
  } else if (id == "tray_copy_env") {
    co_await s.copy_clash_env();
  } else if (id == "tray_conf_dir" || id == "tray_core_dir" || id == "tray_logs_dir") {
    co_await s.open_folder(id);
  } else if (id == "tray_app_log") {
    s.open_app_log();
  } else if (id == "tray_core_log") {
    co_await s.open_core_log();
  } else if (id == "tray_restart_clash") {
    if (Status restarted = co_await s.restart_core(); !restarted) {
      const std::string text = restarted.error().full();
      notify::notice_message(notify::NoticeStatus::SetConfigError, text);
      LOG_ERROR(LogType::Core, "restart core failed: {}", text);
    } else {
      Handle::request_refresh(notify::RefreshKind::ClashConfig);
    }
  } else if (id == "tray_restart_app") {
    co_await s.restart_app();
  } else if (id == "tray_exit") {
    co_await s.quit();
  } else if (id.starts_with("profiles_")) {
    const std::string uid = id.substr(9);
    if (Status switched = co_await s.switch_profile(uid); !switched)
      LOG_ERROR(LogType::Config, "toggle proxy profile {} failed: {}", uid, switched.error().message());
  } else if (id.starts_with("tray_test_latency")) {
    // "tray_test_latency" is 17 characters long, so the group starts at 18 and may hold
    // underscores itself. An id without the underscore at 17 is ignored without a log line.
    if (id.size() > 17 && id[17] == '_') co_await test_group_latency(id.substr(18));
  } else if (id.starts_with("proxy_")) {
    co_await select_proxy(id);
  } else {
    LOG_DEBUG(LogType::Tray, "Unhandled tray menu event: {}", id);
  }
}

runtime::Task<void> Tray::select_proxy(std::string id) {
  // The installed menu knows which (group, member) an item id stands for, also where a group's name
  // holds underscores; only an id it does not hold once is split at the first underscore.
  std::optional<std::pair<std::string, std::string>> pick;
  int found = 0;
  {
    // The lock covers the search alone and is released before the first await; a task may resume
    // on another thread, where a std::mutex could not be unlocked.
    std::lock_guard lock(registry_mu_);
    for (const auto& [group, entry] : registry_)
      for (const auto& node : entry.nodes)
        if (node.item_id == id && !(pick && pick->first == group && pick->second == node.name)) {
          if (++found == 1) pick = std::pair{group, node.name};
        }
  }
  // "proxy_a_b_c" becomes group "a" and member "b_c" here. An id with no further underscore names
  // no member, and nothing is selected.
  if (found != 1) {
    const std::string rest = id.substr(6);
    const auto cut = rest.find('_');
    if (cut == std::string::npos) co_return;
    pick = std::pair{rest.substr(0, cut), rest.substr(cut + 1)};
  }
  const auto [group, proxy] = *pick;
  auto& s = *services_;
  // The choice is remembered only after the core has accepted it, so a failed switch does not
  // overwrite the stored selection.
  if (Status first = co_await s.select_node(group, proxy); first) {
    co_await s.remember_selected_node(group, proxy);
    Handle::request_refresh(notify::RefreshKind::ProxyConfig);
    discard(co_await update_menu(), "the menu keeps what it shows");
    co_return;
  } else {
    LOG_ERROR(LogType::Tray, "切换代理失败: {}", first.error().message());
  }
  // Reached only when the first attempt failed; it is repeated once, at once, and a second failure
  // ends the action with nothing remembered.
  if (Status second = co_await s.select_node(group, proxy); !second) {
    LOG_ERROR(LogType::Tray, "代理切换最终失败: {}", second.error().message());
    co_return;
  }
  LOG_INFO(LogType::Tray, "代理切换回退成功: {} -> {}", group, proxy);
  co_await s.remember_selected_node(group, proxy);
  discard(co_await update_menu(), "the menu keeps what it shows");
}

runtime::Task<void> Tray::test_group_latency(std::string group) {
  LOG_INFO(LogType::Tray, "Tray menu: test group latency {}", group);
  // Has to come before the guard exists: a call whose mark is refused returns here without
  // unmarking the group for the test that holds it.
  if (!mark_group_under_test(group)) co_return;
  // Every way out, the task's drop included, takes the group off the set and relabels its item.
  struct EndGuard {
    std::shared_ptr<Tray> tray;
    std::string group;
    ~EndGuard() {
      tray->unmark_group_under_test(group);
      tray->post_latency_test_item_refresh(group);
    }
  } guard{shared_from_this(), group};
  // Sent once the group is marked, so that the item can show the running test; the guard sends the
  // second refresh after unmarking.
  post_latency_test_item_refresh(group);
  auto reading = services_->proxy_view(std::nullopt);
  auto view = co_await std::move(reading);
  if (!view) {
    LOG_WARN(LogType::Tray, "Failed to read proxies for tray latency test: {}", view.error().message());
    co_return;
  }
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  // Points into the view, which lives in this coroutine's frame, so the record and its members
  // stay valid across the awaits below.
  const core_controller::ProxyViewGroup* record = find_view_group(*view, group);
  if (!record) {
    LOG_WARN(LogType::Tray, "Tray latency test group not found: {}", group);
    co_return;
  }
  auto profiles = store->profiles()->latest();
  const std::string url = latency_test_url(*record, *settings, *profiles);
  const auto timeout = static_cast<std::uint32_t>(latency_timeout_ms(*settings));
  auto targets = std::make_shared<std::vector<Target>>();
  for (const auto& m : record->members) {
    if (m.kind == core_controller::ProxyViewMember::Kind::Unresolved) continue;
    // The default is the member's own name without a provider. It stays so for groups, for nodes
    // whose record is not in the view and for nodes that come from no provider.
    Target t{m.name, std::nullopt};
    if (m.kind == core_controller::ProxyViewMember::Kind::Node)
      if (auto r = view->records.find(m.record_id); r != view->records.end() && r->second.source.provider_name)
        t = Target{r->second.source.proxy_name, r->second.source.provider_name};
    targets->push_back(std::move(t));
  }
  // Up to ten probes at a time, started in target order.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto services = services_;
  // The lambda captures nothing on purpose: a coroutine does not keep its closure alive, whereas
  // parameters taken by value are copied into its frame and last until the worker ends.
  auto worker = [](std::shared_ptr<TrayServices> services, std::shared_ptr<std::vector<Target>> targets,
                   std::shared_ptr<std::atomic<std::size_t>> next, std::string url,
                   std::uint32_t timeout) -> runtime::Task<void> {
    // Each worker claims the next index in one atomic step, so no target is probed twice. With 3
    // targets the indexes 0 to 2 are handed out, and a worker that draws 3 or more stops.
    for (std::size_t i; (i = next->fetch_add(1)) < targets->size();) {
      const Target& t = (*targets)[i];
      if (Status probed = co_await services->probe(t.name, t.provider, url, timeout); !probed)
        LOG_DEBUG(LogType::Tray, "Tray latency test failed: {} - {}", t.name, probed.error().message());
    }
  };
  std::vector<runtime::JoinHandle<void>> workers;
  // Never more workers than targets: 4 targets start 4, 25 start 10, and an empty list starts none
  // and goes straight on to the sync.
  for (std::size_t w = 0; w < std::min(kProbesInFlight, targets->size()); ++w) {
    auto work = worker(services, targets, next, url, timeout);
    workers.push_back(runtime::spawn(std::move(work)));
  }
  // Waits for every worker, so the sync and the refresh below come after the last probe has ended,
  // failed probes included.
  for (auto& w : workers) discard(co_await w.join(), "a probe logs its own failure");
  services_->sync_tray_proxy_selection();
  Handle::request_refresh(notify::RefreshKind::ProxyConfig);
}

runtime::Task<void> Tray::handle_click() {
  auto self = shared_from_this();
  auto settings = (co_await config::Config::global())->settings()->committed();
  // An unset choice means the main window. Text that matches none of the four known names is
  // logged as "Unknown" and ends in the warning below, with no action.
  const std::string event = settings->tray_event.value_or("main_window");
  const char* name = event == "system_proxy" ? "SystemProxy"
                     : event == "tun_mode"   ? "TunMode"
                     : event == "main_window" ? "MainWindow"
                     : event == "tray_menu"  ? "TrayMenu"
                                             : "Unknown";
  LOG_DEBUG(LogType::Tray, "tray event: {}", name);
  auto& s = *services_;
  if (event == "system_proxy") {
    co_await s.toggle_system_proxy();
  } else if (event == "tun_mode") {
    co_await s.toggle_tun_mode();
  } else if (event == "main_window") {
    const bool shown = co_await s.exit_lightweight_mode();
    if (!shown) co_await s.show_main_window();
  } else if (event != "tray_menu") {
    LOG_WARN(LogType::Tray, "invalid tray event: {}", event);
  }
}

runtime::Task<void> Tray::sync_proxy_selection_task() {
  // Does not wait for the gate: if it is held elsewhere this sync is dropped, so hovers and clicks
  // do not pile up behind each other.
  auto guard = try_gate();
  if (!guard) co_return;
  {
    std::lock_guard lock(registry_mu_);
    // Without registered groups there is no selection to correct, so the core is not asked at all.
    if (registry_.empty()) co_return;
  }
  if (Handle::is_exiting()) co_return;
  // The time limit bounds how long the gate stays held by a slow core; on a timeout or an error
  // the menu stays as it is.
  auto reading = runtime::timeout(kViewReadLimit, services_->proxy_view(kProviderReadLimit));
  auto read = co_await std::move(reading);
  if (!read) co_return;
  const bool unavailable = read->provider_state == core_controller::ProxyViewProviderState::Unavailable;
  bool differs = false;
  {
    std::lock_guard lock(registry_mu_);
    // One group recorded under the other provider state is enough: the job below is then not
    // posted, and the services' own sync takes over.
    for (const auto& [name, entry] : registry_)
      if (entry.providers_unavailable != unavailable) {
        differs = true;
        break;
      }
  }
  if (differs) {
    // The gate is released before the services are called, so the sync they start does not find it
    // held by this task.
    guard.reset();
    services_->sync_tray_proxy_selection();
    co_return;
  }
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  auto profiles = store->profiles()->latest();
  auto app = this->app();
  if (!app) co_return;
  // The job holds the lock until it has run on the main thread, or until it is dropped unrun.
  auto held = std::make_shared<draft::DraftEditGuard>(std::move(*guard));
  // The view moves to shared ownership because the job may run after this coroutine has finished
  // and its frame is gone.
  auto view = std::make_shared<core_controller::ProxyView>(std::move(*read));
  auto posted = (*app)->run_on_main_thread([self = shared_from_this(), held, view, settings, profiles]() mutable {
    self->refresh_proxy_selection(*view, *settings, *profiles);
    // Frees the gate as soon as the refresh is done, whatever copies of the shared pointer still
    // exist.
    held->reset();
  });
  if (!posted) LOG_ERROR(LogType::Tray, "{}", posted.error().message());
}

}  // namespace tolvane::core::tray
