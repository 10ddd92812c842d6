// The desktop shell against a real display (Xvfb): work for the main thread when the loop ends, the
// shell's folders outside the application home, and the window state that brings a window back as
// it was left. Every XDG folder points into the test's own temporary folder.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell-desktop/desktop-shell.h"
#include "platform/shell-desktop/window-state-file.h"
#include "platform/shell/main-thread.h"
#include "platform/updater/tests/update-endpoint.h"
#include "platform/updater/updater.h"
#include "libs/runtime/runtime.h"

using namespace tolvane;
using namespace tolvane::platform::shell;
using namespace tolvane::platform::shell::desktop;
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<const platform::manifest::AppManifest>& context() {
  static const auto c = std::make_shared<const platform::manifest::AppManifest>(platform::manifest::generate_context());
  return c;
}

class DesktopShell : public ::testing::Test {
 protected:
  DesktopShell() {
    for (auto [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                    std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}})
      ::setenv(variable, (tmp.path / folder).c_str(), 1);
  }
  std::unique_ptr<Application> build(std::vector<std::string> plugins = {}) {
    DesktopBuilder builder({.context = context()});
    for (auto& p : plugins) builder.plugin({p, nullptr});
    auto built = builder.build();
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return built ? std::move(*built) : nullptr;
  }
  test_support::TempDir tmp{"tvn-desktop-shell"};
};

