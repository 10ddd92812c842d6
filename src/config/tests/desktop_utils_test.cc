/*
 * Checks the desktop helpers: registering the link schemes, copying a log, limiting window
 * operations and opening a path. The registration tests let the program write its entry, icons and
 * defaults into scratch folders, then ask the desktop's own tools what they make of them, with the
 * environment pointing at the same folders. The tests that depend on time run on a manual clock,
 * and the opener test uses the application double of the notify fixture.
 */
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
  // The config folder is moved under the scratch root, so registration does not touch the
  // `mimeapps.list` of whoever runs the tests. The time zone is fixed because the log copy's name
  // contains a clock time, which has to read 00-00-00 on every machine.
  DesktopUtilsTest() {
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~DesktopUtilsTest() override { ::unsetenv("XDG_CONFIG_HOME"); }
  // Runs a command that sees only the scratch data and config folders. The system folders point to
  // a path that does not exist, so installed applications cannot answer, and the two desktop
  // variables are empty so that the tools do not follow a particular desktop's own settings. The
  // paths are put in single quotes, so the root must not contain one.
  std::string desktop(const std::string& command) {
    return test_support::command_output("env XDG_DATA_HOME='" + root_.string() + "' XDG_CONFIG_HOME='" +
                                        (root_ / "config").string() +
                                        "' XDG_DATA_DIRS=/nonexistent XDG_CONFIG_DIRS=/nonexistent XDG_CURRENT_DESKTOP= DE= " +
                                        command);
  }
  // The icon name the entry gives: the program's (this test's) file name.
  static std::string icon_name() { return fs::path(*help::program_path()).filename().string(); }
};

// The program joins the desktop as the handler of both schemes: one valid entry that starts this
// program with the link, the default of both in mimeapps.list, the same after a second start.
TEST_F(DesktopUtilsTest, TheSchemesAreTheDesktopsDefaultHandler) {
  // The program being registered is this test binary, so its path is what `Exec=` must hold.
  const std::string exe = *help::program_path();
  const fs::path entry = root_ / "applications" / "tolvanevpn.desktop";
  // The second round must leave both files identical, with no line or handler added twice.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(help::register_url_scheme());
    EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=Clash Zelto\nComment=Clash Zelto URL Scheme Protocol\n"
                            "Icon=" + icon_name() + "\nExec=" + exe + " %u\nTerminal=false\nNoDisplay=true\n"
                            "MimeType=x-scheme-handler/clash;x-scheme-handler/clash-zelto;\n");
    // The validator prints nothing about a valid entry, so empty output is the pass.
    EXPECT_EQ(desktop("desktop-file-validate '" + entry.string() + "'"), "");
    EXPECT_EQ(desktop("xdg-mime query default x-scheme-handler/clash"), "tolvanevpn.desktop");
    EXPECT_EQ(desktop("xdg-mime query default x-scheme-handler/clash-zelto"), "tolvanevpn.desktop");
    EXPECT_EQ(slurp(root_ / "config" / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/clash=tolvanevpn.desktop\n"
              "x-scheme-handler/clash-zelto=tolvanevpn.desktop\n");
  }
}

// The desktop knows the program beside what the user had: GIO lists its entry as registered and the
// default for both schemes, another client's registration and default stay as the next choices, and
// the icon the entry names is the front end's picture in the user's theme.
class DesktopKeptScheme : public DesktopUtilsTest {};

