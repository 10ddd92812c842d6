#include "src/main/run.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "libs/base/panic.h"
#include "platform/shell-desktop/desktop-shell.h"
#include "platform/shell-headless/headless-shell.h"

namespace tolvane::main {

Result<manifest::AppManifest> build_context_on_large_stack() {
  // The generated context is large and built recursively from literals: it gets a thread of its
  // own with an 8 MiB stack, which ends before the application is built.
  struct Job {
    std::optional<manifest::AppManifest> context;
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
        try {
          j->context = manifest::generate_context();
        } catch (...) {
          j->failure = panic_message(std::current_exception());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("failed to start the application context thread");
  pthread_join(thread, nullptr);
  if (!job.context) return fail("failed to create the application context: " + job.failure);
  return std::move(*job.context);
}

namespace {

using namespace platform::shell;

// Until the command layer exists every command answers that it is not known here.
runtime::Task<CommandResult> no_commands_yet(CommandCall call) {
  co_return std::unexpected(Json("unknown command " + call.name));
}

// On a display the desktop window, otherwise the headless shell, which prints its address.
Result<std::unique_ptr<Application>> build_shell() {
  const auto* assets = &manifest::embedded_asset_data();
  if (!headless::no_display_present()) {
    desktop::DesktopBuilder desktop({.assets = assets});
    desktop.command_handler(no_commands_yet);
    if (auto built = desktop.build()) return built;
  }
  headless::HeadlessBuilder builder({.assets = assets});
  builder.command_handler(no_commands_yet);
  return builder.build();
}

}  // namespace

// The single-instance check, the setup hook and the start-up sequence come in here; until they do,
// the program builds its context and shows its window until it is closed.
int run() {
  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "[clash-zelto] %s\n", context.error().message().c_str());
    return 101;
  }
  auto app = build_shell();
  if (!app) {
    std::fprintf(stderr, "[clash-zelto] %s\n", app.error().message().c_str());
    return 1;
  }
  WindowOptions main_window;
  main_window.label = "main";
  main_window.title = "TolvaneVPN";
  (void)(*app)->handle()->create_window(main_window);
  return (*app)->run([](const AppHandle&, RunEvent&) {});
}

}  // namespace tolvane::main