// Runs `step` on the main loop every 10 ms until it answers true; false after ten seconds. The id
// lets a test remove a step still attached when its loop ended.
guint every_10ms(std::function<bool()> step) {
  auto* boxed = new std::function<bool()>(std::move(step));
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10, [](gpointer p) -> gboolean { return !(*static_cast<std::function<bool()>*>(p))(); },
      boxed, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
}
void remove_source(guint id) {
  if (auto* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

// Work still queued when the loop ends is dropped at once, which answers its waiter; a post after
// the end fails at once. Before, such work sat in a GTK idle source that never ran.
TEST_F(DesktopShell, ReviewShellPostWorkLeftWhenTheLoopEndsIsAnsweredAtOnce) {
  auto app = build();
  ASSERT_TRUE(app);
  auto handle = app->handle();
  enum { Pending, Ran, Dropped };
  auto outcome = std::make_shared<std::atomic<int>>(Pending);
  struct Probe {
    explicit Probe(std::shared_ptr<std::atomic<int>> o) : outcome(std::move(o)) {}
    Probe(const Probe&) = delete;
    std::shared_ptr<std::atomic<int>> outcome;
    ~Probe() {
      int pending = Pending;
      outcome->compare_exchange_strong(pending, Dropped);
    }
  };
  int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    (void)h->run_on_main_thread([h, outcome] {
      gtk_main_quit();  // the loop ends after this round, with the next task still queued
      auto probe = std::make_shared<Probe>(outcome);
      (void)h->run_on_main_thread([probe] { *probe->outcome = Ran; });
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(*outcome, Dropped);
  runtime::ScopedManualClock clock;  // never advanced: only an answer at once passes
  // Asked from another thread: on the main thread itself the work would simply run.
  auto later = std::async(std::launch::async, [handle] {
                 return run_on_main_blocking<int>(*handle, []() -> Result<int> { return 1; });
               }).get();
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is(ErrorKind::LoopEnded));
  EXPECT_FALSE(handle->run_on_main_thread([] {}).has_value());
}

// The web view keeps its data in the shell's own folder, named by the manifest's identifier, which
// lies outside the application home.
TEST_F(DesktopShell, ReviewShellContextTheWebViewsDataLiesOutsideTheHome) {
  auto app = build();
  ASSERT_TRUE(app);
  auto folders = *shell_folders(context()->identifier);
  EXPECT_EQ(folders.web_data(), tmp.path / "data" / context()->identifier / "EBWebView");
  EXPECT_TRUE(fs::is_directory(folders.web_data()));
  // The program's application home, which it keeps in the same data folder under its own name.
  const fs::path home = tmp.path / "data" / "net.tolvane.vpn.desktop";
  auto relative = fs::relative(folders.web_data(), home);
  EXPECT_TRUE(relative.empty() || *relative.begin() == "..") << folders.web_data() << " lies in " << home;
  EXPECT_FALSE(fs::exists(home)) << "the shell made the application home";
}

// A window closed with a size and no decorations comes back so when it is created again; the state
// lives in "window_state.json" in the shell's configuration folder.
TEST_F(DesktopShell, ReviewDesktopStateAWindowComesBackAsItWasLeft) {
  auto app = build({"window-state"});
  ASSERT_TRUE(app);
  const auto file = shell_folders(context()->identifier)->config / "window_state.json";
  std::optional<Size> restored_size;
  std::optional<bool> restored_decorated;
  int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    h.state<WindowState>()->configure(WindowState::Config{});
    // A second window keeps the loop running while "main" is closed and made again.
    ASSERT_TRUE(h->create_window({.label = "keeper", .size = Size{200, 200}}));
    auto first = h->create_window({.label = "main", .size = Size{400, 300}});
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->set_size(Size{640, 480}));
    ASSERT_TRUE((*first)->set_decorations(false));
    int stage = 0;
    every_10ms([h, stage, &restored_size, &restored_decorated]() mutable {
      auto main = h->get_window("main");
      if (stage == 0) {  // wait for the new size to take effect, then close
        auto size = main->outer_size();
        if (!size || size->width != 640) return false;
        (void)main->destroy();
        stage = 1;
        return false;
      }
      if (stage == 1) {
        if (main) return false;
        auto again = h->create_window({.label = "main", .size = Size{400, 300}});
        if (!again) return true;
        stage = 2;
        return false;
      }
      auto size = main->outer_size();
      if (!size || size->width != 640) return false;
      restored_size = *size;
      restored_decorated = *main->is_decorated();
      h->exit(0);
      return true;
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(restored_size.has_value()) << "the window did not come back at its saved size";
  EXPECT_EQ(*restored_size, (Size{640, 480}));
  EXPECT_EQ(restored_decorated, false);
  auto saved = read_window_states(file);
  ASSERT_TRUE(saved.contains("main")) << file;
  EXPECT_EQ(saved["main"].width, 640);
  EXPECT_FALSE(saved["main"].decorated);
  EXPECT_FALSE(fs::exists(file.parent_path() / ".window-state.json"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// An emit from another thread is posted to the main thread, where the listeners hear every event in
// order, while windows come and go there. Before, it walked the windows on the caller's thread as
// the main thread added and removed them (a use of freed map nodes under the sanitizer build) and
// ran the listeners there too.
TEST_F(DesktopShell, LayoutShellEmitFromAnotherThreadIsHeardOnTheMainThread) {
  auto app = build();
  ASSERT_TRUE(app);
  static constexpr std::size_t kEmits = 300;
  std::mutex mu;
  std::vector<int> heard;
  std::vector<std::thread::id> heard_on;
  std::thread::id main_id;
  std::thread emitter;
  std::atomic<int> refused{0}, churned{0};
  guint churn = 0;
  int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    main_id = std::this_thread::get_id();
    h->listen("test://ping", [&, h](const Json& payload) {
      std::lock_guard lock(mu);
      heard.push_back(payload.get<int>());
      heard_on.push_back(std::this_thread::get_id());
      if (heard.size() == kEmits) h->exit(0);
    });
    // The loop runs as long as one window is left.
    ASSERT_TRUE(h->create_window({.label = "keeper", .visible = false}));
    churn = every_10ms([h, &churned, &mu, &heard] {
      {
        std::lock_guard lock(mu);
        if (heard.size() == kEmits) return true;
      }
      if (auto w = h->get_window("churn")) discard(w->destroy(), "the next tick makes it again");
      else discard(h->create_window({.label = "churn", .visible = false}), "a refused window is no step of the test");
      return ++churned > 1000;
    });
    // Ten emits to each change of the windows, so they meet the main thread while it changes them.
    emitter = std::thread([h, &refused, &churned] {
      for (int i = 0; i < int(kEmits); ++i) {
        while (churned < i / 10 && churned <= 1000) std::this_thread::yield();
        if (!h->emit("test://ping", i)) ++refused;
      }
    });
  });
  if (emitter.joinable()) emitter.join();
  remove_source(churn);  // its last tick may not have come before the loop ended
  EXPECT_EQ(code, 0);
  EXPECT_EQ(refused, 0);
  ASSERT_EQ(heard.size(), kEmits);
  for (std::size_t i = 0; i < kEmits; ++i) {
    EXPECT_EQ(heard[i], int(i)) << "events out of order";
    EXPECT_EQ(heard_on[i], main_id) << "event " << i << " was heard off the main thread";
  }
}

// The page's update check in the desktop shell: the "updater" plugin's facility asks the endpoint and
// answers the page a record whose resource "plugin:resources|close" then releases; no update and a
// failed check answer null and the facility's error.
TEST_F(DesktopShell, UpdaterCheckFromThePage) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto previous = runtime::install_shared(rt);
  test_support::UpdateEndpoint endpoint;
  endpoint.answer(200, Json{{"version", "2.0.3"}, {"notes", "what changed"},
                            {"platforms", {{"windows-x86_64", {{"url", endpoint.url("/pkg")}, {"signature", "s"}}}}}});
  DesktopBuilder builder({.context = context()});
  builder.plugin({"updater", [&endpoint](const AppHandle& app) -> Status {
                    platform::updater::FacilitySettings s;
                    s.config = Json{{"endpoints", {endpoint.endpoint()}}, {"pubkey", "k"}};
                    s.running_version = "2.0.2";
                    s.ca_file = endpoint.ca_file();
                    app.manage(std::make_shared<platform::updater::UpdaterFacility>(std::move(s)));
                    return {};
                  }});
  Json report;
  AppHandle handle;
  builder.command_handler([&](CommandCall call) -> runtime::Task<CommandResult> {
    if (call.name == "answer") {
      endpoint.answer(call.args["status"].get<int>(), call.args.value("body", Json()));
      co_return Json();
    }
    if (call.name == "report") {
      report = call.args;
      // No copy of the handle here: this frame ends on the app's command thread, and were its copy the
      // last one, the app would end on that thread and join it from itself.
      discard(handle->run_on_main_thread([&handle] { handle->exit(0); }), "the loop ends either way");
    }
    co_return Json();
  });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error().message();
  handle = (*built)->handle();
  const std::string script = R"(addEventListener("DOMContentLoaded", async () => {
    const b = window.__TOLVANE_BRIDGE__, out = {};
    const ask = async (name, args) => { try { return await b.invoke(name, args); } catch (e) { return { refused: e }; } };
    out.found = await ask("plugin:updater|check", {});
    out.closed = await ask("plugin:resources|close", { rid: out.found.rid });
    out.again = await ask("plugin:resources|close", { rid: out.found.rid });
    await ask("answer", { status: 204 });
    out.none = await ask("plugin:updater|check", {});
    await ask("answer", { status: 500 });
    out.failed = await ask("plugin:updater|check", {});
    await ask("report", out);
  });)";
  int code = (*built)->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    ASSERT_TRUE(h->create_window({.label = "main", .visible = false, .initialization_script = script}));
  });
  EXPECT_EQ(code, 0);
  const Json& found = report["found"];
  EXPECT_EQ(found["version"], "2.0.3") << report.dump();
  EXPECT_EQ(found["currentVersion"], "2.0.2");
  EXPECT_EQ(found["notes"], "what changed");
  EXPECT_TRUE(found["rid"].is_number_unsigned());
  EXPECT_EQ(report["closed"], nullptr);
  EXPECT_EQ(report["again"]["refused"], "resource id " + std::to_string(found.value("rid", 0)) + " is invalid");
  EXPECT_EQ(report["none"], nullptr);
  EXPECT_EQ(report["failed"]["refused"], "Could not fetch a valid release JSON from the remote");
  for (const auto& r : endpoint.requests()) {
    if (r["path"] != "/v2/update.php") continue;
    EXPECT_EQ(r["headers"]["accept"], "application/json");
  }
  runtime::install_shared(previous);
  rt->shutdown();
}

