#include "src/main/startup-parts.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/config/port-override.h"
#include "src/core/notify/handle.h"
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

// The main window, made on the main thread when there is none yet.
runtime::Task<void> show_main_window() {
  auto app = Handle::try_app_handle();
  if (!app) co_return;
  auto handle = *app;
  (void)handle->run_on_main_thread([handle] {
    if (handle->get_window("main")) return;
    WindowOptions main_window;
    main_window.label = "main";
    main_window.title = "TolvaneVPN";
    if (auto made = handle->create_window(main_window); !made) LOG_FAILURE(LogType::Window, made.error());
  });
  co_return;
}

// The resolve sequence's first-start file, then the window.
runtime::Task<void> resolve_dns_and_window() {
  if (auto dns = co_await config::init_dns_config(); !dns)
    LOG_WARN(LogType::Setup, "DNS config initialization failed: {}", dns.error().full());
  co_await show_main_window();
}

runtime::Task<void> nothing_yet() { co_return; }

// The scheme registration comes with the settings effects; the reservation check runs now.
runtime::Task<void> check_server_reserved() {
  auto check = runtime::spawn_blocking([] { utils::server::check_embedded_server_reserved(); });
  (void)co_await std::move(check);
}

runtime::Task<void> log_deep_links(std::vector<std::string> urls) {
  for (const auto& url : urls) LOG_DEBUG(LogType::Config, "received deep link: {}", utils::help::mask_url(url));
  co_return;
}

// Ends the program the way the quit does once the core has stopped: the exiting flag, the embedded
// server's shutdown, then the shell's exit with 0.
runtime::Task<Status> exit_program() {
  Handle::set_exiting(true);
  utils::server::shutdown_embedded_server();
  if (auto app = Handle::try_app_handle()) (*app)->exit(0);
  co_return Status{};
}

}  // namespace

runtime::Task<std::uint16_t> effective_mixed_port() {
  if (auto moved = config::port::MIXED_PORT_OVERRIDE.load(); moved != 0) co_return moved;
  auto store = co_await config::Config::global();
  if (auto chosen = store->settings()->latest()->zelto_mixed_port) co_return *chosen;
  co_return config::IClashTemp::guard_mixed_port(store->base()->latest()->mapping());
}

StartupParts default_startup_parts() {
  StartupParts parts;
  parts.settings = store_settings;
  parts.init_config = [] { return config::init_config(); };
  parts.resolve_setup = resolve_dns_and_window;
  parts.scheme_and_server_check = check_server_reserved;
  parts.on_deep_link = log_deep_links;
  parts.register_shutdown_signal = [](std::function<runtime::Task<Status>()>) {};
  parts.quit = exit_program;
  parts.lightweight_active = [] { return false; };
  parts.register_hotkeys = nothing_yet;
  parts.unregister_hotkeys = [] {
    if (auto app = Handle::try_app_handle())
      if (auto shortcuts = app->try_state<GlobalShortcuts>()) (void)shortcuts->unregister_all();
  };
  parts.session_end_cleanup = [] {};
  return parts;
}

}  // namespace tolvane::main
