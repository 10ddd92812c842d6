// The program started in a new home without a display brings the stand-in core up as its Sidecar,
// and the core ends with the program however the program ends. The core-execution lock's files,
// the process list, the Sidecar's socket folder and the service manager are the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/test-support/held-port.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"
#include "src/main/tests/program-process.h"
#include "src/utils/network/tests/loopback-server.h"
#include "src/utils/dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::test_support::child_named;
using tolvane::test_support::command_line;
using tolvane::test_support::Program;

// GET `path` over the socket; the status line and body, or empty when nothing answered.
std::string get_over(const fs::path& socket_path, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// GET `path` from the Sidecar's controller socket until the answer holds `text`, for a minute at
// most; the last answer.
std::string sidecar_answer_holding(const std::string& path, const std::string& text) {
  auto pipe = tolvane::utils::dirs::sidecar_controller_pipe();
  if (!pipe) return "no Sidecar controller pipe";
  auto socket_path = tolvane::platform::pipe::pipe_path(*pipe);
  if (!socket_path) return "no Sidecar controller socket";
  std::string answer;
  for (int i = 0; i < 1200 && answer.find(text) == std::string::npos; ++i) {
    answer = get_over(*socket_path, path);
    if (answer.find(text) == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  return answer;
}

class CoreStartProgram : public ::testing::Test {
 protected:
  CoreStartProgram() {
    for (const auto& d : {sockets, lock, temp, proc, manager}) fs::create_directories(d);
    set("TOLVANE_RUNTIME_DIR", sockets);
    set("TOLVANE_LOCK_DIR", lock);
    set("TOLVANE_TEMP_DIR", temp);
    set("TOLVANE_PROC_DIR", proc);
    set("TOLVANE_SERVICE_MANAGER_DIR", manager);
    set("XDG_DATA_HOME", tmp.path);
  }
  ~CoreStartProgram() override {
    for (const char* k : {"TOLVANE_RUNTIME_DIR", "TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR",
                          "TOLVANE_SERVICE_MANAGER_DIR"})
      ::unsetenv(k);
  }
  static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
  // A base configuration on a mixed port the kernel found free. On the default port the programs
  // of the tests that run beside this one meet: the start-up moves each off it, and a move onto a
  // port another test holds bound leaves the core unable to listen.
  void own_mixed_port() {
    tolvane::test_support::HeldPort free_port;
    free_port.release();
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << free_port.text() << "\n";
  }

  tolvane::test_support::TempDir tmp{"tvn-corestart-program"};
  fs::path sockets = tmp.path / "rt", lock = tmp.path / "lock", temp = tmp.path / "tmp", proc = tmp.path / "proc",
           manager = tmp.path / "service-manager";
  fs::path home = tmp.path / "net.tolvane.vpn.desktop";
};

TEST_F(CoreStartProgram, ANewHomeRunsTheSidecarWhichEndsWithTheProgram) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    Program program(tmp.path, {});
    ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
    auto core = child_named(program.pid(), "zelto-mihomo", "-ext-ctl-pipe", 60s);
    ASSERT_TRUE(core) << tolvane::test_support::home_logs(home);
    EXPECT_TRUE(fs::exists(home / "clash-zelto.yaml"));

    const std::string answer = sidecar_answer_holding("/version", "200 OK");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"version\""), std::string::npos) << answer;
    // Its command line, read once it answers, names the home as its data folder.
    const std::string args = command_line(fs::path("/proc") / std::to_string(*core));
    EXPECT_NE(args.find(std::string("-d") + '\0' + home.string() + '\0'), std::string::npos) << args;

    ::kill(program.pid(), signal);
    EXPECT_TRUE(program.wait(10s));
    EXPECT_TRUE(tolvane::test_support::process_gone_within(*core, 10s));
  }
}

}  // namespace

namespace {

// The socket inodes ("socket:[N]") among the open descriptors of `pid`, and how many it has open.
std::pair<std::set<std::string>, std::size_t> open_sockets(pid_t pid) {
  std::set<std::string> sockets;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    ++count;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:")) sockets.insert(target);
  }
  return {sockets, count};
}

// Whether a connection to 127.0.0.1:`port` is refused at once (nobody listens), rather than taken.
bool refused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  ::close(fd);
  return !connected && err == ECONNREFUSED;
}

// The descriptors stay with the program: neither the core it started nor the background helper a
// start-up script left behind holds any of its sockets, and once it has quit its ports are refused
// at once, while that helper still runs.
class RealDesktopDescriptors : public CoreStartProgram {};

