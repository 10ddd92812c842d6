// `handle_run_event`: what the program does with each event of the shell's event loop.
//
// Ready (and resumed) marks the application ready, which opens the embedded server's hand-over
// routes. A close request of the main window hides it instead, unless the program is exiting. An
// exit request that carries a code goes through; one without a code (the shell raising it by
// itself) is prevented and turned into a full quit, or simply prevented in lightweight mode, where
// the program lives on in the tray. When the loop ends without a quit (the session ends), the
// bounded clean-up runs; in every case "Application exited" is logged and the log flushed.
#pragma once

#include <atomic>

#include "platform/shell/app.h"
#include "src/main/startup-parts.h"

namespace tolvane::main {


void handle_run_event(const StartupParts& parts, const platform::shell::AppHandle& app,
                      platform::shell::RunEvent& event);

// Hides the main window instead of closing it, unless the program is exiting.
void on_main_window_close_requested(platform::shell::RunEvent& event);

// With `enable_global_hotkey` false the hotkeys live only while the main window has the focus.
runtime::Task<void> handle_main_window_focus(const StartupParts& parts, bool focused);

}  // namespace tolvane::main
