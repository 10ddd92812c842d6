#include "src/notify/handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core-controller/client/mihomo.h"
#include "libs/base/panic.h"
#include "libs/runtime/sleep.h"
#include "src/notify/notification.h"

namespace tolvane::notify {

// The kinds one burst of refresh requests collects, each at most once, in first-request order.
// The burst's task owns it; the root only sees it while that task lives, so a task dropped with its
// runtime (a stop before the window ended) takes its list along and the next request opens a new
// burst.
struct RefreshBurst {
  std::vector<RefreshKind> kinds;
};

struct HandleRoot::State {
  std::mutex init_mutex;
  std::atomic<std::shared_ptr<platform::shell::App>> app;
  std::atomic<bool> exiting{false};
  std::mutex burst_mutex;
  std::weak_ptr<RefreshBurst> open_burst;
};

namespace {

constexpr auto kBurstWindow = std::chrono::milliseconds(20);

// Held as a shared pointer, so a reader that loaded it keeps the state alive past the root's end.
std::atomic<std::shared_ptr<HandleRoot::State>> g_state;

std::shared_ptr<HandleRoot::State> live_state() {
  auto state = g_state.load();
  if (!state) panic("no application handle root is live");
  return state;
}

std::shared_ptr<platform::shell::App> stored_app() {
  auto state = g_state.load();
  return state ? state->app.load() : nullptr;
}

// Sends what the burst collected to the root it was opened under: a later root's application never
// sees an earlier root's refreshes.
runtime::Task<void> announce_burst(std::shared_ptr<HandleRoot::State> state, std::shared_ptr<RefreshBurst> burst) {
  co_await runtime::sleep(kBurstWindow);
  std::vector<RefreshKind> taken;
  {
    std::lock_guard lock(state->burst_mutex);
    taken.swap(burst->kinds);
    if (state->open_burst.lock() == burst) state->open_burst.reset();
  }
  for (RefreshKind kind : taken) {
    if (state->exiting.load()) break;
    auto app = state->app.load();
    if (!app) panic("App handle not initialized");
    emit_frontend_event(platform::shell::AppHandle(std::move(app)), FrontendEvent::of(static_cast<FrontendEvent::Kind>(kind)));
  }
}

}  // namespace

HandleRoot::HandleRoot() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> none;
  if (!g_state.compare_exchange_strong(none, state_)) panic("an application handle root is already live");
}

HandleRoot::~HandleRoot() {
  auto self = state_;
  g_state.compare_exchange_strong(self, nullptr);
}

void Handle::init(platform::shell::AppHandle app) {
  auto state = live_state();
  std::lock_guard lock(state->init_mutex);
  if (state->app.load()) panic("failed to set global app handle");
  state->app.store(app.shared());
}

platform::shell::AppHandle Handle::app_handle() {
  auto app = stored_app();
  if (!app) panic("App handle not initialized");
  return platform::shell::AppHandle(std::move(app));
}

std::optional<platform::shell::AppHandle> Handle::try_app_handle() {
  auto app = stored_app();
  if (!app) return std::nullopt;
  return platform::shell::AppHandle(std::move(app));
}

bool Handle::is_exiting() {
  auto state = g_state.load();
  return state && state->exiting.load();
}

void Handle::set_exiting(bool exiting) { live_state()->exiting.store(exiting); }

void Handle::send_event(FrontendEvent event) {
  if (is_exiting()) return;
  emit_frontend_event(app_handle(), std::move(event));
}

std::shared_ptr<core_controller::Mihomo> Handle::mihomo() {
  return app_handle().state<core_controller::Mihomo>();
}

void Handle::show_notification(const std::string& title, const std::string& body) {
  auto app = app_handle();
  auto plugin = app.state<platform::shell::Notifications>();
  discard(plugin->show(title, body), "a notification that cannot be shown has nowhere else to go");
}

void Handle::request_refresh(RefreshKind kind) {
  // Without a root there is no front end to reload.
  auto state = g_state.load();
  if (!state) return;
  std::shared_ptr<RefreshBurst> opened;
  {
    std::lock_guard lock(state->burst_mutex);
    if (auto open = state->open_burst.lock()) {
      if (std::find(open->kinds.begin(), open->kinds.end(), kind) == open->kinds.end()) open->kinds.push_back(kind);
      return;
    }
    opened = std::make_shared<RefreshBurst>();
    opened->kinds.push_back(kind);
    state->open_burst = opened;
  }
  // Only the request that opens a burst starts a task; it will send the later kinds too.
  runtime::spawn(runtime::shared(), announce_burst(std::move(state), std::move(opened)));
}

}  // namespace tolvane::notify