TEST_F(RealDesktopDescriptors, NoChildHoldsTheProgramsSocketsAndTheQuitFreesItsPorts) {
  const fs::path script = tmp.path / "start.sh", helper_pid = tmp.path / "helper.pid";
  std::ofstream(script) << "#!/bin/bash\nsleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " << helper_pid.string() << "\n";
  own_mixed_port();
  std::ofstream(home / "zelto.yaml") << "startup_script: " << script.string() << "\n";
  Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  const auto window_port = static_cast<std::uint16_t>(std::stoi(program.out().substr(program.out().find("127.0.0.1:") + 10)));
  auto core = child_named(program.pid(), "zelto-mihomo", "-ext-ctl-pipe", 60s);
  ASSERT_TRUE(core) << tolvane::test_support::home_logs(home);
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "[Setup] start-up sequence done", 60s));
  const pid_t helper = std::stoi(tolvane::test_support::read_file(helper_pid));
  struct KillHelper {
    pid_t pid;
    ~KillHelper() { ::kill(pid, SIGKILL); }
  } kill_helper{helper};
  const std::string record = tolvane::test_support::read_file(home / "singleton-instance.json");
  const auto instance_port = static_cast<std::uint16_t>(std::stoi(record.substr(record.find("\"port\":") + 7)));

  const auto [mine, _] = open_sockets(program.pid());
  ASSERT_FALSE(mine.empty());
  for (pid_t child : {*core, helper}) {
    SCOPED_TRACE(child);
    const auto [theirs, count] = open_sockets(child);
    for (const auto& s : theirs) EXPECT_EQ(mine.count(s), 0u) << s << " of the program is open in the child";
    if (child == helper) { EXPECT_EQ(count, 3u) << "the helper holds its three standard streams only"; }
  }

  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait(30s));
  ASSERT_EQ(::kill(helper, 0), 0) << "the helper still runs";
  EXPECT_TRUE(refused(window_port));
  EXPECT_TRUE(refused(instance_port));
}

}  // namespace

namespace {

// The start-up sequence of a real program in a new home, to its end.
class StartupSequenceProgram : public CoreStartProgram {
 protected:
  ~StartupSequenceProgram() override { ::unsetenv("TOLVANE_CORE_TEST_VERDICT"); }
  static std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(StartupSequenceProgram, AnEmptyHomeReachesTheEndOfTheStartUp) {
  Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "[Setup] start-up sequence done", 60s))
      << tolvane::test_support::home_logs(home);
  const std::string logs = tolvane::test_support::home_logs(home);
  EXPECT_NE(logs.find("[ClashZeltoTam] Version: 2.0.0"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / ".update-interval-migrated"));
  const std::string list = text_of(home / "profiles.yaml");
  const auto merge = list.find("uid: Merge"), script = list.find("uid: Script");
  ASSERT_NE(merge, std::string::npos) << list;
  ASSERT_NE(script, std::string::npos) << list;
  EXPECT_LT(merge, script);
  EXPECT_TRUE(text_of(home / "clash-zelto.yaml").starts_with("# Generated by Clash Zelto")) << text_of(home / "clash-zelto.yaml");
  // The schemes are the desktop's: the program's entry below the data folder, the default handler in
  // the configuration folder's mimeapps.list.
  const std::string entry = text_of(tmp.path / "applications" / "tolvanevpn.desktop");
  EXPECT_NE(entry.find("Exec=" + (fs::path(TOLVANE_BINARY_DIR) / "bin" / "tolvanevpn").string() + " %u\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/clash;x-scheme-handler/clash-zelto;\n"), std::string::npos) << entry;
  EXPECT_NE(text_of(tmp.path / "config" / "mimeapps.list").find("x-scheme-handler/clash=tolvanevpn.desktop\n"),
            std::string::npos);
}

// The stand-in core refuses the generated configuration: the core still starts, on the base
// configuration the start-up fell back to.
TEST_F(StartupSequenceProgram, ARejectedConfigurationStillStartsTheCore) {
  ::setenv("TOLVANE_CORE_TEST_VERDICT", "invalid", 1);
  // A mixed port of its own in the base configuration, which the start-up's port check reads: a
  // move off the default port, which another program on the machine may hold, would be refused too.
  own_mixed_port();
  Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "[Setup] start-up sequence done", 60s))
      << tolvane::test_support::home_logs(home);
  EXPECT_NE(tolvane::test_support::home_logs(home).find(
                "[Config] [首次启动] 配置验证未通过，使用默认最小配置启动: configuration file "),
            std::string::npos)
      << tolvane::test_support::home_logs(home);
  EXPECT_TRUE(child_named(program.pid(), "zelto-mihomo", "-ext-ctl-pipe", 60s)) << tolvane::test_support::home_logs(home);
}

}  // namespace

namespace {

// The program started on a home whose current local profile remembers node "b" for its select group
// "G": once the core runs, the core manager has put that choice back.
using SelectedNodeProgramStart = CoreStartProgram;

TEST_F(SelectedNodeProgramStart, TheCoreRunsWithTheRememberedNode) {
  own_mixed_port();
  fs::create_directories(home / "profiles");
  std::ofstream(home / "profiles" / "Lsel.yaml")
      << "proxies:\n- {name: a, type: socks5, server: 127.0.0.1, port: 1081}\n"
         "- {name: b, type: socks5, server: 127.0.0.1, port: 1082}\n"
         "proxy-groups:\n- {name: G, type: select, proxies: [a, b]}\nrules:\n- MATCH,G\n";
  std::ofstream(home / "profiles.yaml") << "current: Lsel\nitems:\n- uid: Lsel\n  type: local\n  name: sel\n"
                                           "  file: Lsel.yaml\n  selected:\n  - name: G\n    now: b\n";
  Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  const std::string answer = sidecar_answer_holding("/proxies/G", "\"now\":\"b\"");
  EXPECT_NE(answer.find("\"now\":\"b\""), std::string::npos) << answer << "\n" << tolvane::test_support::home_logs(home);
  EXPECT_TRUE(tolvane::test_support::home_logged(home, "Selected node for proxy: G, node: b", 10s))
      << tolvane::test_support::home_logs(home);
}

}  // namespace