#ifndef NDEBUG
// The windows belong to the main thread: asked for from another thread, the shell panics at the call
// instead of reading its windows under the main thread's feet.
TEST_F(DesktopShell, LayoutShellWindowCallsOffTheMainThreadPanic) {
  auto app = build();
  ASSERT_TRUE(app);
  std::vector<std::string> refused;
  int code = app->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    auto main = h->create_window({.label = "main", .visible = false});
    ASSERT_TRUE(main);
    auto window = *main;
    std::async(std::launch::async, [&] {
      auto caught = [&](const char* what, auto call) {
        try {
          call();
        } catch (const Panic& p) {
          refused.push_back(std::string(what) + ": " + p.what());
        }
      };
      caught("get_window", [&] { (void)h->get_window("main"); });
      caught("windows", [&] { (void)h->windows(); });
      caught("create_window", [&] { discard(h->create_window({.label = "other"}), "it panics first"); });
      caught("show", [&] { discard(window->show(), "it panics first"); });
      caught("is_visible", [&] { discard(window->is_visible(), "it panics first"); });
    }).get();
    h->exit(0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(refused.size(), 5u) << ::testing::PrintToString(refused);
  for (auto& r : refused) EXPECT_TRUE(r.find("called off its owner's thread") != std::string::npos) << r;
}
#endif

}  // namespace
