// The program as a user meets it: real tolvanevpn processes in a temporary home, without a display
// (the headless shell), talking to each other through the single-instance lock, the record and the
// embedded server on 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "libs/test-support/held-file.h"
#include "libs/test-support/held-port.h"
#include "libs/test-support/temp-dir.h"
#include "src/main/tests/program-process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tolvane::test_support::Program;
using tolvane::test_support::Stdout;

class ProgramTest : public ::testing::Test {
 protected:
  // Whether any log file of the home holds `text`, waiting for the buffered writer.
  bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return tolvane::test_support::home_logged(home, text, limit);
  }
  std::string startup_log() {
    std::ifstream in(home / "logs" / "startup.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  tolvane::test_support::TempDir tmp{"tvn-program"};
  const fs::path data = tmp.path;
  const fs::path home = data / "net.tolvane.vpn.desktop";
};

// The second start hands over and ends with 0; the first shows its window, and a "clash:" link
// given to a later start reaches the first copy's deep-link handler.
TEST_F(ProgramTest, ASecondStartHandsOverToTheFirst) {
  Program first(data, {});
  ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();

  Program second(data, {});
  EXPECT_EQ(second.wait(25s), 0) << second.err();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(logged("[Window] Restoring the application window from a secondary instance"));

  Program third(data, {"clash://install-config?url=https://example.invalid/sub/abcdefghijklmnop&name=work"});
  EXPECT_EQ(third.wait(25s), 0) << third.err();
  EXPECT_TRUE(logged("received deep link: clash://install-config"));
  EXPECT_FALSE(logged("abcdefghijklmnop", 0ms));  // the link is logged masked
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(fs::exists(home / "logs" / "startup.log"));
}

// A first start fills the empty home with its folders and default files.
TEST_F(ProgramTest, AFirstStartWritesTheHomeFiles) {
  const char* files[] = {"config.yaml", "zelto.yaml", "profiles.yaml", "dns_config.yaml"};
  {
    Program first(data, {});
    ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
    auto until = std::chrono::steady_clock::now() + 20s;
    auto all_there = [&] {
      for (auto* f : files)
        if (!fs::exists(home / f)) return false;
      return true;
    };
    while (!all_there() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    for (auto* f : files) EXPECT_TRUE(fs::is_regular_file(home / f)) << f << "\n" << first.err();
    EXPECT_TRUE(fs::is_directory(home / "profiles"));
    EXPECT_TRUE(fs::is_directory(home / "logs" / "service"));
  }
  std::ifstream in(home / "dns_config.yaml");
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, "# Clash Zelto DNS Config");
}

struct Reply {
  int status = 0;
  std::string head, body;  // the head: the status line and the header fields
};

// One raw HTTP/1.1 request to 127.0.0.1:port; the status and the body of the reply.
Reply request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                     "Connection: close\r\n\r\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (in.size() > 12) reply.status = std::stoi(in.substr(9, 3));
  if (auto end = in.find("\r\n\r\n"); end != std::string::npos) {
    reply.head = in.substr(0, end + 2);
    reply.body = in.substr(end + 4);
  }
  return reply;
}

