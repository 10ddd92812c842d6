/*
 * Holds the process-wide app pointer and exiting flag that the static methods of Handle share.
 * init has to run before app_handle, and so before mihomo and show_notification, which panic
 * without an app; try_app_handle returns nothing instead.
 */
#include "src/core/notify/handle.h"

#include <atomic>
#include <mutex>

#include "core-controller/client/mihomo.h"
#include "libs/base/panic.h"
#include "src/core/notify/notification.h"

namespace tolvane::core::notify {
namespace {
std::mutex g_init_mutex;
std::atomic<std::shared_ptr<platform::shell::App>> g_app;
std::atomic<bool> g_exiting{false};
}  // namespace

void Handle::init(platform::shell::AppHandle app) {
  // Makes the check and the store one step, so of two concurrent calls one sets the app and the
  // other panics. Readers skip this lock and rely on the atomic.
  std::lock_guard lock(g_init_mutex);
  if (g_app.load()) panic("failed to set global app handle");
  g_app.store(app.shared());
}

platform::shell::AppHandle Handle::app_handle() {
  auto app = g_app.load();
  if (!app) panic("App handle not initialized");
  return platform::shell::AppHandle(std::move(app));
}

std::optional<platform::shell::AppHandle> Handle::try_app_handle() {
  auto app = g_app.load();
  if (!app) return std::nullopt;
  return platform::shell::AppHandle(std::move(app));
}

bool Handle::is_exiting() { return g_exiting.load(); }

void Handle::set_exiting(bool exiting) { g_exiting.store(exiting); }

void Handle::send_event(FrontendEvent event) {
  // Checked before the app is fetched, so while exiting an event is dropped even if no app is set.
  if (is_exiting()) return;
  emit_frontend_event(app_handle(), std::move(event));
}

std::shared_ptr<core_controller::Mihomo> Handle::mihomo() {
  return app_handle().state<core_controller::Mihomo>();
}

void Handle::show_notification(const std::string& title, const std::string& body) {
  auto app = app_handle();
  auto plugin = app.state<platform::shell::Notifications>();
  (void)plugin->show(title, body);
}

namespace testing {
void reset_handle() {
  std::lock_guard lock(g_init_mutex);
  g_app.store(nullptr);
  g_exiting.store(false);
}
}  // namespace testing

}  // namespace tolvane::core::notify
