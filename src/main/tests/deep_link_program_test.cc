// The real program started with a deep link in an empty home: it imports the subscription from a
// local server, and SIGTERM (Ctrl+Shutdown) ends it through the quit with its files saved. A link
// a second start hands over reaches the same import in the running copy, and so does a link the
// desktop's opener hands to the program it registered as the scheme's handler.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "src/main/tests/program-process.h"
#include "src/utils/network/tests/loopback-server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::test_support::Program;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether "profiles.yaml" names a profile `name` within half a minute.
bool lists_profile(const fs::path& home, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    if (read(home / "profiles.yaml").find("name: " + name + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DeepLinkProgram, AStartWithALinkImportsItAndSigtermQuitsCleanly) {
  tolvane::test_support::TempDir tmp{"tvn-deeplink-program"};
  const fs::path home = tmp.path / "net.tolvane.vpn.desktop";
  tolvane::testing_support::ServerProcess server(
      {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
  const std::string token = "TOKENSECRET0815";
  Program program(tmp.path, {"clash://install-config?name=L&url=" + server.url("/files/sub.yaml?token=" + token)});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();

  ASSERT_TRUE(lists_profile(home, "L")) << tolvane::test_support::home_logs(home);

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  auto code = program.wait(60s);
  ASSERT_TRUE(code) << "still running after SIGTERM\n" << tolvane::test_support::home_logs(home);
  EXPECT_EQ(*code, 0) << program.err();
  const std::string logs = tolvane::test_support::home_logs(home);
  EXPECT_NE(logs.find("Caught Windows signal: Ctrl+Shutdown"), std::string::npos) << logs;
  EXPECT_NE(logs.find("资源清理完成，退出代码: 0"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "zelto.yaml"));
}

// A second start with a link hands it over to the running copy and ends; the first imports it.
TEST(DeepLinkProgram, ASecondStartsLinkIsImportedByTheFirst) {
  tolvane::test_support::TempDir tmp{"tvn-deeplink-handover"};
  const fs::path home = tmp.path / "net.tolvane.vpn.desktop";
  tolvane::testing_support::ServerProcess server(
      {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
  const std::string token = "HANDEDTOKEN4711";
  Program first(tmp.path, {});
  ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
  // Until it is ready its server answers a hand-over with "starting".
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "应用就绪", 30s)) << tolvane::test_support::home_logs(home);

  Program second(tmp.path, {"clash://install-config?name=Handed&url=" + server.url("/files/sub.yaml?token=" + token)});
  auto handed = second.wait(60s);
  ASSERT_TRUE(handed) << "the second start still runs\n" << second.err();
  EXPECT_EQ(*handed, 0) << second.err();

  ASSERT_TRUE(lists_profile(home, "Handed")) << tolvane::test_support::home_logs(home);
  EXPECT_TRUE(first.running());
  const std::string logs = tolvane::test_support::home_logs(home);
  EXPECT_EQ(logs.find(token), std::string::npos) << logs;
  EXPECT_EQ(second.err().find(token), std::string::npos) << second.err();
}

// A link opened on the desktop reaches the running copy: the program registered itself as the
// handler of "clash:", and xdg-open (its generic mode, as on a desktop it does not know; it takes
// that path only with a display named, which the program it starts does not need) starts the
// program with the link, which hands it over; the first imports it.
TEST(DeepLinkProgram, AnOpenedLinkReachesTheRunningCopy) {
  tolvane::test_support::TempDir tmp{"tvn-deeplink-opened"};
  const fs::path home = tmp.path / "net.tolvane.vpn.desktop";
  tolvane::testing_support::ServerProcess server(
      {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
  Program first(tmp.path, {});
  ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "应用就绪", 30s)) << tolvane::test_support::home_logs(home);
  for (int i = 0; i < 600 && !fs::exists(tmp.path / "config" / "mimeapps.list"); ++i) std::this_thread::sleep_for(50ms);

  const std::string env = "env XDG_DATA_HOME='" + tmp.path.string() + "' XDG_CONFIG_HOME='" + (tmp.path / "config").string() +
                          "' XDG_CURRENT_DESKTOP= DE= KDE_FULL_SESSION= GNOME_DESKTOP_SESSION_ID= DISPLAY=:none BROWSER=false"
                          " GSETTINGS_BACKEND=keyfile TOLVANE_LOG=debug ";
  const std::string link = "clash://install-config?name=Opened&url=" + server.url("/files/sub.yaml");
  ASSERT_EQ(std::system((env + "xdg-mime query default x-scheme-handler/clash > '" +
                         (tmp.path / "handler").string() + "'").c_str()), 0);
  EXPECT_EQ(read(tmp.path / "handler"), "tolvanevpn.desktop\n");
  EXPECT_EQ(std::system((env + "xdg-open '" + link + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(lists_profile(home, "Opened")) << tolvane::test_support::home_logs(home);
  EXPECT_TRUE(first.running());
}

}  // namespace