// The routes of the running first copy, through its instance record.
TEST_F(ProgramTest, TheRunningServerAnswersItsRoutes) {
  Program first(data, {});
  ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
  std::ifstream in(home / "singleton-instance.json");
  auto record = nlohmann::json::parse(in);
  auto port = record["port"].get<std::uint16_t>();
  auto token = record["token"].get<std::string>();
  auto with = "x-instance-token: " + token + "\r\n";
  auto wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Ready comes with the event loop; until then the visible route answers 503 "starting".
  for (int i = 0; i < 200 && request(port, "GET", "/commands/visible", with).status == 503; ++i)
    std::this_thread::sleep_for(50ms);
  struct Case {
    const char* method;
    std::string target;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/commands/visible", with, 200, "ok"},
      {"POST", "/commands/visible/", with, 200, "ok"},
      {"GET", "/commands/visible", "", 404, ""},
      {"GET", "/commands/visible", "x-instance-token: " + wrong + "\r\n", 404, ""},
      {"GET", "/commands/visible/more", with, 404, ""},
      {"GET", "/commands", with, 404, ""},
      {"GET", "/commands/scheme", with, 400, "Invalid query string"},
      {"GET", "/commands/scheme?param=a&param=b", with, 400, "Invalid query string"},
      {"GET", "/commands/scheme?param=a", "x-instance-token: " + wrong + "\r\n", 404, ""},
      {"GET", "/commands/scheme?x=1&param=clash%3A%2F%2Fa%20b", with, 200, "ok"},
      {"GET", "/nothing", "x-instance-token: a\xc3\xa9" "b\r\n", 400, "Invalid request header \"x-instance-token\""},
      {"GET", "/commands/PAC", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = request(port, c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // The PAC route reads no instance token. It is inactive until the core the program starts is
  // ready, and whether that has happened by now depends on the machine.
  for (const std::string& headers : {std::string(), std::string("x-instance-token: a\xc3\xa9" "b\r\n")}) {
    auto pac = request(port, headers.empty() ? "GET" : "POST", "/commands/pac", headers);
    if (pac.status == 503) {
      EXPECT_EQ(pac.body, "PAC endpoint is inactive");
    } else {
      EXPECT_EQ(pac.status, 200);
      EXPECT_TRUE(pac.body.starts_with("function FindProxyForURL(url, host) {")) << pac.body;
    }
  }
}

// Sends `count` requests for `target` over one connection, pipelined in batches, and gives how many
// were answered; each read waits at most 20 s, so a server that stopped answering fails the count.
int pipelined_requests(std::uint16_t port, const std::string& target, int count) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int answered = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string status = "HTTP/1.1 ";
    std::string in;
    char buf[16384];
    while (answered < count) {
      int batch = std::min(100, count - answered);
      std::string out;
      for (int i = 0; i < batch; ++i)
        out += "GET " + target + "/" + std::to_string(answered + i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
      int goal = answered + batch;
      while (answered < goal) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        for (auto at = in.find(status); at != std::string::npos; at = in.find(status)) {
          ++answered;
          in.erase(0, at + status.size());
        }
      }
      if (answered < goal) break;
    }
  }
  ::close(fd);
  return answered;
}

// How often `text` occurs in the application log files of `home` (the core's own log aside).
std::size_t occurrences(const fs::path& home, const std::string& text) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(home / "logs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::stringstream s;
    s << in.rdbuf();
    const std::string body = s.str();
    for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + text.size())) ++count;
  }
  return count;
}

// Standard output whose reader went away, or that nobody reads, never stops the program: after
// 5,000 log lines it still hands over and answers, the log file has every line, and it says once
// that console lines were dropped.
TEST(ReviewStdout, AClosedOrUnreadStandardOutputNeverStopsTheProgram) {
  const std::string answered_line = "[Window] embedded server answered 404  to /nothing/";
  const std::string notice = "[System] standard output is closed or not being read";
  for (Stdout mode : {Stdout::Closed, Stdout::NeverRead}) {
    SCOPED_TRACE(mode == Stdout::Closed ? "closed reader" : "never-read pipe");
    tolvane::test_support::TempDir tmp("tvn-stdout");
    const fs::path home = tmp.path / "net.tolvane.vpn.desktop";
    Program first(tmp.path, {}, mode);
    // The record gives the port; once a request to a route that only logs (404) is in the log file,
    // logging is up too (the server answers a little earlier).
    std::uint16_t port = 0;
    for (int i = 0; i < 600 && first.running(); ++i, std::this_thread::sleep_for(50ms)) {
      std::ifstream in(home / "singleton-instance.json");
      auto record = nlohmann::json::parse(in, nullptr, false);
      if (record.is_discarded() || !record.contains("port")) continue;
      auto p = record["port"].get<std::uint16_t>();
      if (request(p, "GET", "/ready", "").status == 404 && occurrences(home, "answered 404  to /ready") > 0) {
        port = p;
        break;
      }
    }
    ASSERT_NE(port, 0) << "not ready; the program ended with " << first.wait(0ms).value_or(-1) << "\n" << first.err();

    EXPECT_EQ(pipelined_requests(port, "/nothing", 5000), 5000) << first.err();
    ASSERT_TRUE(first.running()) << first.err();

    Program second(tmp.path, {});
    EXPECT_EQ(second.wait(25s), 0) << second.err();
    // The route answers in either of its states: the core starts with the program, so whether it is
    // ready by now depends on the machine.
    auto pac = request(port, "GET", "/commands/pac", "");
    if (pac.status == 503) {
      EXPECT_EQ(pac.body, "PAC endpoint is inactive");
    } else {
      EXPECT_EQ(pac.status, 200);
      EXPECT_TRUE(pac.body.starts_with("function FindProxyForURL(url, host) {")) << pac.body;
    }
    EXPECT_TRUE(first.running());

    // Every line reached the file; the file's writer flushes twice a second.
    const std::size_t expected = 5000;
    for (int i = 0; i < 200 && (occurrences(home, answered_line) < expected ||
                                occurrences(home, "Restoring the application window from a secondary instance") == 0);
         ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(home, answered_line), expected);
    EXPECT_EQ(occurrences(home, "[Window] Restoring the application window from a secondary instance"), 1u);
    EXPECT_EQ(occurrences(home, notice), 1u);
  }
}

