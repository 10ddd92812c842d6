/*
 * Checks the main window against a recording shell and a key store in the test's own folder, so no
 * real window or user setting is touched. The fixture writes a settings file, renews the store and
 * builds the window through the same coroutine the program uses; tests then read back the recorded
 * options, calls and log lines. Rules with many inputs are tables of cases, run against the
 * functions directly. Handlers are queued on the recording shell's main thread and take effect
 * when the test drains it.
 */
#include "src/core/window/main-window.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "libs/test-support/scoped-env.h"
#include "platform/registry/key-store.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"

namespace tolvane::core::window {
namespace {

using platform::shell::PageLoadEvent;
using platform::shell::RecordingWindow;
using platform::shell::Theme;
namespace registry = platform::registry;

class MainWindowTest : public config::testing::StoreTest {
 protected:
  // The store is renewed after the write so that the next `create` reads the new file.
  void settings(const std::string& yaml) {
    put(home_ / "zelto.yaml", yaml);
    renew_store();
  }
  std::shared_ptr<RecordingWindow> create() {
    // Removes the "main" window of an earlier call first, so that one test can build it more than
    // once.
    app_->remove_window("main");
    auto made = run(create_main_window(app_->handle()));
    // The error is streamed only when the expectation fails, which is when there is one to read.
    EXPECT_TRUE(made) << made.error().full();
    return made ? std::dynamic_pointer_cast<RecordingWindow>(*made) : nullptr;
  }
  // The key store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (root_ / "config").string()};
  logging::ScopedCapture log;
};

TEST_F(MainWindowTest, TheThemeComesFromTheSettingOrTheApplicationsTheme) {
  // The first two cases set the registry against the setting, to show that "dark" and "light" win
  // over it. The "Dark" pair shows that another spelling follows the system, and 7 that any
  // non-zero value means light.
  struct Case {
    std::optional<std::string> mode;
    std::optional<registry::Value> light;  // "AppsUseLightTheme"
    ThemeChoice expected;
  } cases[] = {
      {"dark", registry::dword_value(1), {"dark", Theme::Dark, kDarkBackground}},
      {"light", registry::dword_value(0), {"light", Theme::Light, kLightBackground}},
      {std::nullopt, registry::dword_value(1), {"system", std::nullopt, kLightBackground}},
      {"blue", registry::dword_value(7), {"system", std::nullopt, kLightBackground}},
      {"Dark", registry::dword_value(1), {"system", std::nullopt, kLightBackground}},
      {"Dark", registry::dword_value(0), {"system", std::nullopt, kDarkBackground}},
      {"blue", std::nullopt, {"system", std::nullopt, kDarkBackground}},
      // A value of another type cannot be read as the theme: dark.
      {"blue", registry::Value{1, registry::utf16_bytes("1")}, {"system", std::nullopt, kDarkBackground}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<absent>"));
    // The key store keeps its content from case to case, so a case without a value has to delete
    // the one left by the case before.
    if (c.light) ASSERT_TRUE(registry::set_value(registry::Hive::CurrentUser, kThemeKey, kLightThemeValue, *c.light));
    else ASSERT_TRUE(registry::delete_value(registry::Hive::CurrentUser, kThemeKey, kLightThemeValue));
    // Passes the real registry reader, so the choice and the decoding of the stored bytes are
    // tested together.
    EXPECT_EQ(choose_theme(c.mode, app_theme_is_light), c.expected);
  }
}

TEST_F(MainWindowTest, TheWindowIsBuiltHiddenAndShowsItselfOnceItsPageHasLoaded) {
  settings("theme_mode: dark\n");
  auto window = create();
  ASSERT_TRUE(window);
  const auto& o = window->options();
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.title, "TolvaneVPN");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.size, kMainWindowSize);
  EXPECT_EQ(o.min_size, kMainWindowMinSize);
  EXPECT_TRUE(o.center);
  EXPECT_TRUE(o.decorations);
  EXPECT_EQ(o.theme, Theme::Dark);
  EXPECT_EQ(o.background, kDarkBackground);
  EXPECT_NE(o.initialization_script.find("window.__ZELTO_INITIAL_THEME_MODE = \"dark\";"), std::string::npos);
  EXPECT_NE(o.initialization_script.find("darkBg: \"#2E303D\", lightBg: \"#F5F5F5\""), std::string::npos);
  EXPECT_FALSE(*window->is_visible());

  // A load that has only started must leave the window hidden. The options are captured by copy,
  // so the queued job does not depend on the reference above.
  ASSERT_TRUE(app_->run_on_main_thread([o] { o.on_page_load(PageLoadEvent{PageLoadEvent::Stage::Started, "x"}); }));
  app_->drain();
  EXPECT_FALSE(*window->is_visible());
  ASSERT_TRUE(app_->run_on_main_thread([o] { o.on_page_load(PageLoadEvent{PageLoadEvent::Stage::Finished, "x"}); }));
  app_->drain();
  EXPECT_TRUE(*window->is_visible());
  EXPECT_TRUE(*window->is_focused());

