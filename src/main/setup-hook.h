// `setup_app`: the shell's setup hook, called once on the main thread when the event loop starts.
//
// It never fails towards the shell. Its steps form two stages, "pre-init" (the application handle,
// the work folder and logging, autostart, deep links, window state) and "window-core" (the resolve
// sequence, the scheme and server check, the console signals). A panic inside a stage ends only that
// stage and is reported on standard error and in the log, so the program always reaches its event
// loop, with whatever the failed stage did not set up missing.
#pragma once

#include <exception>
#include <string_view>

#include "platform/shell/app.h"
#include "src/main/startup-parts.h"

namespace tolvane::main {

void setup_app(const platform::shell::AppHandle& app, const StartupParts& parts);

// "[clash-zelto] panic during app setup (STAGE), continuing in degraded mode: MESSAGE" on standard
// error and the same in the log; the message is the payload's text, or "unknown panic payload".
void report_setup_panic(std::string_view stage, std::exception_ptr payload);

}  // namespace tolvane::main
