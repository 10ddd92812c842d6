// How an event travels to the front end, the notice shortcut, and the notification scope.
//
// Events are turned into wire name and payload on the sender's thread and emitted on the shell's
// main thread, and only while a window labelled "main" exists; the shell then delivers them to
// every web view and listener of that name. The notification scope is a task-local marker telling
// the system-proxy code which user action a settings patch performs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/task-local.h"
#include "libs/runtime/task.h"
#include "platform/shell/app.h"
#include "src/notify/contract.h"

namespace tolvane::notify {

// Converts the event and hands its emission to the main thread. The direct path for
// "zelto://pending-failures-changed", which must go out also while the program exits.
void emit_frontend_event(const platform::shell::AppHandle& app, FrontendEvent event);
// On the main thread: emits when the "main" window exists, else drops the event silently.
void emit_on_main_thread(const platform::shell::AppHandle& app, std::string_view event,
                         const platform::shell::Answer& payload);

// Sends a notice through `Handle::send_event`.
void notice_message(NoticeStatus status, std::string&& message);
void notice_message(NoticeStatus status, std::string_view message);
inline void notice_message(NoticeStatus status, const char* message) {
  notice_message(status, std::string_view(message));
}

// The system-proxy operation of a pending failure; the scope carries only the first two.
enum class SystemProxyOperation : std::uint8_t {
  SystemProxyEnable,
  SystemProxyDisable,
  SystemProxyRestore,
  SystemProxyGuard,
};
[[nodiscard]] std::string_view system_proxy_operation_name(SystemProxyOperation op);  // "systemProxyEnable", …

namespace detail {
extern const runtime::TaskLocal<SystemProxyOperation> kNotificationScope;
}

// Awaits `op` with the scope set for the current task; code inside, at any depth of awaiting, sees
// it; other tasks, including tasks `op` spawns, do not.
template <class T>
runtime::Task<T> with_notification_scope(SystemProxyOperation operation, runtime::Task<T> op) {
  return detail::kNotificationScope.scope(operation, std::move(op));
}

// The operation of the enclosing scope, or nothing outside one.
[[nodiscard]] std::optional<SystemProxyOperation> current_notification_scope();

}  // namespace tolvane::notify
