#include "src/notify/handle.h"

#include <atomic>
#include <mutex>

#include "core-controller/client/mihomo.h"
#include "libs/base/panic.h"
#include "src/notify/notification.h"

namespace tolvane::notify {
struct HandleRoot::State {
  std::mutex init_mutex;
  std::atomic<std::shared_ptr<platform::shell::App>> app;
  std::atomic<bool> exiting{false};
};

namespace {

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

}  // namespace tolvane::notify
