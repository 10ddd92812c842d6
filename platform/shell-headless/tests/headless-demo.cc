// The headless shell with a test command handler, started by the browser test: prints its URL,
// then serves until standard input closes.
//   echo {…}             answers its arguments
//   count {onProgress}   sends 0..4 on the channel, answers "counted"
//   ping {payload}       emits "demo://ping" with the payload from the main thread, answers null
//   fail                 rejects with "it failed"
//   emit {event, payload}  emits that event from the main thread, answers null
//   recorded             the recorded services: opened URLs, clipboard text, file dialogs shown
//   answer_open {paths}  queues the answer of the next open-file dialog
//   trims                how many times the allocator was trimmed after a large text went out
//   clock {advance_ms}   with TOLVANE_DEMO_MANUAL_CLOCK=1 the demo runs on a manual clock: moves it
//                        on and answers {woke, timers}, the timers that came due and those parked
// The commands run on a runtime of the demo's own, as the program's do, so the shell's file reads
// run on its blocking pool.
// Each WindowFocused run event is emitted as "demo://window-focused" {label, focused}.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "platform/shell-headless/headless-shell.h"
#include "platform/shell/memory-return.h"
#include "platform/shell/runtime-slot.h"
#include "platform/manifest/app-manifest.h"

using namespace tolvane;
using namespace tolvane::platform::shell;

namespace {
std::atomic<int> g_trims{0};
}

int main() {
  (void)replace_memory_trim([] { ++g_trims; });
  platform::shell::set_async_runtime(std::make_shared<runtime::Runtime>(runtime::sizing_for(2)));
  std::shared_ptr<runtime::ManualClock> manual;
  if (const char* v = std::getenv("TOLVANE_DEMO_MANUAL_CLOCK"); v && std::string_view(v) == "1") {
    manual = std::make_shared<runtime::ManualClock>();
    set_clock(manual);
  }
  // The generated context with a name and version of the demo's own, which the shell must answer.
  auto context = std::make_shared<platform::manifest::AppManifest>(platform::manifest::generate_context());
  context->package_name = "TolvaneVPN Demo";
  context->package_version = *platform::manifest::parse_semantic_version("2.0.2-demo.1");
  headless::HeadlessOptions options;
  options.context = context;
  options.test_switch = headless::test_switch_requested();
  headless::HeadlessBuilder builder(std::move(options));
  AppHandle app;
  for (auto name : {"clipboard-manager", "opener", "dialog"}) builder.plugin({name, nullptr});
  builder.command_handler([&app, &builder, manual](CommandCall call) -> runtime::Task<CommandResult> {
    if (call.name == "echo") co_return call.args;
    if (call.name == "trims") co_return Json(g_trims.load());
    if (call.name == "clock") {
      if (!manual) co_return std::unexpected(Json("the demo runs on the real clock"));
      const auto woke = manual->advance(std::chrono::milliseconds(call.args.value("advance_ms", 0)));
      co_return Json{{"woke", woke}, {"timers", manual->pending_timers()}};
    }
    if (call.name == "count") {
      auto channel = call.channel("onProgress");
      if (!channel) co_return std::unexpected(Json("no channel"));
      for (int i = 0; i < 5; ++i) (void)channel->send(Json{{"step", i}});
      co_return Json("counted");
    }
    if (call.name == "ping") {
      auto payload = call.args.value("payload", Json());
      (void)app->run_on_main_thread([app, payload] { (void)app->emit("demo://ping", payload); });
      co_return Json();
    }
    if (call.name == "fail") co_return std::unexpected(Json("it failed"));
    if (call.name == "emit") {
      auto event = call.args.value("event", std::string());
      auto payload = call.args.value("payload", Json());
      (void)app->run_on_main_thread([app, event, payload] { (void)app->emit(event, payload); });
      co_return Json();
    }
    const auto& services = builder.services();
    if (call.name == "recorded") {
      co_return Json{{"opened", services.opener->opened()},
                     {"clipboard", services.clipboard->read_text().value_or("")},
                     {"open_dialogs", services.file_dialogs->opened().size()}};
    }
    if (call.name == "answer_open") {
      services.file_dialogs->answer_open(call.args.value("paths", std::vector<std::string>{}));
      co_return Json();
    }
    co_return std::unexpected(Json("unknown command " + call.name));
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  app = (*built)->handle();
  WindowOptions main_window;
  main_window.label = "main";
  main_window.title = "TolvaneVPN";
  (void)app->create_window(main_window);
  std::thread stdin_watch([app] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    app->exit(0);
  });
  stdin_watch.detach();
  // The program's side of the focus: each WindowFocused run event goes back to the page.
  return (*built)->run([](const AppHandle& handle, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::WindowFocused)
      discard(handle->emit("demo://window-focused", Json{{"label", e.window_label()}, {"focused", e.focused()}}),
              "a page that has gone hears nothing");
  });
}