// A lock file that is no ordinary, single-link file ends the start with 1 within seconds, with the
// reason on standard error and in "startup.log"; nothing blocks without a display.
TEST_F(ProgramTest, ALockFileThatIsNoPlainFileFailsTheStart) {
  enum class Kind { Symlink, HardLink };
  for (auto kind : {Kind::Symlink, Kind::HardLink}) {
    fs::remove_all(home);
    fs::create_directories(home);
    auto lock = home / "singleton-instance.lock";
    std::ofstream(data / "target").put('x');
    if (kind == Kind::Symlink) {
      fs::create_symlink(data / "target", lock);
    } else {
      std::ofstream(lock).flush();
      ::chmod(lock.c_str(), 0600);
      fs::create_hard_link(lock, data / "second-link");
    }
    auto started = std::chrono::steady_clock::now();
    Program program(data, {});
    EXPECT_EQ(program.wait(15s), 1) << program.err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_NE(program.err().find("[clash-zelto] startup failed: failed to initialize singleton lock: "
                                 "current-user lock is not an ordinary, single-link file"),
              std::string::npos)
        << program.err();
    auto log = startup_log();
    EXPECT_NE(log.find("] ERROR [Startup] failed to initialize singleton lock: current-user lock is not an ordinary, "
                       "single-link file\n"),
              std::string::npos)
        << log;
    fs::remove(data / "second-link");
  }
}

