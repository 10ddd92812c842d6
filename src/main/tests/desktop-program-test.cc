// The real tolvanevpn on a display (Xvfb) as a user starts it: the desktop shell comes up without a
// degraded setup, reaches the window-state step, keeps its web view's data in the shell's own folder
// outside the application home, and ends on SIGTERM; a configured hotkey typed with xdotool toggles
// the window, and a combination another client holds is refused; in a tray host (trayer) the icon's
// left click brings the window forward and its right click opens the menu.
#include <signal.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "libs/test-support/fifo.h"
#include "libs/test-support/temp-dir.h"
#include "src/main/tests/program-process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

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

// Whether the program's main window is mapped on the display, as xdotool sees it.
bool window_shown() {
  return std::system("xdotool search --onlyvisible --name '^TolvaneVPN$' >/dev/null 2>&1") == 0;
}

bool within(std::chrono::milliseconds limit, bool want_shown) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (window_shown() != want_shown) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST_F(ReviewDesktopSetup, ATypedHotkeyTogglesTheWindowAndAHeldCombinationIsRefused) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  // Another program holds Ctrl+Alt+K before this one starts.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\nhotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n"
                                        "  - quit,Ctrl+Alt+K\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("Failed to register hotkey Ctrl+Alt+K -> quit", 60s)) << program.err() << "\n" << logs();
  EXPECT_EQ(logs().find("Failed to register hotkey Ctrl+Alt+D"), std::string::npos) << logs();
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err();

  // Typed on the display, the dashboard hotkey hides the window, then, past the window operations'
  // 625 ms gap, brings it back.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  EXPECT_TRUE(logged("Window toggle result: Hidden", 30s)) << logs();
  EXPECT_TRUE(within(30s, false)) << "the window stayed on the display";
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  EXPECT_TRUE(logged("Window toggle result: Shown", 30s)) << logs();
  EXPECT_TRUE(within(30s, true)) << "the window did not come back";
  // The refused combination does nothing here: the other client has it.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  EXPECT_TRUE(program.running()) << program.err();
  XCloseDisplay(other);

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

// The three files the program and its stand-ins read from the configuration folder are FIFOs: none
// of them is waited on, so the window shows and SIGTERM ends the program as on any other start.
TEST_F(ReviewDesktopSetup, AuditFifosInPlaceOfTheFilesItReadsStopNothing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  const fs::path config = tmp.path / "config";
  const fs::path fifos[] = {config / "net.tolvane.vpn.app" / "window_state.json",
                            config / "tolvane-registry" / "HKEY_CURRENT_USER.json",
                            config / "tolvane-registry" / "TaskScheduler.json"};
  for (const auto& f : fifos) tolvane::test_support::make_fifo(f);
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\nenable_auto_launch: true\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err() << "\n" << logs();
  EXPECT_TRUE(logged("the window state is not read", 30s)) << logs();
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

// The xdotool command's standard output, trimmed of its last newline.
std::string xdotool(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("xdotool " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// How many of the program's windows are mapped (the main window, an open menu).
int shown_program_windows() {
  const std::string ids = xdotool("search --onlyvisible --class tolvanevpn");
  return ids.empty() ? 0 : static_cast<int>(std::count(ids.begin(), ids.end(), '\n')) + 1;
}

TEST_F(ReviewDesktopSetup, TheTrayIconInATrayHostClicksAndOpensItsMenu) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  // An XEmbed tray host on this display, as a panel's notification area.
  pid_t host = ::fork();
  if (host == 0) {
    ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "48",
             "--heighttype", "pixel", "--height", "48", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;  // already reaped
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{host};
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\nhotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("System tray created successfully", 60s)) << program.err() << "\n" << logs();
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err();
  // The icon is embedded once the host's window holds a child of the program's size.
  std::string host_window;
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool host_ended = false;
  while ((host_window = xdotool("search --onlyvisible --class trayer")).empty() && std::chrono::steady_clock::now() < until) {
    if ((host_ended = ::waitpid(host, nullptr, WNOHANG) == host)) {
      reaper.pid = 0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(host_ended) << "the tray host ended before showing its window";
  ASSERT_FALSE(host_window.empty()) << "no tray host";
  host_window = host_window.substr(0, host_window.find('\n'));

  // A left click on the icon runs the click action: the window comes forward again after the
  // dashboard hotkey hid it.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  ASSERT_TRUE(within(30s, false)) << "the hotkey did not hide the window";
  std::this_thread::sleep_for(700ms);  // past the window operations' 625 ms gap
  ASSERT_EQ(std::system(("xdotool mousemove --window " + host_window + " 24 24 click 1").c_str()), 0);
  EXPECT_TRUE(logged("tray event: MainWindow", 30s)) << logs();
  EXPECT_TRUE(within(30s, true)) << "the icon's click did not bring the window back";

  // A right click opens the menu; its first item, chosen from the keyboard, is the dashboard's.
  const int before = shown_program_windows();
  std::this_thread::sleep_for(350ms);  // past the tray's 300 ms between two clicks
  ASSERT_EQ(std::system(("xdotool mousemove --window " + host_window + " 24 24 click 3").c_str()), 0);
  const auto menu_until = std::chrono::steady_clock::now() + 30s;
  while (shown_program_windows() <= before && std::chrono::steady_clock::now() < menu_until)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(shown_program_windows(), before) << "no menu opened";
  if (const char* shot = std::getenv("TOLVANE_TRAY_SHOT")) std::system(("import -window root " + std::string(shot)).c_str());
  ASSERT_EQ(std::system("xdotool key Down Return"), 0);
  EXPECT_TRUE(logged("托盘菜单点击: 打开窗口", 30s)) << logs();

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

}  // namespace
