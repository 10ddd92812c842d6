#include "src/main/startup-parts.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/main/startup/resolve-setup.h"
#include "src/notify/handle.h"
#include "libs/signal/console-signals.h"
#include "src/feat/core-ops.h"
#include "src/feat/deep-link/deep-link.h"
#include "src/feat/sysopt/proxy-control.h"
#include "src/feat/window/quit.h"
#include "src/feat/window/session-end.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/url/mask.h"

namespace tolvane::main {
namespace {

using notify::Handle;
using namespace platform::shell;

// The settings record of the configuration store.
runtime::Task<config::IZelto> store_settings(SettingsView view) {
  auto store = co_await config::Config::global();
  auto snapshot = view == SettingsView::Latest ? store->settings()->latest() : store->settings()->committed();
  co_return *snapshot;
}

// The jobs are started from a task of the runtime, on its blocking pool, and not waited for.
runtime::Task<void> start_scheme_and_server_jobs(std::shared_ptr<startup::StartupServices> services) {
  startup::spawn_scheme_and_server_jobs(std::move(services));
  co_return;
}

// The quit as the start-up's parts answer it: an error when it was cancelled.
runtime::Task<Status> quit_program(std::shared_ptr<feat::window::ExitServices> services) {
  auto op = feat::window::quit(std::move(services));
  const bool cancelled = co_await std::move(op);
  if (cancelled) co_return fail("the quit was cancelled: the core did not stop");
  co_return Status{};
}

// The configuration, then what an earlier run left of its proxy on the desktop (a kill, a crash, a
// run whose core never got ready), before this run's core can write its own.
runtime::Task<Status> init_config_and_put_back(std::shared_ptr<feat::sysopt::Sysopt> sysopt) {
  Status configured = co_await config::init_config();
  if (configured && sysopt)
    discard(co_await feat::sysopt::proxy_control::put_back_leftover(*sysopt), "the put-back logs its own failure");
  co_return configured;
}

}  // namespace

ProgramParts::ProgramParts(utils::server::EmbeddedServer& server, std::shared_ptr<startup::StartupServices> startup,
                           std::shared_ptr<core::manager::CoreManager> core,
                           std::shared_ptr<feat::deep_link::DeepLinkServices> deep_links)
    : server_(server),
      startup_(std::move(startup)),
      core_(std::move(core)),
      deep_links_(deep_links ? std::move(deep_links) : std::make_shared<feat::deep_link::DeepLinkServices>()),
      exit_(std::make_shared<feat::window::ProgramExitServices>(core_, server_)),
      signals_(std::make_shared<signal::ConsoleSignals>()) {}

ProgramParts::~ProgramParts() { signals_.reset(); }

runtime::Task<config::IZelto> ProgramParts::settings(SettingsView view) const { return store_settings(view); }

runtime::Task<Status> ProgramParts::init_config() const { return init_config_and_put_back(sysopt_); }

void ProgramParts::bind_sysopt(std::shared_ptr<feat::sysopt::Sysopt> sysopt) {
  sysopt_ = std::move(sysopt);
  exit_ = std::make_shared<feat::window::ProgramExitServices>(core_, server_, sysopt_);
}

// The task runs detached and may outlive these parts: it holds its services itself.
runtime::Task<void> ProgramParts::resolve_setup() const { return startup::resolve_setup_task(startup_); }

runtime::Task<void> ProgramParts::scheme_and_server_check() const { return start_scheme_and_server_jobs(startup_); }

void ProgramParts::mark_ready() const { server_.flags().app_ready = true; }

runtime::Task<void> ProgramParts::on_deep_link(std::vector<std::string> urls) const {
  feat::deep_link::on_deep_link(deep_links_, urls);
  co_return;
}

void ProgramParts::register_shutdown_signal() const {
  signals_->register_shutdown_signal([exit = exit_] { return feat::window::quit(exit, feat::window::QuitKind::Unprompted); });
}

runtime::Task<Status> ProgramParts::quit() const { return quit_program(exit_); }

void ProgramParts::session_end_cleanup() const { feat::window::run_bounded_session_end_cleanup(exit_); }

runtime::Task<void> ProgramParts::register_hotkeys() const {
  if (hotkey_) co_await hotkey_->init(false);
}

void ProgramParts::unregister_hotkeys() const {
  if (hotkey_) {
    discard(hotkey_->unregister_all(), "the keys come back with the next focus");
    return;
  }
  if (auto app = Handle::try_app_handle())
    if (auto shortcuts = app->try_state<GlobalShortcuts>()) discard(shortcuts->unregister_all(), "the program is ending: the grabs go with it");
}

void ProgramParts::main_window_close_requested() const {
  if (lightweight_) lightweight_->listeners().deliver(core::lightweight::WindowListeners::Event::CloseRequested);
}

void ProgramParts::main_window_focused() const {
  if (lightweight_) lightweight_->listeners().deliver(core::lightweight::WindowListeners::Event::Focused);
}

}  // namespace tolvane::main
