// The desktop shell's autostart plugin over a configuration folder of the test's own: off until
// enabled, then one valid entry that starts this program and names its icon, off again after disable
// (twice over); an entry of the same name that is not the plugin's stays the user's.
#include "platform/shell-desktop/desktop-autostart.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/test-support/command-output.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::shell::desktop {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DesktopKeptAutostart, ThePluginsLoginStartIsItsOwn) {
  test_support::TempDir tmp("tvn-autostart");
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path / "config").string());
  const fs::path entry = tmp.path / "config" / "autostart" / "TolvaneVPN.desktop";
  XdgAutostart autostart("TolvaneVPN");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  const std::string exe = fs::canonical("/proc/self/exe").string();
  const std::string text = text_of(entry);
  EXPECT_NE(text.find("\nName=TolvaneVPN\nExec=" + exe + "\nIcon=" + fs::path(exe).filename().string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(test_support::command_output("desktop-file-validate '" + entry.string() + "'"), "");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart.is_enabled(), false);
  }

  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n";
  EXPECT_FALSE(autostart.enable());
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_EQ(text_of(entry), "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");

  XdgAutostart unnamed("Tolvane VPN/2");
  EXPECT_FALSE(unnamed.enable());
}

}  // namespace
}  // namespace tolvane::platform::shell::desktop
