#include "src/main/startup-parts.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/core/notify/handle.h"
#include "libs/signal/console-signals.h"
#include "src/feat/core-ops.h"
#include "src/feat/deep-link/deep-link.h"
#include "src/feat/window/quit.h"
#include "src/feat/window/session-end.h"
#include "src/utils/server/embedded-server.h"
#include "service-client/service-ipc.h"

namespace tolvane::main {
namespace {

using core::notify::Handle;
using namespace platform::shell;

// The settings record of the configuration store.
runtime::Task<config::IZelto> store_settings(SettingsView view) {
  auto store = co_await config::Config::global();
  auto snapshot = view == SettingsView::Latest ? store->settings()->latest() : store->settings()->committed();
  co_return *snapshot;
}

// The main window, made on the main thread when there is none yet.
runtime::Task<void> show_main_window() {
  auto app = Handle::try_app_handle();
  if (!app) co_return;
  auto handle = *app;
  discard(handle->run_on_main_thread([handle] {
    if (handle->get_window("main")) return;
    WindowOptions main_window;
    main_window.label = "main";
    main_window.title = "TolvaneVPN";
    if (auto made = handle->create_window(main_window); !made) LOG_FAILURE(LogType::Window, made.error());
  }), "after the loop ended there is no window to show");
  co_return;
}

// The mixed port moved off a port another program holds before the first core start; a failure is
// recorded (it blocks the core manager's start-up start) and shown.
runtime::Task<void> check_mixed_port(config::port::MixedPortServices& services) {
  auto checked = co_await config::port::ensure_mixed_port(services);
  if (!checked) config::port::log_mixed_fallback_failure(checked.error());
  // A move is told once the core has started on it (or without a core, now).
}

// The resolve sequence's first-start file, the mixed-port check, the window, then the core.
runtime::Task<void> resolve_dns_and_window(std::shared_ptr<config::port::MixedPortServices> mixed_port,
                                           std::shared_ptr<core::manager::CoreManager> core) {
  if (auto dns = co_await config::init_dns_config(); !dns)
    LOG_WARN(LogType::Setup, "DNS config initialization failed: {}", dns.error().full());
  co_await check_mixed_port(*mixed_port);
  // The window does not wait for the core; a quit meanwhile waits for the start to end.
  co_await show_main_window();
  if (core) co_await feat::start_core_at_launch(core);
  else config::port::take_fallback_notice();
}

runtime::Task<void> nothing_yet() { co_return; }

// The scheme registration comes with the settings effects; the reservation check runs now.
runtime::Task<void> check_server_reserved(utils::server::EmbeddedServer* server) {
  auto check = runtime::spawn_blocking([server] { server->check_reserved(); });
  discard(co_await std::move(check), "the check reports what it finds itself");
}

// The quit as the start-up's parts answer it: an error when it was cancelled.
runtime::Task<Status> quit_program(std::shared_ptr<feat::window::ExitServices> services) {
  auto op = feat::window::quit(std::move(services));
  const bool cancelled = co_await std::move(op);
  if (cancelled) co_return fail("the quit was cancelled: the core did not stop");
  co_return Status{};
}

// The resolve sequence, then the automatic backups' settings, which start the schedule when it is on.
runtime::Task<void> resolve_then_refresh_backups(runtime::Task<void> resolve,
                                                 std::shared_ptr<feat::backup::AutoBackupManager> auto_backup) {
  co_await std::move(resolve);
  if (auto_backup) co_await auto_backup->refresh_settings();
}

}  // namespace

ProgramParts::ProgramParts(utils::server::EmbeddedServer& server, std::shared_ptr<service_client::ServiceIpc> ipc,
                           std::shared_ptr<config::port::MixedPortServices> mixed_port,
                           std::shared_ptr<feat::backup::AutoBackupManager> auto_backup,
                           std::shared_ptr<core::manager::CoreManager> core,
                           std::shared_ptr<feat::deep_link::DeepLinkServices> deep_links)
    : server_(server),
      ipc_(std::move(ipc)),
      mixed_port_(std::move(mixed_port)),
      auto_backup_(std::move(auto_backup)),
      core_(std::move(core)),
      deep_links_(deep_links ? std::move(deep_links) : std::make_shared<feat::deep_link::DeepLinkServices>()),
      exit_(std::make_shared<feat::window::ProgramExitServices>(core_, server_)),
      signals_(std::make_shared<signal::ConsoleSignals>()) {}

ProgramParts::~ProgramParts() { signals_.reset(); }

runtime::Task<config::IZelto> ProgramParts::settings(SettingsView view) const { return store_settings(view); }

runtime::Task<Status> ProgramParts::init_config() const { return config::init_config(); }

runtime::Task<void> ProgramParts::resolve_setup() const {
  // Every connection to the service made from here on uses the start-up's settings.
  ipc_->set_ipc_config(service_client::kStartupIpcConfig);
  // The task runs detached and may outlive these parts: it holds what it needs itself.
  return resolve_then_refresh_backups(resolve_dns_and_window(mixed_port_, core_), auto_backup_);
}

runtime::Task<void> ProgramParts::scheme_and_server_check() const { return check_server_reserved(&server_); }

void ProgramParts::mark_ready() const { server_.flags().app_ready = true; }

runtime::Task<void> ProgramParts::on_deep_link(std::vector<std::string> urls) const {
  feat::deep_link::on_deep_link(deep_links_, urls);
  co_return;
}

void ProgramParts::register_shutdown_signal() const {
  signals_->register_shutdown_signal([exit = exit_] { return feat::window::quit(exit); });
}

runtime::Task<Status> ProgramParts::quit() const { return quit_program(exit_); }

void ProgramParts::session_end_cleanup() const { feat::window::run_bounded_session_end_cleanup(exit_); }

runtime::Task<void> ProgramParts::register_hotkeys() const { return nothing_yet(); }

void ProgramParts::unregister_hotkeys() const {
  if (auto app = Handle::try_app_handle())
    if (auto shortcuts = app->try_state<GlobalShortcuts>()) discard(shortcuts->unregister_all(), "the program is ending: the grabs go with it");
}

}  // namespace tolvane::main
