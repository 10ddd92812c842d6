// The desktop shell with a test command handler, for the Xvfb test: opens the main window hidden on
// the embedded front end, as the program does, and shows it when the page has loaded. The page then
// calls "echo", "ping" (answered by an event) and "count" (a progress channel), tries what must be
// refused (an ungranted plugin call, a call forged from a sub-frame), and reports everything through
// "report", which prints it and ends the program.
//
// The shell is built from the generated context with a name and version of the demo's own, which
// the page reads back. TOLVANE_DEMO_WEB_DATA names the web view's data folder (else the shell's
// folders from the XDG variables hold it); TOLVANE_DEMO_LINGER_MS keeps the window up after the
// report for the screenshot.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/shell-desktop/desktop-shell.h"
#include "platform/manifest/app-manifest.h"

using namespace tolvane;
using namespace tolvane::platform::shell;

int main() {
  auto context = std::make_shared<platform::manifest::AppManifest>(platform::manifest::generate_context());
  context->package_name = "TolvaneVPN Demo";
  context->package_version = *platform::manifest::parse_semantic_version("2.0.2-demo.1");
  desktop::DesktopOptions options{.context = context};
  if (const char* dir = std::getenv("TOLVANE_DEMO_WEB_DATA")) options.web_data_dir = dir;
  desktop::DesktopBuilder builder(options);
  AppHandle app;
  builder.command_handler([&app](CommandCall call) -> runtime::Task<CommandResult> {
    if (call.name == "echo") co_return call.args;
    if (call.name == "ping") {
      auto payload = call.args.value("payload", Json());
      auto event = call.args.value("event", std::string("demo://ping"));
      (void)app->run_on_main_thread([app, event, payload] { (void)app->emit(event, payload); });
      co_return Json();
    }
    if (call.name == "resize") {
      Size size{call.args.value("width", 0.0), call.args.value("height", 0.0)};
      (void)app->run_on_main_thread([app, size] { (void)app->get_window("main")->set_size(size); });
      co_return Json();
    }
    if (call.name == "count") {
      auto channel = call.channel("onProgress");
      if (!channel) co_return std::unexpected(Json("no channel"));
      for (int i = 0; i < 5; ++i) (void)channel->send(Json{{"step", i}});
      co_return Json("counted");
    }
    if (call.name == "bytes") co_return Json(std::string("caf\xc3\xa9 \xff\xfe end"));  // not UTF-8
    if (call.name == "forged") {
      std::printf("FORGED %s\n", call.args.dump().c_str());
      std::fflush(stdout);
      co_return Json();
    }
    if (call.name == "report") {
      std::printf("REPORT %s\n", call.args.dump().c_str());
      std::fflush(stdout);
      auto linger = std::getenv("TOLVANE_DEMO_LINGER_MS") ? std::atoi(std::getenv("TOLVANE_DEMO_LINGER_MS")) : 0;
      // Ends by destroying the window, the last one, which ends the loop; a window object kept
      // past its destruction must answer with an error.
      std::thread([app, linger] {
        std::this_thread::sleep_for(std::chrono::milliseconds(linger));
        (void)app->run_on_main_thread([app] {
          auto w = app->get_window("main");
          (void)w->destroy();
          (void)app->run_on_main_thread([w] {
            auto after = w->is_visible();
            std::printf("AFTER-DESTROY %s\n", after ? "answered" : after.error().message().c_str());
            std::fflush(stdout);
          });
        });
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
  main_window.size = Size{940, 700};
  main_window.min_size = Size{520, 520};
  main_window.center = true;
  main_window.visible = false;
  main_window.background = Color{0x2E, 0x30, 0x3D, 255};
  main_window.on_page_load = [app](const PageLoadEvent& e) {
    if (e.stage != PageLoadEvent::Stage::Finished) return;
    auto w = app->get_window("main");
    auto visible = w->is_visible();
    std::printf("LOADED %s visible=%d\n", e.url.c_str(), visible && *visible ? 1 : 0);
    std::fflush(stdout);
    (void)w->show();
    (void)w->set_focus();
  };
  // Runs before the page's scripts; drives the page's own bridge once the front end has loaded.
  main_window.initialization_script = R"JS(
    window.__demoScriptsAtInit = document.scripts.length;
    window.addEventListener("load", async () => {
      const b = window.__TOLVANE_BRIDGE__;
      let heard = null;
      const unlisten = await b.listen("demo://ping", (p) => (heard = p));
      await b.invoke("ping", { payload: { n: 7 } });
      const event = heard;
      unlisten();
      await new Promise((r) => setTimeout(r, 300));
      heard = null;
      await b.invoke("ping", { payload: { n: 8 } });
      const afterUnlisten = heard;
      // The window's own events: its theme, and its size.
      const themes = [];
      await b.listen("window://theme-changed", (t) => themes.push(t));
      const win = (op, args = {}) => b.invoke("plugin:window|" + op, { label: "main", ...args });
      const theme = { system: await win("theme") };
      await win("set_theme", { value: "dark" });
      theme.chosen = await win("theme");
      await win("set_theme", { value: "dark" });
      await win("set_theme", { value: null });
      theme.followed = await win("theme");
      theme.events = themes;
      const sizes = [];
      await b.listen("window://resize", (s) => sizes.push(s));
      await b.invoke("resize", { width: 1000, height: 720 });
      for (let i = 0; i < 100 && !sizes.some((s) => s.width === 1000); i++) await new Promise((r) => setTimeout(r, 50));
      const resized = sizes.find((s) => s.width === 1000) ?? sizes;
      // A file from disk through the asset scheme, as the front end shows downloaded icons.
      const icon = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
        img.onerror = () => resolve("failed");
        img.src = "asset://localhost/" + encodeURIComponent("@ICON@");
      });
      const missing = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve("loaded");
        img.onerror = () => resolve("failed");
        img.src = "asset://localhost/" + encodeURIComponent("@ICON@.missing");
      });
      const echo = await b.invoke("echo", { v: 42 });
      const identity = { name: await b.invoke("plugin:app|name", {}), version: await b.invoke("plugin:app|version", {}) };
      const bytes = await b.invoke("bytes", {}).catch((e) => "rejected: " + e);
      const steps = [];
      const channelId = 900001;
      const ipc = window.__TOLVANE_IPC__;
      const deliver = ipc.deliverChannelMessage;
      ipc.deliverChannelMessage = (id, frame) => id === channelId ? steps.push(frame) : deliver(id, frame);
      const counted = await b.invoke("count", { onProgress: "__CHANNEL__:" + channelId });
      const refused = await b.invoke("plugin:shell|execute", {}).then(() => "resolved", () => "refused");
      // A sandboxed sub-frame has another origin: it gets no bridge, and a message it forges
      // straight to the handler must reach no command.
      const frame = await new Promise((resolve) => {
        window.addEventListener("message", (m) => resolve(m.data), { once: true });
        const f = document.createElement("iframe");
        f.sandbox = "allow-scripts";
        f.style.display = "none";
        f.srcdoc = `<script>
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
          if (h) h.postMessage(JSON.stringify({ id: 1, command: "forged", args: { from: "sub-frame" }, secret: "" }));
          parent.postMessage({ bridge: typeof window.__TOLVANE_BRIDGE__, handler: !!h }, "*");
        <\/script>`;
        document.body.appendChild(f);
      });
      const stored = localStorage.getItem("tolvane-demo-run");
      localStorage.setItem("tolvane-demo-run", String(Number(stored || 0) + 1));
      await new Promise((r) => setTimeout(r, 1500));
      const rendered = document.querySelectorAll("#root *").length;
      b.invoke("report", { echo, identity, bytes, event, afterUnlisten, theme, resized, icon, missing, counted, steps, refused, frame, stored, rendered,
        scriptsAtInit: window.__demoScriptsAtInit, origin: location.protocol, path: location.pathname });
    });
  )JS";
  if (const char* icon = std::getenv("TOLVANE_DEMO_ICON")) {
    auto at = main_window.initialization_script.find("@ICON@");
    while (at != std::string::npos) {
      main_window.initialization_script.replace(at, 6, icon);
      at = main_window.initialization_script.find("@ICON@", at);
    }
  }
  if (auto w = app->create_window(main_window); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  return (*built)->run([](const AppHandle&, RunEvent&) {});
}
