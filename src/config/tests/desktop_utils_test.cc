#include "src/config/desktop-utils.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/command-output.h"
#include "src/config/tests/home-fixture.h"
#include "src/notify/tests/fixture.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

class DesktopUtilsTest : public testing::HomeTest {
 protected:
  DesktopUtilsTest() {
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~DesktopUtilsTest() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::string desktop(const std::string& command) {
    return test_support::command_output("env XDG_DATA_HOME='" + root_.string() + "' XDG_CONFIG_HOME='" +
                                        (root_ / "config").string() + "' XDG_CURRENT_DESKTOP= DE= " + command);
  }
};

// The program joins the desktop as the handler of both schemes: one valid entry that starts this
// program with the link, the default of both in mimeapps.list, the same after a second start.
TEST_F(DesktopUtilsTest, TheSchemesAreTheDesktopsDefaultHandler) {
  const std::string exe = *help::program_path();
  const fs::path entry = root_ / "applications" / "tolvanevpn.desktop";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(help::register_url_scheme());
    EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=Clash Zelto\nComment=Clash Zelto URL Scheme Protocol\n"
                            "Exec=" + exe + " %u\nTerminal=false\nNoDisplay=true\n"
                            "MimeType=x-scheme-handler/clash;x-scheme-handler/clash-zelto;\n");
    EXPECT_EQ(desktop("desktop-file-validate '" + entry.string() + "'"), "");
    EXPECT_EQ(desktop("xdg-mime query default x-scheme-handler/clash"), "tolvanevpn.desktop");
    EXPECT_EQ(desktop("xdg-mime query default x-scheme-handler/clash-zelto"), "tolvanevpn.desktop");
    EXPECT_EQ(slurp(root_ / "config" / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/clash=tolvanevpn.desktop\n"
              "x-scheme-handler/clash-zelto=tolvanevpn.desktop\n");
  }
}

TEST_F(DesktopUtilsTest, RegistrationReportsTheFileError) {
  put(root_ / "applications", "a file where the folder would be");
  auto r = help::register_url_scheme();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("applications"), std::string::npos) << r.error().full();
}

TEST_F(DesktopUtilsTest, LogSnapshotNamesAndErrors) {
  runtime::ScopedManualClock manual;  // 2026-01-01T00:00:00Z
  make_home();
  put(home_ / "logs" / "latest.log", "line 1\n");
  auto copy = help::snapshot_log_to_temp(home_ / "logs" / "latest.log");
  ASSERT_TRUE(copy) << copy.error().full();
  EXPECT_EQ(*copy, home_ / "logs" / "temp" / "latest_2026-01-01_00-00-00.log");
  EXPECT_EQ(slurp(*copy), "line 1\n");
  put(home_ / "logs" / "latest.log", "line 2\n");
  ASSERT_TRUE(help::snapshot_log_to_temp(home_ / "logs" / "latest.log"));  // replaces the copy of that name
  EXPECT_EQ(slurp(*copy), "line 2\n");

  EXPECT_EQ(help::snapshot_log_to_temp("latest.log").error().message(), "Invalid log path");
  auto missing = help::snapshot_log_to_temp(home_ / "logs" / "gone.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to copy log snapshot from " +
                                                    (home_ / "logs" / "gone.log").string() + " to "));
  put(home_ / "other" / "temp", "blocks the folder");
  put(home_ / "other" / "x.log", "x");
  auto blocked = help::snapshot_log_to_temp(home_ / "other" / "x.log");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("failed to create log snapshot directory " +
                                                    (home_ / "other" / "temp").string() + ": "));
}

TEST(WindowRateLimit, OnePerWindow) {
  runtime::ScopedManualClock manual;
  window_manager::WindowOperationLimit limit;
  logging::ScopedCapture capture;
  EXPECT_TRUE(limit.allow());
  manual->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(limit.allow());
  EXPECT_TRUE(capture->contains("[Window] window operation rate limited"));
  manual->advance(std::chrono::milliseconds(524));  // 624 ms after the first
  EXPECT_FALSE(limit.allow());
  manual->advance(std::chrono::milliseconds(76));  // 700 ms
  EXPECT_TRUE(limit.allow());
  // A clock set back counts as a new window.
  manual->set_system_now(manual->system_now() - std::chrono::hours(1));
  EXPECT_TRUE(limit.allow());
}

class OpenWithShellTest : public notify::NotifyTest {};

TEST_F(OpenWithShellTest, HandsThePathToTheShellsOpener) {
  ASSERT_TRUE(help::open_with_shell("/tmp/x"));
  EXPECT_EQ(app->opener->opened(), std::vector<std::string>{"/tmp/x"});
  forget_handle();  // no application: nothing to open with
  auto r = help::open_with_shell("/tmp/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no desktop opener is available");
}

}  // namespace
}  // namespace tolvane::config