namespace {

// The start-up starts the profile auto-update timer: a subscription whose interval ran out long ago
// is updated at once.
using ProfileTimerProgram = CoreStartProgram;

TEST_F(ProfileTimerProgram, AnOverdueSubscriptionIsUpdatedAfterTheStartUp) {
  tolvane::testing_support::ServerProcess server(
      {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"});
  fs::create_directories(home / "profiles");
  std::ofstream(home / "profiles" / "Rsub.yaml") << "proxies: []\n";
  std::ofstream(home / "profiles.yaml") << "items:\n- uid: Rsub\n  type: remote\n  name: sub\n  file: Rsub.yaml\n"
                                           "  url: " << server.url("/files/sub.yaml") << "\n  updated: 1000\n"
                                           "  option:\n    update_interval: 1440\n";
  Program program(tmp.path, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  ASSERT_TRUE(tolvane::test_support::home_logged(home, "timer task completed for uid: Rsub", 60s))
      << tolvane::test_support::home_logs(home);
  const std::string logs = tolvane::test_support::home_logs(home);
  EXPECT_NE(logs.find("Running overdue timer task immediately: uid=Rsub"), std::string::npos) << logs;
  std::ifstream in(home / "profiles.yaml");
  const std::string list{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(list.find("updated: 1000\n"), std::string::npos) << list;
}

}  // namespace

namespace {

// A listening TCP socket on `address`: another program holding the port the home names as its
// mixed port. The port lies below the kernel's range for the local ends of outgoing connections
// (32768 and up by default): the start-up moves the core to the ports after it, and in that range
// one of them can be a connection's local end for a moment, bound but answering nothing, which the
// start-up takes for free and the core then cannot listen on.
class HeldOn {
 public:
  explicit HeldOn(const char* address) {
    for (unsigned i = 0; i < 3000 && port_ == 0; ++i) {
      const auto candidate = static_cast<std::uint16_t>(20000 + (static_cast<unsigned>(::getpid()) * 7 + i * 4) % 12000);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(candidate);
      ::inet_pton(AF_INET, address, &addr.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0) {
        port_ = candidate;
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~HeldOn() { ::close(fd_); }
  HeldOn(const HeldOn&) = delete;
  HeldOn& operator=(const HeldOn&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The home's mixed port is held by another program when the program starts: the start-up moves
// the core to a free port, and the core runs there.
using AuditTakenMixedPortProgram = CoreStartProgram;

TEST_F(AuditTakenMixedPortProgram, TheStartUpMovesTheCoreToAFreePort) {
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    fs::remove_all(home);
    fs::create_directories(home);
    HeldOn other_program(address);
    const std::uint16_t taken = other_program.port();
    ASSERT_NE(taken, 0);
    std::ofstream(home / "config.yaml") << "mixed-port: " << taken << "\n";

    Program program(tmp.path, {});
    ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
    const std::string moved = fmt::format("Mixed proxy port {} is externally occupied; serving on ", taken);
    ASSERT_TRUE(tolvane::test_support::home_logged(home, "[Setup] start-up sequence done", 60s))
        << tolvane::test_support::home_logs(home);
    const std::string logs = tolvane::test_support::home_logs(home);
    const auto at = logs.find(moved);
    ASSERT_NE(at, std::string::npos) << logs;
    EXPECT_EQ(logs.find("Automatic mixed proxy port fallback failed"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("core startup blocked"), std::string::npos) << logs;
    const std::uint16_t fallback = static_cast<std::uint16_t>(std::stoi(logs.substr(at + moved.size())));
    EXPECT_NE(fallback, taken);

    ASSERT_TRUE(child_named(program.pid(), "zelto-mihomo", "-ext-ctl-pipe", 60s)) << logs;
    const std::string configs = sidecar_answer_holding("/configs", "\"mixed-port\"");
    EXPECT_NE(configs.find(fmt::format("\"mixed-port\":{}", fallback)), std::string::npos) << configs;
    std::ifstream runtime_file(home / "clash-zelto.yaml");
    const std::string runtime{std::istreambuf_iterator<char>(runtime_file), std::istreambuf_iterator<char>()};
    EXPECT_NE(runtime.find(fmt::format("mixed-port: {}\n", fallback)), std::string::npos) << runtime;
    // The user's own port stays in the files the user keeps.
    std::ifstream base_file(home / "config.yaml");
    const std::string base{std::istreambuf_iterator<char>(base_file), std::istreambuf_iterator<char>()};
    EXPECT_NE(base.find(fmt::format("mixed-port: {}", taken)), std::string::npos) << base;

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait(30s));
  }
}

}  // namespace
