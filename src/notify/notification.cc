/*
 * Carries events to the shell's main thread and offers shortcuts for notices and the scope marker.
 * An event becomes name and payload on the calling thread, and a queued closure then emits them if
 * the main window exists. Notices take the route through Handle, which drops them while exiting,
 * whereas direct calls skip that check.
 */
#include "src/notify/notification.h"

#include "libs/logging/log.h"
#include "src/notify/handle.h"

namespace tolvane::notify {

namespace detail {
const runtime::TaskLocal<SystemProxyOperation> kNotificationScope;
}

void emit_frontend_event(const platform::shell::AppHandle& app, FrontendEvent event) {
  auto [name, payload] = event_contract_entry(std::move(event));
  // The closure owns its handle and payload, because it may run after the caller has returned; the
  // name can stay a view since it refers to a literal.
  auto dispatched = app->run_on_main_thread(
      [app, name, payload = std::move(payload)] { emit_on_main_thread(app, name, payload); });
  if (!dispatched)
    LOG_WARN(LogType::Frontend, "Failed to dispatch event on main thread: {}", dispatched.error().message());
}

void emit_on_main_thread(const platform::shell::AppHandle& app, std::string_view event,
                         const platform::shell::Answer& payload) {
  // Checked at emission, so a window that closed after the event was queued still causes a drop.
  if (!app->get_window("main")) return;
  auto emitted = app->emit(event, payload);
  if (!emitted) LOG_WARN(LogType::Frontend, "Event emit failed: {}", emitted.error().message());
}

void notice_message(NoticeStatus status, std::string&& message) {
  Handle::send_event(FrontendEvent::notice(status, std::make_shared<const std::string>(std::move(message))));
}

// Copies the borrowed text, where the overload above moves the caller's string.
void notice_message(NoticeStatus status, std::string_view message) {
  Handle::send_event(FrontendEvent::notice(status, std::make_shared<const std::string>(message)));
}

std::string_view system_proxy_operation_name(SystemProxyOperation op) {
  switch (op) {
    case SystemProxyOperation::SystemProxyEnable: return "systemProxyEnable";
    case SystemProxyOperation::SystemProxyDisable: return "systemProxyDisable";
    case SystemProxyOperation::SystemProxyRestore: return "systemProxyRestore";
    case SystemProxyOperation::SystemProxyGuard: return "systemProxyGuard";
  }
  // Covers only numbers outside the enum.
  return "systemProxyRestore";
}

std::optional<SystemProxyOperation> current_notification_scope() { return detail::kNotificationScope.get(); }

}  // namespace tolvane::notify
