#include "src/main/startup-parts.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/main/startup/resolve-setup.h"
#include "src/core/notify/handle.h"
#include "src/feat/core-ops.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/url/mask.h"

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

runtime::Task<void> nothing_yet() { co_return; }

// The jobs are started from a task of the runtime, on its blocking pool, and not waited for.
runtime::Task<void> start_scheme_and_server_jobs(std::shared_ptr<startup::StartupServices> services) {
  startup::spawn_scheme_and_server_jobs(std::move(services));
  co_return;
}

runtime::Task<void> log_deep_links(std::vector<std::string> urls) {
  for (const auto& url : urls) LOG_DEBUG(LogType::Config, "received deep link: {}", utils::help::mask_url(url));
  co_return;
}

// Ends the program the way the quit does: the exiting flag, the core's stop, the embedded server's
// shutdown, then the shell's exit with 0.
runtime::Task<Status> exit_program(utils::server::EmbeddedServer* server,
                                   std::shared_ptr<core::manager::CoreManager> core) {
  Handle::set_exiting(true);  // no core starts any more; one starting now is awaited by the stop
  if (core) co_await feat::stop_core_at_quit(core);
  server->shutdown();
  if (auto app = Handle::try_app_handle()) (*app)->exit(0);
  co_return Status{};
}

}  // namespace

runtime::Task<config::IZelto> ProgramParts::settings(SettingsView view) const { return store_settings(view); }

runtime::Task<Status> ProgramParts::init_config() const { return config::init_config(); }

// The task runs detached and may outlive these parts: it holds its services itself.
runtime::Task<void> ProgramParts::resolve_setup() const { return startup::resolve_setup_task(startup_); }

runtime::Task<void> ProgramParts::scheme_and_server_check() const { return start_scheme_and_server_jobs(startup_); }

void ProgramParts::mark_ready() const { server_.flags().app_ready = true; }

runtime::Task<void> ProgramParts::on_deep_link(std::vector<std::string> urls) const {
  return log_deep_links(std::move(urls));
}

runtime::Task<Status> ProgramParts::quit() const { return exit_program(&server_, core_); }

runtime::Task<void> ProgramParts::register_hotkeys() const { return nothing_yet(); }

void ProgramParts::unregister_hotkeys() const {
  if (auto app = Handle::try_app_handle())
    if (auto shortcuts = app->try_state<GlobalShortcuts>()) discard(shortcuts->unregister_all(), "the program is ending: the grabs go with it");
}

}  // namespace tolvane::main