  // A focus the window refuses is logged; the window stays shown.
  window->set_focused(false);
  // The window is already visible here; with the focus refused, the finished load has to leave the
  // shell's own error text in the log.
  window->fail("set_focus", "the window manager refused the focus");
  ASSERT_TRUE(app_->run_on_main_thread([o] { o.on_page_load(PageLoadEvent{PageLoadEvent::Stage::Finished, "x"}); }));
  app_->drain();
  EXPECT_TRUE(log->contains("[[Window]] the window manager refused the focus"));
}

// The API hosts a start is given: https anywhere and plain http on loopback reach the page, in
// order and in canonical form; anything else is dropped with a line that says why.
TEST(ApiListScript, KeepsTheUsableHostsInOrder) {
  // `script` holds just the JSON array; the check below adds the assignment around it. `dropped`
  // counts log lines, so blank items between commas, which are skipped silently, count as 0.
  struct Case {
    std::string setting;
    std::string script;  // empty: the page keeps its built-in list
    std::size_t dropped;
  } cases[] = {
      {"", "", 0},
      {" , ,", "", 0},
      {"http://127.0.0.1:41001", R"(["http://127.0.0.1:41001"])", 0},
      {" https://API.Example.test/v2/ ,http://localhost:8080,http://[::1]:9", R"(["https://api.example.test/v2","http://localhost:8080","http://[::1]:9"])", 0},
      {"http://api.example.test,https://a.test?x=1,https://u:p@a.test,https://a.test#f,ftp://a.test,not a url", "", 6},
      {"https://a.test/<script>", R"(["https://a.test/%3Cscript%3E"])", 0},
      {"https://a.test/" + std::string(600, 'x') + ",https://b.test", R"(["https://b.test"])", 1},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the line count to that case.
    logging::ScopedCapture log;
    const std::string script = api_list_script(c.setting);
    EXPECT_EQ(script, c.script.empty() ? "" : "window.__TOLVANE_API_LIST__ = Object.freeze(" + c.script + ");\n") << c.setting;
    EXPECT_EQ(log->lines().size(), c.dropped) << c.setting;
    // In the "<script>" case the parser has already percent-encoded the brackets, as the expected
    // "%3Cscript%3E" shows.
    EXPECT_EQ(script.find('<'), std::string::npos);
  }
  // Twenty good addresses against a limit of 16: h0 to h15 are kept, so h15 closes the array, and
  // h16 to h19 give the four log lines.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "https://h" + std::to_string(i) + ".test,";
  logging::ScopedCapture log;
  const std::string script = api_list_script(many);
  EXPECT_NE(script.find("https://h15.test\"]"), std::string::npos) << script;
  EXPECT_EQ(log->lines().size(), 4u);
  EXPECT_TRUE(log->contains("TOLVANE_API_LIST drops an API host: the list is full"));
}

TEST_F(MainWindowTest, ATooSmallWindowIsResizedAndCentred) {
  auto small = app_->add_window("small");
  // Only the width is too small; the height of 900 is well above the minimum, yet both sides are
  // reset.
  ASSERT_TRUE(small->set_size({300, 900}));
  ensure_main_window_size(*small);
  EXPECT_EQ(*small->outer_size(), kMainWindowSize);
  auto calls = small->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "center"), calls.end());

  auto fits = app_->add_window("fits");
  // Exactly the minimum on both sides, the smallest size that must be left alone.
  ASSERT_TRUE(fits->set_size({520, 520}));
  ensure_main_window_size(*fits);
  EXPECT_EQ(*fits->outer_size(), (platform::shell::Size{520, 520}));
}

TEST_F(MainWindowTest, OnlyPagesOfTheProgramsOwnOriginOpen) {
  // The refused pages cover an absolute address, the two spellings that name another host, a
  // script scheme and ".." segments; "/a/../b" is refused although it would stay inside the
  // origin.
  struct Case {
    std::optional<std::string> start_page;
    const char* page;
    bool warned;
  } cases[] = {
      {std::nullopt, "index.html", false},
      {"/", "index.html", false},
      {"", "index.html", false},
      {"/profile", "profile", false},
      {"/settings?tab=1#top", "settings?tab=1#top", false},
      {"https://example.com/", "index.html", true},
      {"//example.com/x", "index.html", true},
      {"/\\example.com/x", "index.html", true},
      {"javascript:alert(1)", "index.html", true},
      {"/../etc/passwd", "index.html", true},
      {"/a/../b", "index.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_page.value_or("<absent>"));
    // Cleared for each case, or a warning from an earlier one would satisfy the check.
    log->clear();
    EXPECT_EQ(main_window_page(c.start_page), c.page);
    EXPECT_EQ(log->contains("is not a page of the program; opening / instead"), c.warned);
  }
  // The same rule once more through the settings file and the built window, to show that
  // `start_page` reaches the options.
  settings("start_page: /profile\n");
  auto window = create();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->options().page, "profile");
}

}  // namespace
}  // namespace tolvane::core::window