// A lock file of another account is dropped by the owner repair before the check: the start
// goes on and the new lock is this user's.
TEST_F(ProgramTest, ALockOfAnotherAccountIsDroppedAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  fs::create_directories(home);
  auto lock = home / "singleton-instance.lock";
  std::ofstream(lock).flush();
  ASSERT_EQ(::chown(lock.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  Program program(data, {});
  ASSERT_TRUE(program.says("http://127.0.0.1:")) << program.err();
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What others or a killed earlier run left in the home at start.
class ReviewStartUp : public ProgramTest {};

// A FIFO in place of every configuration file neither hangs the start nor is read: the program
// starts on its defaults. A killed saver's temporary file is removed, one a writer holds is not.
TEST_F(ReviewStartUp, FifosInPlaceOfTheFilesAndStaleTemporaries) {
  fs::create_directories(home / "profiles");
  for (const char* f : {"config.yaml", "zelto.yaml", "profiles.yaml", "dns_config.yaml"})
    ASSERT_EQ(::mkfifo((home / f).c_str(), 0600), 0) << f;
  // A killed saver's pid: one above the kernel's ceiling of 2^22 names no process now or later,
  // where a just-ended child's pid may be taken by another process before the start looks.
  const long ended = 99999999;
  const std::string id = "0123456789-_abcdefghi";
  const fs::path stale = home / ("zelto.tmp-" + std::to_string(ended) + "-" + id);
  const fs::path live = home / ("zelto.tmp-" + std::to_string(::getpid()) + "-" + id);
  std::ofstream(stale) << "half a save";
  std::ofstream(live) << "a save in progress";
  const tolvane::test_support::HeldFile writer(live);
  ASSERT_TRUE(writer.held());

  Program first(data, {});
  ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
  // The sweep runs on the blocking pool beside the rest of the start, which may print the address
  // first on a busy machine. It logs what it removed once its whole pass is done: after that line,
  // whatever it would have removed is gone.
  const std::string removed = "Removed the stale temporary file ";
  for (auto until = std::chrono::steady_clock::now() + 30s;
       occurrences(home, removed + stale.string()) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(occurrences(home, removed + stale.string()), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(occurrences(home, removed + live.string()), 0u);
  for (const char* f : {"config.yaml", "zelto.yaml", "profiles.yaml", "dns_config.yaml"})
    EXPECT_EQ(fs::status(home / f).type(), fs::file_type::fifo) << f;  // nothing saved over them yet
}

}  // namespace

namespace {

// The program started in a new home while another program holds the configured mixed port.
class MixedPortStartUp : public ProgramTest {};

TEST_F(MixedPortStartUp, AHeldMixedPortMovesForTheSessionOnly) {
  tolvane::test_support::HeldPort holder;
  const std::string port = holder.text();
  fs::create_directories(home);
  std::ofstream(home / "config.yaml") << "mixed-port: " << port << "\n";
  {
    Program first(data, {});
    ASSERT_TRUE(first.says("http://127.0.0.1:")) << first.err();
    const std::string line = "[Config] Mixed proxy port " + port + " is externally occupied; serving on ";
    ASSERT_TRUE(logged(line, 30s)) << tolvane::test_support::home_logs(home);
    const std::string logs = tolvane::test_support::home_logs(home);
    const auto at = logs.find(line) + line.size();
    const std::string moved = logs.substr(at, logs.find(' ', at) - at);
    std::ifstream runtime(home / "clash-zelto.yaml");
    std::stringstream text;
    text << runtime.rdbuf();
    EXPECT_NE(text.str().find("mixed-port: " + moved + "\n"), std::string::npos) << text.str();
  }
  std::ifstream base(home / "config.yaml");
  std::stringstream base_text;
  base_text << base.rdbuf();
  EXPECT_NE(base_text.str().find("mixed-port: " + port + "\n"), std::string::npos) << base_text.str();
  std::ifstream settings(home / "zelto.yaml");
  std::stringstream settings_text;
  settings_text << settings.rdbuf();
  EXPECT_EQ(settings_text.str().find("zelto_mixed_port: " + port), std::string::npos);
  holder.release();
}

}  // namespace

namespace {

// The headless window as a user meets it across starts: its address, printed on standard output,
// and what the shell keeps of it in its own folder.
class HeadlessWindow : public ProgramTest {
 protected:
  struct Address {
    std::uint16_t port = 0;
    std::string token, text;
  };
  // Every window address the program printed, in order.
  static std::vector<Address> addresses(const std::string& out) {
    std::vector<Address> found;
    const std::regex pattern(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it)
      found.push_back({static_cast<std::uint16_t>(std::stoi((*it)[1])), (*it)[2], it->str()});
    return found;
  }
  static Address printed(Program& program) {
    EXPECT_TRUE(program.says("token=")) << program.err();
    auto found = addresses(program.out());
    return found.empty() ? Address{} : found.front();
  }
  // "/ipc/alive" with `token`: 204 once the window is up, 403 for a token of another run.
  static int alive(const Address& at, const std::string& token) {
    return request(at.port, "GET", "/ipc/alive?token=" + token, "").status;
  }
  static bool comes_up(const Address& at) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
      if (alive(at, at.token) == 204) return true;
    return false;
  }
  nlohmann::json record() {
    std::ifstream in(data / "config" / "net.tolvane.vpn.app" / "headless-window.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
};

// Two starts in a row serve one origin, each with its own token; the ended run's token opens
// nothing, and what is kept of it is the port alone. Each start says once that the silent updater
// is up.
TEST_F(HeadlessWindow, TwoStartsInARowServeOneOrigin) {
  Address before;
  {
    Program first(data, {});
    before = printed(first);
    ASSERT_TRUE(comes_up(before)) << first.err();
    ASSERT_TRUE(logged("[Setup] Silent updater initialized", 60s));
    EXPECT_EQ(record(), (nlohmann::json{{"pid", first.pid()}, {"port", before.port}, {"token", before.token}}));
    ::kill(first.pid(), SIGTERM);
    ASSERT_EQ(first.wait(60s), 0) << first.err();
  }
  EXPECT_EQ(occurrences(home, "[Setup] Silent updater initialized"), 1u);
  EXPECT_EQ(record(), (nlohmann::json{{"port", before.port}}));

  Program second(data, {});
  const Address after = printed(second);
  EXPECT_EQ(after.port, before.port);
  EXPECT_NE(after.token, before.token);
  ASSERT_TRUE(comes_up(after)) << second.err();
  EXPECT_EQ(alive(after, before.token), 403);
}

// A port another program holds by now: the window moves to a free one and the log says why.
TEST_F(HeadlessWindow, APortTakenByAnotherProgramMovesTheWindowAndSaysWhy) {
  tolvane::test_support::HeldPort holder;
  fs::create_directories(data / "config" / "net.tolvane.vpn.app");
  std::ofstream(data / "config" / "net.tolvane.vpn.app" / "headless-window.json") << "{\"port\":" << holder.port() << "}";
  Program first(data, {});
  const Address at = printed(first);
  EXPECT_NE(at.port, holder.port());
  EXPECT_NE(at.port, 0);
  EXPECT_TRUE(logged("[Window] the window's port " + holder.text() + " cannot be taken again (Address already in use): serving on " +
                     std::to_string(at.port) + " instead"))
      << tolvane::test_support::home_logs(home);
  EXPECT_EQ(record().value("port", 0), at.port);
}

// A second start hands over and prints the running window's address, whose token works.
TEST_F(HeadlessWindow, ASecondStartPrintsTheRunningWindowsAddress) {
  Program first(data, {});
  const Address at = printed(first);
  ASSERT_TRUE(comes_up(at)) << first.err();
  Program second(data, {});
  ASSERT_EQ(second.wait(25s), 0) << second.err();
  EXPECT_EQ(second.out(), at.text + "\n");
  EXPECT_EQ(alive(at, addresses(second.out()).at(0).token), 204);
}

// A restart in place comes back at the same address with the same token, so the page that was
// open is still admitted.
TEST_F(HeadlessWindow, ARestartInPlaceKeepsTheAddressAndItsToken) {
  ::setenv("TOLVANE_HEADLESS_TEST_SWITCH", "1", 1);
  Program first(data, {});
  ::unsetenv("TOLVANE_HEADLESS_TEST_SWITCH");
  const Address at = printed(first);
  ASSERT_TRUE(comes_up(at)) << first.err();
  // The tray's restart, once the start-up has built the tray.
  int asked = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; asked != 200 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    asked = request(at.port, "POST", "/test/tray/menu?id=tray_restart_app&token=" + at.token, "").status;
  ASSERT_EQ(asked, 200) << first.err();
  for (auto until = std::chrono::steady_clock::now() + 60s;
       addresses(first.out()).size() < 2 && first.running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  const auto printed_now = addresses(first.out());
  ASSERT_EQ(printed_now.size(), 2u) << first.err();
  EXPECT_EQ(printed_now[1].text, at.text);
  EXPECT_TRUE(comes_up(at)) << first.err();
  EXPECT_EQ(record().value("pid", 0), first.pid());
  // Still shown under its own name, not as the "exe" it was started again from.
  std::ifstream comm("/proc/" + std::to_string(first.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "tolvanevpn");
}

// The bare address is the window itself: with a stored start page it sends the browser on to that
// page, the token going along as the cookie, and the page is the front end's document; without one
// the bare address is that document.
class AsWrittenStartPage : public HeadlessWindow {};

TEST_F(AsWrittenStartPage, TheBareAddressOpensTheStoredStartPage) {
  struct Case {
    const char* settings;
    int status;
    const char* location;  // nullptr: none
  };
  for (const Case& c : {Case{"start_page: /proxies\n", 302, "Location: /proxies\r\n"}, Case{"", 200, nullptr}}) {
    SCOPED_TRACE(c.settings);
    tolvane::test_support::TempDir folder{"tvn-start-page"};
    const fs::path own_home = folder.path / "net.tolvane.vpn.desktop";
    fs::create_directories(own_home);
    std::ofstream(own_home / "zelto.yaml") << "language: en\n" << c.settings;
    Program program(folder.path, {});
    const Address at = printed(program);
    ASSERT_TRUE(comes_up(at)) << program.err();
    const Reply bare = request(at.port, "GET", "/?token=" + at.token, "");
    EXPECT_EQ(bare.status, c.status) << bare.head;
    if (c.location) {
      EXPECT_NE(bare.head.find(c.location), std::string::npos) << bare.head;
      EXPECT_NE(bare.head.find("Set-Cookie: "), std::string::npos) << bare.head;
      const Reply page = request(at.port, "GET", "/proxies?token=" + at.token, "");
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos) << page.body.substr(0, 400);
    } else {
      EXPECT_EQ(bare.head.find("Location:"), std::string::npos) << bare.head;
      EXPECT_NE(bare.body.find("<div id=\"root\">"), std::string::npos) << bare.body.substr(0, 400);
    }
  }
}

}  // namespace
