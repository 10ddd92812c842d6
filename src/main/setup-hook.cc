/*
 * Carries out the shell's setup in two guarded stages on the calling thread. The first waits for
 * the work folder and logger, so the tasks that the second one spawns start after that work has
 * been tried. What is spawned on the shared runtime is not waited for, so the hook can return
 * while it still runs.
 */
#include "src/main/setup-hook.h"

#include <cstdio>
#include <string>

#include "libs/base/exception-text.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/notify/handle.h"
#include "src/main/work-dir.h"

namespace tolvane::main {
namespace {

using namespace platform::shell;

// Runs one stage; a fault inside goes through the panic hook and then the stage's report.
template <class F>
void guarded_stage(std::string_view stage, F&& body) {
  // Statements after the throwing one are skipped in this stage, while the caller still goes on to
  // the next stage.
  try {
    body();
  } catch (...) {
    auto payload = std::current_exception();
    report_panic(payload);
    report_setup_panic(stage, payload);
  }
}

void pre_init(const AppHandle& app, const StartupParts& parts) {
  notify::Handle::init(app);
  // Blocks until the logger has been tried, because the lines below log; a failure is reported and
  // the stage goes on.
  auto logged = runtime::block_on(runtime::shared(), init_work_dir_and_logger(parts));
  if (!logged) LOG_ERROR(LogType::Setup, "Failed to init work dir/logger: {}", logged.error().full());
  LOG_DEBUG(LogType::Setup, "开始应用初始化...");

  // A missing plugin here costs one log line, unlike the deep-link lookup below, whose failure
  // also skips the window state.
  if (!app.try_state<Autostart>())
    LOG_ERROR(LogType::Setup, "Failed to setup autostart: the autostart plugin is not registered");

  // The run operation registers the deep-link plugin; without it this stage ends here.
  auto deep_links = app.state<DeepLinks>();
  // The parts outlive the event loop that delivers the links.
  deep_links->on_open_urls([&parts](const std::vector<std::string>& urls) {
    runtime::spawn(runtime::shared(), parts.on_deep_link(urls));
  });

  LOG_DEBUG(LogType::Setup, "初始化窗口状态管理...");
  if (auto window_state = app.try_state<WindowState>()) {
    WindowState::Config config;  // "window_state.json" and all six properties
    window_state->configure(config);
  } else {
    LOG_ERROR(LogType::Setup, "Failed to setup window state: the window-state plugin is not registered");
  }
}

void window_core(const StartupParts& parts) {
  // Neither task waits for the other, so no order between their effects may be assumed.
  runtime::spawn(runtime::shared(), parts.resolve_setup());
  runtime::spawn(runtime::shared(), parts.scheme_and_server_check());
  LOG_DEBUG(LogType::Setup, "Initializing signal handlers...");
  parts.register_shutdown_signal();
}

}  // namespace

void report_setup_panic(std::string_view stage, std::exception_ptr payload) {
  const std::string message = exception_text(payload).value_or("unknown panic payload");
  // The precision argument bounds the print, since a string_view need not end in a null byte.
  std::fprintf(stderr, "[clash-zelto] panic during app setup (%.*s), continuing in degraded mode: %s\n",
               static_cast<int>(stage.size()), stage.data(), message.c_str());
  std::fflush(stderr);
  LOG_ERROR(LogType::Setup, "setup 阶段 panic（{}）—— 降级继续启动: {}", stage, message);
}

void setup_app(const AppHandle& app, const StartupParts& parts) {
  guarded_stage("pre-init", [&] { pre_init(app, parts); });
  guarded_stage("window-core", [&] { window_core(parts); });
}

}  // namespace tolvane::main
