#include "src/main/run.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "libs/base/panic.h"
#include "libs/logging/early-lines.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/shell-desktop/desktop-shell.h"
#include "platform/shell-headless/headless-shell.h"
#include "platform/shell-headless/window-record.h"
#include "platform/startup-dialog/startup-dialog.h"
#include "src/main/data-root-owner.h"
#include "platform/shell/arg-reader.h"
#include "src/main/program.h"
#include "src/utils/instance/app-init.h"
#include "src/main/run-events.h"
#include "src/main/setup-hook.h"
#include "system-info/platform-record.h"
#include "system-info/sysinfo-plugin.h"

namespace tolvane::main {

Result<platform::manifest::AppManifest> build_context_on_large_stack() {
  // The generated context is large and built recursively from literals: it gets a thread of its
  // own with an 8 MiB stack, which ends before the application is built.
  struct Job {
    std::optional<platform::manifest::AppManifest> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        set_current_thread_name("generate-app-context");
        try {
          j->context = platform::manifest::generate_context();
        } catch (...) {
          j->failure = panic_message(std::current_exception());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) return fail("the generated application context panicked during creation: " + job.failure);
  return std::move(*job.context);
}

const std::vector<std::string>& plugin_names() {
  // The thirteen of the application, then the services the setup hook configures (window state,
  // autostart) and the tray, which this seam registers when the shell is built.
  static const std::vector<std::string> names = {
      "clash_zelto_sysinfo", "notification", "updater", "clipboard-manager", "process",
      "global-shortcut",     "fs",           "dialog",  "shell",             "opener",
      "deep-link",           "http",         "mihomo",  "window-state",      "autostart",
      "tray"};
  return names;
}

namespace {

using namespace platform::shell;

runtime::Task<CommandResult> no_commands(CommandCall call) { co_return std::unexpected(command_not_found(call.name)); }

// On a display the desktop window, otherwise (or when GTK cannot open it) the headless shell.
Result<std::unique_ptr<Application>> build_program_shell(const ConfigureBuilder& configure,
                                                         std::shared_ptr<const platform::manifest::AppManifest> context) {
  if (!headless::no_display_present()) {
    desktop::DesktopBuilder desktop({.context = context, .args = utils::instance::process_arguments()});
    configure(desktop);
    if (auto built = desktop.build()) return built;
  }
  auto folder = TVN_TRY(headless::headless_folder(context->identifier));
  headless::HeadlessBuilder builder({.context = context,
                                     .test_switch = headless::test_switch_requested(),
                                     .args = utils::instance::process_arguments(),
                                     .folder = std::move(folder)});
  configure(builder);
  return builder.build();
}

}  // namespace

RunSteps default_run_steps(Program& program) {
  RunSteps steps;
  steps.repair_owner = [] { return repair_app_data_root_owner(); };
  steps.app_init = [&program]() -> Result<AppInitOutcome> {
    utils::instance::AppInitOptions options;
    options.routes = program.routes();
    auto check = utils::instance::app_init(program.instance(), std::move(options));
    auto checked = runtime::block_on(runtime::shared(), std::move(check));
    if (!checked) return std::unexpected(std::move(checked).error());
    return *checked == utils::instance::AppInitOutcome::Exit ? AppInitOutcome::Exit : AppInitOutcome::Continue;
  };
  steps.build_app = build_program_shell;
  // Without a display the running copy's window is a page in a browser: the user is told where.
  steps.handed_over = [] {
    if (!headless::no_display_present()) return;
    auto folder = headless::headless_folder(platform::manifest::kAppIdentifier);
    if (!folder) return;
    if (auto address = headless::running_window_address(*folder))
      std::fprintf(stdout, "%s\n", address->c_str()), std::fflush(stdout);
  };
  steps.show_error = [](const std::string& title, const std::string& text) {
    (void)platform::startup_dialog::show_startup_error(title, text);
  };
  steps.parts = program.parts();
  steps.commands = program.commands();
  steps.updater = program.updater();
  return steps;
}

int run_with(const RunSteps& steps) {
  if (auto repaired = steps.repair_owner(); !repaired) {
    std::fprintf(stderr, "[clash-zelto] 应用数据目录所有权修复失败: %s\n", repaired.error().full().c_str());
    std::fflush(stderr);
    LOG_ERROR(LogType::Setup, "应用数据目录所有权修复失败: {}", repaired.error().full());
  }

  auto outcome = steps.app_init();
  if (!outcome) {
    report_startup_failure(outcome.error(), steps.show_error);
    return 1;
  }
  if (*outcome == AppInitOutcome::Exit) {
    if (steps.handed_over) steps.handed_over();
    return 0;
  }

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "[clash-zelto] %s\n", context.error().full().c_str());
    std::fflush(stderr);
    return 101;
  }
  const auto& v = context->package_version;
  std::string app_version = system_info::version_text(v.major, v.minor, v.patch, v.pre, v.build);

  auto parts = steps.parts;
  auto commands = steps.commands;
  auto updater = steps.updater;
  auto updater_entry = context->plugins.contains("updater") ? context->plugins.at("updater") : nlohmann::json();
  ConfigureBuilder configure = [parts, commands, updater, updater_entry, version = context->version,
                                app_version](Builder& builder) {
    for (const auto& name : plugin_names()) {
      if (name == "clash_zelto_sysinfo")
        builder.plugin(system_info::sysinfo_plugin(app_version));
      else if (name == "mihomo" && commands)
        builder.plugin(commands->mihomo_plugin(startup_mihomo_config()));
      else if (name == "updater" && updater)
        builder.plugin(updater->plugin(updater_entry, version));
      else
        builder.plugin(Plugin{name, nullptr});
    }
    builder.setup([parts](const AppHandle& app) { setup_app(app, *parts); });
    builder.command_handler(commands ? commands->handler() : CommandHandler(no_commands));
  };

  // From here the shell owns the context.
  auto app = steps.build_app(configure, std::make_shared<const platform::manifest::AppManifest>(std::move(*context)));
  if (!app) {
    std::fprintf(stderr, "[clash-zelto] failed to build the application: %s\n", app.error().full().c_str());
    std::fflush(stderr);
    LOG_ERROR(LogType::Setup, "Failed to build the application: {}", app.error().full());
    return 1;
  }
  return (*app)->run([parts](const AppHandle& handle, RunEvent& event) { handle_run_event(*parts, handle, event); });
}

int run_to_end(const RunSteps& steps) {
  int code = run_with(steps);
  // Tasks still on the runtime may reach the program's parts: they end before the program does.
  runtime::shared().shutdown();
  return code;
}

int run() {
  // Until the setup hook has set the log up, what the start-up logs is held for it. A second start
  // that hands over never sets it up, and its held lines end with it.
  logging::hold_early_lines();
  Program program;
  return run_to_end(default_run_steps(program));
}

}  // namespace tolvane::main
