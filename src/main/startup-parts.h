// The pieces of the program that the start-up, the setup hook and the run-event handler call but
// that live in other subsystems: the settings store, the home's default files, the resolve
// sequence, deep links, console signals, quit, lightweight mode and hotkeys.
//
// They form one interface, `StartupParts`, that `run` hands the setup hook and the run-event handler:
// the program object builds `ProgramParts`, the smallest real behaviour of each piece until its
// subsystem takes over; tests build a double (tests/parts-double.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/hotkey/hotkey.h"
#include "src/core/lightweight/lightweight.h"
#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/core/hotkey/hotkey.h"
#include "src/core/lightweight/lightweight.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::utils::server {
class EmbeddedServer;
}  // namespace tolvane::utils::server

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::feat::window {
class ExitServices;
}  // namespace tolvane::feat::window

namespace tolvane::feat::deep_link {
class DeepLinkServices;
}  // namespace tolvane::feat::deep_link

namespace tolvane::feat::sysopt {
class Sysopt;
}  // namespace tolvane::feat::sysopt

namespace tolvane::signal {
class ConsoleSignals;
}  // namespace tolvane::signal

namespace tolvane::main {

// Which value of the settings layer a reader wants.
enum class SettingsView {
  Latest,     // the pending draft when there is one, else the committed value
  Committed,  // what was last committed
};

class StartupParts {
 public:
  virtual ~StartupParts() = default;

  // The settings record as the configuration store holds it.
  [[nodiscard]] virtual runtime::Task<config::IZelto> settings(SettingsView view) const = 0;
  // The home's folders and default files (init_config); housekeeping starts after it succeeds.
  [[nodiscard]] virtual runtime::Task<Status> init_config() const = 0;
  // The start-up resolve sequence, started by the setup hook and never awaited.
  [[nodiscard]] virtual runtime::Task<void> resolve_setup() const = 0;
  // The URL-scheme registration and the embedded server's reservation check, beside it.
  [[nodiscard]] virtual runtime::Task<void> scheme_and_server_check() const = 0;
  // The shell is ready: opens the embedded server's hand-over routes (never closed again).
  virtual void mark_ready() const = 0;
  // Links the shell was asked to open ("deep-link://new-url").
  [[nodiscard]] virtual runtime::Task<void> on_deep_link(std::vector<std::string> urls) const = 0;
  // Installs the console-signal listener that runs `quit`.
  virtual void register_shutdown_signal() const = 0;
  // The interactive quit: on success it has asked the shell to exit with 0; on failure the
  // application stays up.
  [[nodiscard]] virtual runtime::Task<Status> quit() const = 0;
  // Whether lightweight mode is active (the main window is gone, the tray stays).
  [[nodiscard]] virtual bool lightweight_active() const = 0;
  // Registers the configured hotkeys (Hotkey::init without skipping) and unregisters them all.
  [[nodiscard]] virtual runtime::Task<void> register_hotkeys() const = 0;
  virtual void unregister_hotkeys() const = 0;
  // The bounded clean-up when the event loop ends without a quit (the session ends).
  virtual void session_end_cleanup() const = 0;
  // The main window asked to close, or gained the focus: its listeners hear it.
  virtual void main_window_close_requested() const {}
  virtual void main_window_focused() const {}
};

// The program's own parts: the smallest real behaviour of each piece until its subsystem takes
// over, over the program's embedded server. The resolve sequence and the jobs beside it run over
// `startup`, the program's parts as the start-up reaches them; with a core manager the quit stops it.
class ProgramParts : public StartupParts {
 public:
  ProgramParts(utils::server::EmbeddedServer& server, std::shared_ptr<startup::StartupServices> startup,
               std::shared_ptr<core::manager::CoreManager> core = nullptr,
               std::shared_ptr<feat::deep_link::DeepLinkServices> deep_links = nullptr);
  ~ProgramParts() override;

  runtime::Task<config::IZelto> settings(SettingsView view) const override;
  runtime::Task<Status> init_config() const override;
  runtime::Task<void> resolve_setup() const override;
  runtime::Task<void> scheme_and_server_check() const override;
  void mark_ready() const override;
  runtime::Task<void> on_deep_link(std::vector<std::string> urls) const override;
  void register_shutdown_signal() const override;
  // Fails with "the quit was cancelled" when the core did not stop.
  runtime::Task<Status> quit() const override;
  bool lightweight_active() const override { return lightweight_ && lightweight_->is_in_lightweight_mode(); }
  runtime::Task<void> register_hotkeys() const override;
  void unregister_hotkeys() const override;
  void session_end_cleanup() const override;
  void main_window_close_requested() const override;
  void main_window_focused() const override;
  // The hotkeys and lightweight mode, linked once the program has built them.
  void bind_controls(std::shared_ptr<core::hotkey::Hotkey> hotkey, std::shared_ptr<core::lightweight::Lightweight> lightweight) {
    hotkey_ = std::move(hotkey);
    lightweight_ = std::move(lightweight);
  }
  // The system proxy, whose leftover of an earlier run the start (after the configuration) and the
  // quit put right; linked once the program has built it.
  void bind_sysopt(std::shared_ptr<feat::sysopt::Sysopt> sysopt);

 private:
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<startup::StartupServices> startup_;
  std::shared_ptr<core::manager::CoreManager> core_;
  // What a deep link's import calls.
  std::shared_ptr<feat::deep_link::DeepLinkServices> deep_links_;
  // What the quit and the session's end stop and shut down: the core manager and the server.
  std::shared_ptr<feat::window::ExitServices> exit_;
  // The console signals' listener, which runs the quit; it ends before the parts it reaches.
  std::shared_ptr<signal::ConsoleSignals> signals_;
  std::shared_ptr<core::hotkey::Hotkey> hotkey_;
  std::shared_ptr<core::lightweight::Lightweight> lightweight_;
  std::shared_ptr<feat::sysopt::Sysopt> sysopt_;
};

}  // namespace tolvane::main
