/*
 * Maps events of the shell's loop onto the callbacks in `StartupParts`. The exiting flag in
 * `Handle` is the shared state: it decides whether closes and exit requests are held back and
 * whether the loop's end still needs a clean-up. Window events count only for the window labelled
 * "main", and its focus changes continue as a task on the shared runtime.
 */
#include "src/main/run-events.h"

#include "libs/logging/log.h"
#include "trace-sink/log-pipeline.h"
#include "src/notify/handle.h"

namespace tolvane::main {
namespace {

using namespace platform::shell;
using notify::Handle;

}  // namespace


void on_main_window_close_requested(RunEvent& event) {
  if (Handle::is_exiting()) return;
  // Comes before the lookups, so the close is held back even with no app handle or window to hide.
  event.prevent();
  auto app = Handle::try_app_handle();
  if (!app) return;
  if (auto window = (*app)->get_window("main")) discard(window->hide(), "a window already gone needs no hiding");
}

runtime::Task<void> handle_main_window_focus(const StartupParts& parts, bool focused) {
  auto settings = co_await parts.settings(SettingsView::Committed);
  // An unset value counts as true, so only an explicit false ties hotkeys to focus.
  if (settings.enable_global_hotkey.value_or(true)) co_return;
  if (focused) {
    co_await parts.register_hotkeys();
  } else {
    parts.unregister_hotkeys();
  }
}

void handle_run_event(const StartupParts& parts, const AppHandle&, RunEvent& event) {
  switch (event.kind()) {
    case RunEvent::Kind::Ready:
    case RunEvent::Kind::Resumed:
      if (Handle::is_exiting()) return;
      // The flag may have been set on another thread meanwhile.
      if (Handle::is_exiting()) {
        LOG_DEBUG(LogType::System, "应用正在退出，跳过处理");
        return;
      }
      LOG_INFO(LogType::System, "应用就绪");
      parts.mark_ready();
      return;
    case RunEvent::Kind::ExitRequested:
      // Tested before the exit code, so lightweight mode holds back even a request that carries
      // one.
      if (parts.lightweight_active() && !Handle::is_exiting()) {
        event.prevent();
        return;
      }
      if (event.exit_code()) return;
      event.prevent();
      if (Handle::is_exiting()) return;  // a quit or restart asks for its own exit
      // Blocks the event loop until the quit finishes; a failure is only logged and the exit stays
      // prevented.
      if (auto quit = runtime::block_on(runtime::shared(), parts.quit()); !quit)
        LOG_FAILURE(LogType::System, quit.error());
      return;
    case RunEvent::Kind::WindowCloseRequested:
      if (event.window_label() != "main") return;
      on_main_window_close_requested(event);
      parts.main_window_close_requested();
      return;
    case RunEvent::Kind::WindowFocused:
      if (event.window_label() != "main") return;
      if (event.focused()) parts.main_window_focused();
      // The task keeps `parts` by reference across its awaits; `run_to_end` shuts the runtime down
      // while its steps still hold them.
      runtime::spawn(runtime::shared(), handle_main_window_focus(parts, event.focused()));
      return;
    case RunEvent::Kind::Exit:
      if (!Handle::is_exiting()) {
        Handle::set_exiting(true);
        parts.session_end_cleanup();
      }
      LOG_INFO(LogType::System, "Application exited");
      trace_sink::flush_logging();
      return;
  }
}

}  // namespace tolvane::main
