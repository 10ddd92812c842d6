// The update splash in the desktop shell on a real display (Xvfb): a frameless 300 × 180 window in
// the middle of the screen whose page becomes the splash, with the version shown as text, and a
// second splash refused while the first is open. Saves tests/update-splash.png and
// tests/update-splash-markup.png in the build tree.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/temp-dir.h"
#include "platform/manifest/app-manifest.h"
#include "platform/shell-desktop/desktop-shell.h"
#include "platform/shell/main-thread.h"
#include "src/core/updater/update-splash.h"

namespace tolvane::core::updater {
namespace {

using namespace std::chrono_literals;
using platform::shell::AppHandle;
using platform::shell::RunEvent;

// The colour of one pixel of a PNG, as ImageMagick writes it ("#EFF1F5").
std::string pixel(const std::string& png, int x, int y) {
  std::string cmd = "convert '" + png + "' -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                    " -depth 8 -format '%[hex:p{0,0}]' info: 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return "#" + out.substr(0, 6);
}

// How many colours a region shows: a flat window has one or two, drawn text many.
int colours(const std::string& png, int x, int y, int w, int h) {
  std::string cmd = "convert '" + png + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                    "+" + std::to_string(y) + " -format %k info: 2>/dev/null";
  int n = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%d", &n) != 1) n = 0;
    ::pclose(p);
  }
  return n;
}

// Takes screenshots of the display until the splash's background shows at its corner and its text
// has been drawn (bounded: the page comes after the window's own entry page has loaded).
bool shot_of_splash(const std::string& png) {
  for (int i = 0; i < 300; ++i) {
    if (std::system(("import -window root '" + png + "' 2>/dev/null").c_str()) == 0) {
      const std::string bg = pixel(png, 495, 315);
      if ((bg == "#EFF1F5" || bg == "#1E1E2E") && colours(png, 490, 310, 300, 180) > 16) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(UpdaterSplashDesktop, FramelessSplashShowsTheVersionAsText) {
  test_support::TempDir tmp("tvn-splash");
  for (auto var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::setenv(var, (tmp.path / var).c_str(), 1);
  logging::ScopedCapture log;
  auto context = std::make_shared<const platform::manifest::AppManifest>(platform::manifest::generate_context());
  platform::shell::desktop::DesktopBuilder builder({.context = context});
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error().message();
  const std::string out = std::string(TOLVANE_BINARY_DIR) + "/tests/update-splash.png";
  const std::string markup = std::string(TOLVANE_BINARY_DIR) + "/tests/update-splash-markup.png";
  std::promise<void> done;
  bool first_shown = false, markup_shown = false;
  std::optional<platform::shell::Size> size;
  std::optional<bool> decorated;
  std::thread steps;
  int code = (*built)->run([&](const AppHandle& h, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    // A window the loop keeps running for while the splashes come and go.
    ASSERT_TRUE(h->create_window({.label = "keeper", .visible = false}));
    steps = std::thread([&, h] {
      show_update_splash(h, "2.0.3");
      first_shown = shot_of_splash(out);
      std::function<Result<bool>()> look = [&, h]() -> Result<bool> {
        auto w = h->get_window(kSplashLabel);
        if (!w) return fail("no splash");
        size = *w->outer_size();
        decorated = *w->is_decorated();
        return true;
      };
      discard(platform::shell::run_on_main_blocking<bool>(*h, std::move(look)), "checked below");
      show_update_splash(h, "2.0.4");
      close_update_splash(h);
      for (int i = 0; i < 200 && !log->contains("Update splash window closed"); ++i) std::this_thread::sleep_for(10ms);
      std::function<Result<bool>()> gone = [h]() -> Result<bool> { return h->get_window(kSplashLabel) == nullptr; };
      for (int i = 0; i < 200; ++i) {
        auto g = platform::shell::run_on_main_blocking<bool>(*h, gone);
        if (g && *g) break;
        std::this_thread::sleep_for(10ms);
      }
      show_update_splash(h, "</script><b>x");
      markup_shown = shot_of_splash(markup);
      discard(h->run_on_main_thread([h] { h->exit(0); }), "the loop ends either way");
    });
  });
  if (steps.joinable()) steps.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(first_shown) << "the splash page never showed";
  EXPECT_TRUE(markup_shown) << "the splash page for the markup version never showed";
  EXPECT_EQ(size, (platform::shell::Size{300, 180}));
  EXPECT_EQ(decorated, false);
  int refused = 0;
  for (const auto& l : log->lines())
    if (l.message.starts_with("[System] Failed to create update splash: ")) ++refused;
  EXPECT_EQ(refused, 1) << "the second splash while one is open";
}

}  // namespace
}  // namespace tolvane::core::updater
