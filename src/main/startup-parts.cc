#include "src/main/startup-parts.h"

#include <filesystem>

#include "libs/logging/log.h"
#include "src/core/notify/handle.h"
#include "src/utils/dirs.h"
#include "src/utils/help-yaml.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/url/mask.h"

namespace tolvane::main {
namespace {

using core::notify::Handle;
using namespace platform::shell;

// The settings file as it is on disk; its template when it is missing or unreadable.
runtime::Task<config::IZelto> settings_from_file(SettingsView) {
  auto path = utils::dirs::zelto_path();
  if (path) {
    auto record = co_await utils::help::read_yaml<config::IZelto>(*path);
    if (record) co_return std::move(*record);
  }
  co_return config::IZelto::make_template();
}

// The home and its "logs" folder, which logging and the housekeeping need.
runtime::Task<Status> create_home_folders() {
  return runtime::spawn_blocking([]() -> Status {
    auto home = TVN_TRY(utils::dirs::app_home_dir());
    std::error_code ec;
    std::filesystem::create_directories(home / "logs", ec);
    if (ec) return fail(Error(ec.message()).context("failed to create the application home " + home.string()));
    return {};
  });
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

StartupParts default_startup_parts() {
  StartupParts parts;
  parts.settings = settings_from_file;
  parts.init_config = create_home_folders;
  parts.resolve_setup = show_main_window;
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