TEST_F(DesktopKeptScheme, TheDesktopKnowsTheProgram) {
  put(root_ / "config" / "mimeapps.list",
      "[Default Applications]\nx-scheme-handler/clash=other-client.desktop\ntext/html=firefox.desktop\n");
  put(root_ / "applications" / "other-client.desktop",
      "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/clash;\n");
  // This cache is where GIO looks up which applications registered for a type. It is written by
  // hand so that the other client counts as registered beforehand.
  put(root_ / "applications" / "mimeinfo.cache", "[MIME Cache]\nx-scheme-handler/clash=other-client.desktop;\n");
  ASSERT_TRUE(help::register_url_scheme());

  for (const char* type : {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"}) {
    const std::string gio = desktop(std::string("gio mime ") + type);
    // The first line names the default. Its start, its end and the type are checked separately,
    // which leaves open how the tool quotes the type.
    const std::string first = gio.substr(0, gio.find('\n'));
    EXPECT_TRUE(first.starts_with("Default application for ") && first.find(type) != std::string::npos &&
                first.ends_with(": tolvanevpn.desktop"))
        << gio;
    EXPECT_NE(gio.find("Registered applications:\n\t"), std::string::npos) << gio;
    EXPECT_NE(gio.find("\ttolvanevpn.desktop"), std::string::npos) << gio;
  }
  EXPECT_NE(desktop("gio mime x-scheme-handler/clash").find("\tother-client.desktop"), std::string::npos);
  // The previous default is moved behind the new one instead of being dropped, and the unrelated
  // text/html line is kept. The clash line now stands after text/html, though it came first in the
  // file before.
  EXPECT_EQ(slurp(root_ / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/clash=tolvanevpn.desktop;other-client.desktop\n"
            "x-scheme-handler/clash-zelto=tolvanevpn.desktop\n");

  const fs::path apps = root_ / "icons" / "hicolor";
  // The picture is looked up under the same name the entry gives in `Icon=`; with any other file
  // name the desktop would not find it.
  const std::string png = slurp(apps / "32x32" / "apps" / (icon_name() + ".png"));
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << "no PNG icon where Icon= names it";
  // The signature above shows only that it is a PNG; this checks that its real size matches the
  // folder it is in.
  EXPECT_EQ(desktop("identify -format %wx%h '" + (apps / "32x32" / "apps" / (icon_name() + ".png")).string() + "'"), "32x32");
  EXPECT_NE(slurp(apps / "scalable" / "apps" / (icon_name() + ".svg")).find("<svg"), std::string::npos);
  EXPECT_EQ(desktop("desktop-file-validate '" + (root_ / "applications" / "tolvanevpn.desktop").string() + "'"), "");
}

// An icon that cannot be installed (a file where the theme's folder would be) costs the entry its
// `Icon=` and a warning, not the links.
TEST_F(DesktopKeptScheme, AnIconThatCannotBeInstalledLeavesTheLinks) {
  // A plain file at this path keeps the theme's folders from being created below it.
  put(root_ / "icons", "a file where the folder would be");
  logging::ScopedCapture logs;
  ASSERT_TRUE(help::register_url_scheme());
  const std::string entry = slurp(root_ / "applications" / "tolvanevpn.desktop");
  // A name without a picture behind it must not stay in the entry, so the whole line is left out.
  EXPECT_EQ(entry.find("Icon="), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/clash;"), std::string::npos) << entry;
  EXPECT_TRUE(logs->contains("[Setup] the program's icon is not installed: "));
  EXPECT_EQ(desktop("xdg-mime query default x-scheme-handler/clash"), "tolvanevpn.desktop");
}

TEST_F(DesktopUtilsTest, RegistrationReportsTheFileError) {
  // The same obstacle as with the icons, but here it blocks the entry itself. Without the entry
  // there are no links, so the call fails instead of warning.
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
  // The copy goes into a `temp` folder beside the log, and the time is put between the name and
  // its extension.
  EXPECT_EQ(*copy, home_ / "logs" / "temp" / "latest_2026-01-01_00-00-00.log");
  EXPECT_EQ(slurp(*copy), "line 1\n");
  put(home_ / "logs" / "latest.log", "line 2\n");
  // The manual clock has not moved, so the name is the same. Names go down to the second: two
  // copies of one log within a second leave only the later one.
  ASSERT_TRUE(help::snapshot_log_to_temp(home_ / "logs" / "latest.log"));  // replaces the copy of that name
  EXPECT_EQ(slurp(*copy), "line 2\n");

  // A bare file name, with no folder part, is refused.
  EXPECT_EQ(help::snapshot_log_to_temp("latest.log").error().message(), "Invalid log path");
  // The `temp` folder already exists from the copies above, so the missing source is what fails,
  // and the message names both paths.
  auto missing = help::snapshot_log_to_temp(home_ / "logs" / "gone.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to copy log snapshot from " +
                                                    (home_ / "logs" / "gone.log").string() + " to "));
  // A file called `temp` takes the folder's place, so the failure comes at creating the folder,
  // with its own message.
  put(home_ / "other" / "temp", "blocks the folder");
  put(home_ / "other" / "x.log", "x");
  auto blocked = help::snapshot_log_to_temp(home_ / "other" / "x.log");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("failed to create log snapshot directory " +
                                                    (home_ / "other" / "temp").string() + ": "));
}

// The window runs from the last allowed call, and a refused call does not restart it. Calls at 100
// ms and 624 ms are refused, yet the one at 100 + 524 + 76 = 700 ms passes. Had the refusal at 624
// ms restarted the window, only 76 ms would have gone by and the last call would be refused too.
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
  // Measured plainly, the time since the last allowed call would now be minus one hour, and
  // operations would stay blocked until the clock caught up.
  EXPECT_TRUE(limit.allow());
}

class OpenWithShellTest : public notify::NotifyTest {};

// The opener is a double that records the paths it is given, so nothing is launched.
TEST_F(OpenWithShellTest, HandsThePathToTheShellsOpener) {
  ASSERT_TRUE(help::open_with_shell("/tmp/x"));
  EXPECT_EQ(app->opener->opened(), std::vector<std::string>{"/tmp/x"});
  // With the handle forgotten there is no opener to reach, and the call must answer with an error
  // the caller can show.
  forget_handle();  // no application: nothing to open with
  auto r = help::open_with_shell("/tmp/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no desktop opener is available");
}

}  // namespace
}  // namespace tolvane::config
