// The real tolvanevpn on a display (Xvfb) as a user starts it: the desktop shell comes up without a
// degraded setup, reaches the window-state step, keeps its web view's data in the shell's own folder
// outside the application home, and ends on SIGTERM.
#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "src/main/tests/program-process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::test_support::Program;

class ReviewDesktopSetup : public ::testing::Test {
 protected:
  ReviewDesktopSetup() {
    // Every folder the desktop shell or the program may touch lies in this test's folder.
    for (auto [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                    std::pair{"XDG_STATE_HOME", "state"}})
      ::setenv(variable, (tmp.path / folder).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  fs::path runtime_dir() {
    auto dir = tmp.path / "runtime";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
  }
  std::string logs() { return tolvane::test_support::home_logs(home); }
  bool logged(const std::string& text, std::chrono::milliseconds limit) {
    return tolvane::test_support::home_logged(home, text, limit);
  }

  tolvane::test_support::TempDir tmp{"tvn-desktop-program"};
  const fs::path data = tmp.path / "data";
  const fs::path home = data / "net.tolvane.vpn.desktop";
};

TEST_F(ReviewDesktopSetup, TheDesktopProgramStartsWithoutADegradedSetup) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  fs::create_directories(data);
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("初始化窗口状态管理...", 60s)) << program.err() << "\n" << logs();
  // The setup's last step has run: the window-core stage follows the window-state step.
  ASSERT_TRUE(logged("Initializing signal handlers...", 30s)) << program.err() << "\n" << logs();
  EXPECT_TRUE(program.running()) << program.err();
  EXPECT_EQ(program.out().find("http://127.0.0.1:"), std::string::npos) << "the headless shell came up instead";
  EXPECT_EQ(program.err().find("panic during app setup"), std::string::npos) << program.err();
  EXPECT_EQ(logs().find("降级继续启动"), std::string::npos) << logs();
  EXPECT_EQ(logs().find("Failed to setup window state"), std::string::npos) << logs();

  // The web view's profile is in the shell's own folder, never in the application home.
  EXPECT_TRUE(fs::is_directory(data / "net.tolvane.vpn.app" / "EBWebView"));
  EXPECT_TRUE(fs::is_regular_file(home / "zelto.yaml"));
  EXPECT_FALSE(fs::exists(home / "EBWebView"));

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

}  // namespace
