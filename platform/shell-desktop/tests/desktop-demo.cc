// The desktop shell with a test command handler, for the Xvfb test: opens the main window on the
// embedded front end; once the page has loaded, the page calls "echo" and reports the answer and
// an emitted event through "report", which prints them and ends the program.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/shell-desktop/desktop-shell.h"
#include "src/manifest/app-manifest.h"

using namespace tolvane;
using namespace tolvane::platform::shell;

int main() {
  desktop::DesktopBuilder builder({.assets = &manifest::embedded_asset_data()});
  AppHandle app;
  builder.command_handler([&app](CommandCall call) -> runtime::Task<CommandResult> {
    if (call.name == "echo") co_return call.args;
    if (call.name == "ping") {
      auto payload = call.args.value("payload", Json());
      (void)app->run_on_main_thread([app, payload] { (void)app->emit("demo://ping", payload); });
      co_return Json();
    }
    if (call.name == "report") {
      std::printf("REPORT %s\n", call.args.dump().c_str());
      std::fflush(stdout);
      // Leave the window up a moment for the screenshot.
      auto linger = std::getenv("TOLVANE_DEMO_LINGER_MS") ? std::atoi(std::getenv("TOLVANE_DEMO_LINGER_MS")) : 0;
      std::thread([app, linger] {
        std::this_thread::sleep_for(std::chrono::milliseconds(linger));
        app->exit(0);
      }).detach();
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
  main_window.size = Size{1000, 700};
  main_window.center = true;
  main_window.on_page_load = [](const PageLoadEvent& e) {
    if (e.stage == PageLoadEvent::Stage::Finished) std::printf("LOADED %s\n", e.url.c_str()), std::fflush(stdout);
  };
  // Runs before the page's scripts; drives the page's own bridge once the front end has loaded.
  main_window.initialization_script = R"JS(
    window.addEventListener("load", async () => {
      const b = window.__TOLVANE_BRIDGE__;
      const event = await new Promise((resolve) => {
        b.listen("demo://ping", (p) => resolve(p));
        b.invoke("ping", { payload: { n: 7 } });
      });
      const echo = await b.invoke("echo", { v: 42 });
      const refused = await b.invoke("plugin:shell|execute", {}).then(() => "resolved", () => "refused");
      await new Promise((r) => setTimeout(r, 1500));
      const rendered = document.querySelectorAll("#root *").length;
      b.invoke("report", { echo, event, refused, rendered, origin: location.protocol });
    });
  )JS";
  if (auto w = app->create_window(main_window); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  return (*built)->run([](const AppHandle&, RunEvent&) {});
}
