// The pieces of the program that the start-up, the setup hook and the run-event handler call but
// that live in other subsystems: the settings store, the home's default files, the resolve
// sequence, deep links, console signals, quit, lightweight mode and hotkeys.
//
// Each is one function here so that `run` is wired the same way in the program and in tests. The
// program's defaults are the smallest real behaviour of each piece until its subsystem takes over
// (`default_startup_parts`); tests replace single members.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "src/config/zelto.h"

namespace tolvane::main {

// Which value of the settings layer a reader wants.
enum class SettingsView {
  Latest,     // the pending draft when there is one, else the committed value
  Committed,  // what was last committed
};

struct StartupParts {
  // The settings record as the configuration store holds it.
  std::function<runtime::Task<config::IZelto>(SettingsView)> settings;
  // The home's folders and default files (init_config); housekeeping starts after it succeeds.
  std::function<runtime::Task<Status>()> init_config;
  // The start-up resolve sequence, started by the setup hook and never awaited.
  std::function<runtime::Task<void>()> resolve_setup;
  // The URL-scheme registration and the embedded server's reservation check, beside it.
  std::function<runtime::Task<void>()> scheme_and_server_check;
  // Links the shell was asked to open ("deep-link://new-url").
  std::function<runtime::Task<void>(std::vector<std::string>)> on_deep_link;
  // Installs the console-signal listener that runs `quit`.
  std::function<void(std::function<runtime::Task<Status>()>)> register_shutdown_signal;
  // The interactive quit: on success it has asked the shell to exit with 0; on failure the
  // application stays up.
  std::function<runtime::Task<Status>()> quit;
  // Whether lightweight mode is active (the main window is gone, the tray stays).
  std::function<bool()> lightweight_active;
  // Registers the configured hotkeys (Hotkey::init without skipping) and unregisters them all.
  std::function<runtime::Task<void>()> register_hotkeys;
  std::function<void()> unregister_hotkeys;
  // The bounded clean-up when the event loop ends without a quit (the session ends).
  std::function<void()> session_end_cleanup;
};

// The program's own parts (see above).
[[nodiscard]] StartupParts default_startup_parts();

// The mixed port the core serves on for this run: the fallback port when one was taken, else the
// latest settings' `zelto_mixed_port`, else the latest base configuration's guarded "mixed-port".
[[nodiscard]] runtime::Task<std::uint16_t> effective_mixed_port();

}  // namespace tolvane::main
