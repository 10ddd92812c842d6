// The stand-in core as the client meets it: a process started with the core's command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "peers/core/core-state.h"
#include "peers/core/tests/raw-client.h"
#include "platform/pipe/pipe-path.h"

// POSIX leaves the declaration of this variable to the program. environment() copies it for the
// children.
extern char** environ;

namespace tolvane::peers::core::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both roots are string macros set by the build, so the tests find the binary and the fixture from
// whatever folder they are started in.
const fs::path kCore = fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo";
const fs::path kFixture = fs::path(TOLVANE_SOURCE_DIR) / "peers/core/tests/fixtures/standin.yaml";
// A Windows pipe name, passed to the core as it is. Home::socket() maps the same string to the
// path of the Unix socket, so the two must not drift apart.
const std::string kPipe = "\\\\.\\pipe\\zelto-mihomo-sidecar-release-" + std::string(64, 'e');

using test_support::TempDir;

// A data folder with the fixture and its provider files, and a private runtime folder for sockets.
struct Home {
  // Stays the first member: the paths below are initialised from it, and from one another, in the
  // order of declaration.
  TempDir dir;
  fs::path home = dir.path / "home";
  fs::path runtime = dir.path / "rt";
  fs::path config = home / "config.yaml";
  // Creating `providers` also creates `home`, which copy_file needs. The runtime folder is not
  // made here, so most tests leave its creation to the core. The two streams are temporaries and
  // are flushed and closed at the end of their statements, before a core can read the files.
  Home() {
    fs::create_directories(home / "providers");
    fs::create_directories(home / "rules");
    fs::copy_file(kFixture, config);
    std::ofstream(home / "providers/sub.yaml") << "proxies:\n  - {name: sub-1, type: ss, server: 127.0.0.1, port: 1}\n";
    std::ofstream(home / "rules/ads.txt") << "ads.example.test\n";
  }
  // Computed from the folder and the pipe name instead of being read from the core's output, so
  // finding the socket here also checks that the core puts it where that mapping says.
  [[nodiscard]] fs::path socket() const { return platform::pipe::pipe_path_in(runtime, kPipe).value(); }
};

// What is left of an ended child. Child::wait() sets `exit_code` for a normal exit and `signal`
// for a death by signal, so at most one of the two holds a value and the tests can tell SIGKILL
// from an exit code.
struct Outcome {
  std::string out;
  std::string err;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Builds a child's environment from the test's own: variables that steer the core are left out
// first, then `extra` is applied in order.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Settings inherited from the shell would change the core under test. The first prefix covers
    // a whole family of variables; the other two end in '=' and so match one variable each.
    if (v.starts_with("TOLVANE_CORE_") || v.starts_with("LISTEN_NAMEDPIPE_SDDL=") || v.starts_with("TOLVANE_RUNTIME_DIR="))
      continue;
    env.push_back(v);
  }
  // A later setting of a variable replaces an earlier one (getenv would find the first).
  for (const auto& e : extra) {
    // The '=' stays part of the name, so "A=1" removes "A=0" but leaves "AB=2" alone. Entries must
    // hold an '=': without one, npos + 1 wraps to 0 and the empty name would match everything
    // collected so far.
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
    env.push_back(e);
  }
  // For "X=1" followed by "X=2" in `extra`, just "X=2" is left.
  return env;
}

// A child process with both output streams collected by a reader thread.
class Child {
 public:
  // Starts `program` with `args` and returns without waiting for it to be ready. `args` must not
  // repeat the program, which is put in front as argv[0], and `program` must be a path, because
  // execve does not search PATH.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& program = kCore) {
    int out[2], err[2];
    // Close-on-exec drops the pipe descriptors themselves at execve. The copies dup2 makes do not
    // carry the flag, so the new program keeps them as its streams 1 and 2.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> envs = environment(env);
    // Taken before the fork, since getpid() in the child would answer the child's own id.
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The arrays hold pointers into `argv_s` and `envs`, which must stay unchanged until execve,
      // and each ends with the null pointer execve requires. Should execve return, _exit(127)
      // leaves without running the test program's exit handlers, and the Outcome shows exit code
      // 127.
      std::vector<char*> argv, envp;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Started after the parent has closed its write ends; while those were open the reader would
    // not see the end of the streams. Draining in a thread of its own also keeps a talkative child
    // from blocking on a full pipe while the test is busy elsewhere.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
  }
  // Ends a child the test did not wait for, such as a core still serving. A child already reaped
  // is not signalled, since its pid may belong to another process by then. wait() also joins the
  // reader, and destroying a thread that is still joinable would terminate the test program.
  ~Child() {
    if (!ended_) ::kill(pid_, SIGKILL);
    wait();
  }

  // Waits until the child's standard output holds `text` (the child says it is ready), or it ends.
  bool wait_for_output(const std::string& text) {
    // Searches everything received so far, so text that came before the call counts and is found
    // at once. The limit is 20 seconds.
    std::unique_lock lock(mutex_);
    // `closed_` ends the wait early when the child dies during its start. The second search then
    // tells the two cases apart: a core that refused its configuration gives false, one that
    // printed the text and then ended gives true.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return out_.find(text) != std::string::npos || closed_; }) &&
           out_.find(text) != std::string::npos;
  }
  // Hands out a copy made under the lock, because the reader may be appending at the same moment.
  std::string output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // To be called before wait(): once the child is reaped, the pid is no longer its own.
  void signal(int sig) { ::kill(pid_, sig); }

  // Blocks without a time limit until the child has ended and its output is complete. A second
  // call, such as the destructor's, skips waitpid and gives the same result again.
  Outcome wait() {
    if (!ended_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // From here on the pid is not used again, neither by a second wait() nor by the destructor.
      ended_ = true;
      if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    }
    // Joined before the output is copied, because the child's last lines may still be in the pipes
    // when waitpid returns. The lock is taken after the join: the reader needs it to finish, so
    // holding it here would deadlock.
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    outcome_.out = out_;
    outcome_.err = err_;
    return outcome_;
  }

 private:
  // The reader thread's loop: it serves both pipes with one poll, so neither stream can fill up
  // while the other is being read, and it takes over closing the two descriptors.
  void read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // A closed stream has fd -1, which poll skips. POLLHUP has to count as well as POLLIN: a
        // pipe whose writer has gone and which holds no more data reports POLLHUP alone, and the
        // read that follows returns 0 and closes it.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          // Two streams are open at the start; the loop ends when the second one closes, not when
          // the first does.
          --open;
          continue;
        }
        // Held for the append alone and not during poll or read, so output() and wait_for_output()
        // are not kept waiting by a silent child.
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    }
    // Reached after a failed poll too, so a test inside wait_for_output() is woken instead of
    // sitting out its 20 seconds.
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // True once waitpid has run. Used by the test's thread alone, so it needs no lock.
  bool ended_ = false;
  std::thread reader_;
  // Guards `out_`, `err_` and `closed_`, which the reader thread shares with the test's thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  // Filled by wait() and kept, so that later calls can return the exit status again.
  Outcome outcome_;
};

// The command line of a serving core. The recording test compares it argument by argument, in this
// order.
std::vector<std::string> run_args(const Home& h) {
  return {"-d", h.home.string(), "-f", h.config.string(), "-ext-ctl-pipe", kPipe};
}
// The base settings are added after `extra`, and environment() lets the later value win, so
// `extra` cannot replace them. A test that wants another descriptor appends it to the result
// instead.
std::vector<std::string> run_env(const Home& h, std::vector<std::string> extra = {}) {
  extra.push_back("TOLVANE_RUNTIME_DIR=" + h.runtime.string());
  // With this set, the tests read the port from the core's output or from /configs and do not
  // assume the number in the configuration.
  extra.push_back("TOLVANE_CORE_MIXED_PORT_ANY=1");
  // S-1-22-1-<uid> is Samba's way to write a Unix user as a SID: uid 1000 becomes S-1-22-1-1000.
  // Naming the effective user gives the socket to the user who runs the tests.
  extra.push_back(fmt::format("LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;S-1-22-1-{})(A;;GA;;;SY)(A;;GA;;;BA)", ::geteuid()));
  return extra;
}

std::uint16_t port_after(const std::string& output, const std::string& marker) {
  auto pos = output.find(marker);
  if (pos == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(output.substr(pos + marker.size())));
}

// A core whose descriptor names another user (the core the service runs for its owner): the socket
// folder stays this process's and writable by nobody else, even when it was left open, yet that user
// reaches the socket through it; any other user is kept out.
TEST(StandInRunMode, TheUserTheDescriptorNamesReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  Home h;
  // The other user has to pass through this folder. Were it private, curl would fail here and the
  // runtime folder would not be tested.
  fs::permissions(h.dir.path, fs::perms(0755));
  fs::create_directories(h.runtime);
  // Set in a step of its own because the umask trims the mode of a newly created folder. The core
  // has to narrow this to the 0755 expected below.
  fs::permissions(h.runtime, fs::perms(0777));
  // run_env() is not used here, since its descriptor would name the test's own user.
  Child core(run_args(h), {"TOLVANE_RUNTIME_DIR=" + h.runtime.string(), "TOLVANE_CORE_MIXED_PORT_ANY=1",
                           "LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-65534)"});
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  struct stat dir {}, sock {};
  ASSERT_EQ(::lstat(h.runtime.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, 0u);
  // The mask 07777 includes the set-id and sticky bits. Mode 0755 lets the named user pass through
  // the folder but not add or replace anything in it.
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(h.socket().c_str(), &sock), 0);
  // The socket itself goes to the named user. Linux asks for write permission on a socket to
  // connect, so mode 0600 keeps other ordinary users out even though they can pass through the
  // folder.
  EXPECT_EQ(sock.st_uid, 65534u);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);

  // Switches user in a child process, so the test itself stays root for the next call. The group
  // is changed too and root's supplementary groups are dropped; otherwise access could be granted
  // through a group and not the uid.
  auto version_as = [&](unsigned uid) {
    Child curl({"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "curl", "-sS",
                "--max-time", "30", "--unix-socket", h.socket().string(), "http://core/version"},
               {}, "/usr/bin/setpriv");
    return curl.wait();
  };
  Outcome owner = version_as(65534);
  EXPECT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_NE(owner.out.find("v1.19.0-standin"), std::string::npos) << owner.out;
  // The same command has just succeeded for the owner, so setpriv and curl work here and the uid
  // is what differs.
  Outcome other = version_as(65533);
  EXPECT_NE(other.exit_code, 0);
  EXPECT_EQ(other.out.find("v1.19.0-standin"), std::string::npos) << other.out;
}

// The Sidecar's descriptor (its user, SY and BA) in a core an ordinary user runs: root, who needs
// no permission bits, opens nothing, so the user's runtime folder stays private and the user alone
// reaches the socket in it.
TEST(RealDesktopUserStandInCore, TheSidecarsDescriptorKeepsTheUsersRuntimeFolderPrivate) {
  auto user = test_support::test_user();
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  Home h;
  fs::permissions(h.dir.path, fs::perms(0755));
  test_support::give_to_test_user(h.home);
  // The core is not given TOLVANE_RUNTIME_DIR here, and environment() removes an inherited one, so
  // it has to find the runtime folder for itself. The test expects it below this base and leaves
  // `h.runtime` unused.
  const fs::path base = h.dir.path / "user";
  auto line = test_support::as_test_user(base, kCore, run_args(h));
  // `line` is a whole command line with its program in front. Child adds the program itself, so
  // the arguments start at the second element.
  Child core(std::vector<std::string>(line.begin() + 1, line.end()),
             {"TOLVANE_CORE_MIXED_PORT_ANY=1",
              fmt::format("LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;S-1-22-1-{})(A;;GA;;;SY)(A;;GA;;;BA)", user->uid)},
             line.front());
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  const fs::path runtime = base / "run" / "tolvanevpn";
  const fs::path socket = platform::pipe::pipe_path_in(runtime, kPipe).value();
  struct stat dir {}, sock {};
  ASSERT_EQ(::lstat(runtime.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, user->uid);
  // 0700 and not the 0755 of the root test: the user who runs the core is also the one who
  // connects, so nobody else needs to pass through.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(socket.c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, user->uid);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);

  auto curl = test_support::as_test_user(base, "/usr/bin/curl",
                                         {"-sS", "--max-time", "30", "--unix-socket", socket.string(), "http://core/version"});
  Outcome asked = Child(std::vector<std::string>(curl.begin() + 1, curl.end()), {}, curl.front()).wait();
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_NE(asked.out.find("v1.19.0-standin"), std::string::npos) << asked.out;
}

// Asks the same routes over both listeners. Requests over the socket carry no secret, as its owner
// and mode decide who may connect; over TCP the secret is needed, in a header for plain requests
// and in the query for WebSockets.
TEST(StandInRunMode, ServesTheSocketWithoutASecretAndTcpOnlyWithIt) {
  Home h;
  Child core(run_args(h), run_env(h));
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();

  struct stat st {};
  ASSERT_EQ(::lstat(h.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  RawReply version = http_request(connect_unix(h.socket()), "GET", "/version");
  EXPECT_EQ(version.status, 200);
  // The whole object is compared, so an extra field fails the test as well as a wrong one.
  EXPECT_EQ(Json::parse(version.body), (Json{{"meta", true}, {"version", "v1.19.0-standin"}}));
  RawReply proxies = http_request(connect_unix(h.socket()), "GET", "/proxies");
  ASSERT_EQ(proxies.status, 200);
  Json p = Json::parse(proxies.body)["proxies"];
  EXPECT_TRUE(p.contains("HK 01"));
  // The node Home writes to providers/sub.yaml, so the list covers nodes from a provider's file.
  EXPECT_TRUE(p.contains("sub-1"));
  EXPECT_EQ(p["Proxy"]["type"], "Selector");
  WsFirstFrame traffic = ws_first_frame(connect_unix(h.socket()), "/traffic");
  ASSERT_EQ(traffic.status, 101);
  EXPECT_TRUE(Json::parse(traffic.frame).contains("upTotal")) << traffic.frame;

  std::uint16_t port = port_after(core.output(), "RESTful API listening at: 127.0.0.1:");
  ASSERT_NE(port, 0);
  // No header, a wrong secret, the right secret without the Bearer scheme, and the one form that
  // is accepted.
  struct Case {
    const char* auth;
    int status;
  } cases[] = {{"", 401}, {"Authorization: Bearer wrong\r\n", 401}, {"Authorization: s3cret\r\n", 401},
               {"Authorization: Bearer s3cret\r\n", 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(http_request(connect_tcp(port), "GET", "/version", c.auth).status, c.status) << c.auth;
    EXPECT_EQ(http_request(connect_tcp(port), "GET", "/proxies", c.auth).status, c.status) << c.auth;
  }
  // Browsers cannot set an Authorization header on a WebSocket, so the secret travels as a query
  // parameter.
  WsFirstFrame memory = ws_first_frame(connect_tcp(port), "/memory?token=s3cret");
  ASSERT_EQ(memory.status, 101);
  EXPECT_TRUE(Json::parse(memory.frame).contains("inuse")) << memory.frame;
  WsFirstFrame logs = ws_first_frame(connect_tcp(port), "/logs?token=s3cret&level=warning");
  ASSERT_EQ(logs.status, 101);
  EXPECT_EQ(Json::parse(logs.frame)["type"], "warning");
  EXPECT_EQ(ws_first_frame(connect_tcp(port), "/memory").status, 401);
  // An empty token is refused just like a missing or a wrong one.
  EXPECT_EQ(ws_first_frame(connect_tcp(port), "/memory?token=").status, 401);
  EXPECT_EQ(ws_first_frame(connect_tcp(port), "/memory?token=wrong").status, 401);

  core.signal(SIGTERM);
  Outcome end = core.wait();
  // Exit code 0 shows that the core handles SIGTERM. Had the signal killed it, `exit_code` would
  // be empty and `signal` set.
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_FALSE(fs::exists(h.socket()));  // a core that ends cleanly takes its socket with it
}

// A loopback HTTP server that answers every request with the request line it got.
class EchoServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket already listens when the thread starts, so a client that connects at once waits in the
  // backlog and is not refused.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: `stop_` first, then shutdown, which on Linux wakes a blocked accept, then
  // the join. The descriptor is closed last, so the thread cannot accept on a number that has been
  // given to something else.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // Serves one connection after another in a single thread; a client that connects and sends
  // nothing holds up the next one.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      // A request may arrive in pieces, so bytes are gathered up to the blank line that ends the
      // headers; a body is not waited for. If the peer closes early, the answer echoes what has
      // come so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = "echo " + req.substr(0, req.find("\r\n"));
      // The length and "Connection: close" both mark the end of the reply. MSG_NOSIGNAL below
      // turns a client that has gone into a failed send, where SIGPIPE would end the test program.
      std::string res = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, res.data(), res.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StandInRunMode, MixedPortForwardsAbsoluteUrisAndConnectToLoopback) {
  Home h;
  // Declared before the core, so it is destroyed after it. Killing the core closes its connections
  // to this server, which frees a serve() waiting in recv; otherwise the join in ~EchoServer could
  // hang.
  EchoServer echo;
  Child core(run_args(h), run_env(h));
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  std::uint16_t mixed = port_after(core.output(), "Mixed(http) proxy listening at: 127.0.0.1:");
  ASSERT_NE(mixed, 0);
  // The running configuration reports the port really served.
  RawReply cfg = http_request(connect_unix(h.socket()), "GET", "/configs");
  EXPECT_EQ(Json::parse(cfg.body)["mixed-port"], mixed);

  std::string url = fmt::format("http://127.0.0.1:{}/through/proxy?x=1", echo.port());
  RawReply forwarded = http_request(connect_tcp(mixed), "GET", url);
  EXPECT_EQ(forwarded.status, 200);
  // The client sends the full URL to the proxy, and the target server sees just the path and
  // query, as an ordinary server expects.
  EXPECT_EQ(forwarded.body, "echo GET /through/proxy?x=1 HTTP/1.1");
  // A bare path names no server to forward to.
  EXPECT_EQ(http_request(connect_tcp(mixed), "GET", "/not-absolute").status, 400);

  // A tunnel: the answer comes through, and the core lists it as a connection that can be closed.
  int tunnel = connect_tcp(mixed);
  std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo.port());
  ::send(tunnel, connect.data(), connect.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[1024];
  // Reading in blocks could run past the blank line, but nothing is lost: the echo server stays
  // silent until it gets a request through the tunnel.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(tunnel, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    head.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // Asked while the tunnel is open, so that it is still listed. The port is compared as text
  // because the listing holds it as a JSON string.
  Json conns = Json::parse(http_request(connect_unix(h.socket()), "GET", "/connections").body)["connections"];
  std::string id;
  for (const auto& c : conns)
    if (c["metadata"]["destinationPort"] == std::to_string(echo.port())) id = c["id"];
  ASSERT_FALSE(id.empty()) << conns.dump();
  // The echo server closes after its reply, which ends the tunnel and lets exchange_bytes return.
  std::string inner = exchange_bytes(tunnel, "GET /inside HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(inner.find("echo GET /inside HTTP/1.1"), std::string::npos) << inner;

  // Closing a tunnel through the controller ends it.
  int second = connect_tcp(mixed);
  ::send(second, connect.data(), connect.size(), MSG_NOSIGNAL);
  // Left as it was, the first tunnel's head would satisfy the loop below at once, before the
  // second tunnel is open.
  head.clear();
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(second, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    head.append(buf, static_cast<std::size_t>(n));
  }
  conns = Json::parse(http_request(connect_unix(h.socket()), "GET", "/connections").body)["connections"];
  id.clear();
  for (const auto& c : conns)
    if (c["metadata"]["destinationPort"] == std::to_string(echo.port())) id = c["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(http_request(connect_unix(h.socket()), "DELETE", "/connections/" + id).status, 204);
  // 0 means an orderly close. A receive time limit running out would give -1 and fail the check.
  EXPECT_EQ(::recv(second, buf, sizeof buf, 0), 0);  // closed by the core
  ::close(second);
}

// Two cores share one Home and so one socket path. A second start must leave a serving core alone,
// yet a socket file that nobody serves must not block a start.
TEST(StandInRunMode, ALiveSocketIsRefusedAndAStaleOneReplaced) {
  Home h;
  {
    Child first(run_args(h), run_env(h));
    ASSERT_TRUE(first.wait_for_output("RESTful API pipe listening at")) << first.output();
    Child second(run_args(h), run_env(h));
    Outcome refused = second.wait();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is in use by another process"), std::string::npos) << refused.err;
    // SIGKILL cannot be caught, so the core has no chance to remove its socket, unlike the clean
    // end by SIGTERM.
    first.signal(SIGKILL);
    // Once the process is reaped nothing listens on the socket any more, and what the third core
    // finds is the bare file.
    first.wait();
  }
  ASSERT_TRUE(fs::exists(h.socket()));  // left behind by the killed core
  Child third(run_args(h), run_env(h));
  ASSERT_TRUE(third.wait_for_output("RESTful API pipe listening at")) << third.output();
  EXPECT_EQ(http_request(connect_unix(h.socket()), "GET", "/version").status, 200);
}

// Each case must end the start with exit code 1 and a message that names the reason: a trustee the
// core does not support, two users for one socket, and an invalid mode.
TEST(StandInRunMode, RefusesDescriptorsAndConfigurationsItCannotHonour) {
  struct Case {
    std::vector<std::string> env;
    std::string config;
    std::string error;
  } cases[] = {
      {{"LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;WD)"}, "", "unsupported trustee in security descriptor: WD"},
      {{"LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;S-1-22-1-4000001)(A;;GA;;;S-1-22-1-4000002)"}, "",
       "cannot share the controller socket between users"},
      {{}, "mode: nonsense\n", "Parse config error: invalid mode: nonsense"},
  };
  for (const auto& c : cases) {
    Home h;
    // An empty `config` keeps the fixture; other text replaces the whole file.
    if (!c.config.empty()) std::ofstream(h.config) << c.config;
    std::vector<std::string> env = run_env(h);
    env.insert(env.end(), c.env.begin(), c.env.end());  // a later value of a variable wins
    Child core(run_args(h), env);
    Outcome end = core.wait();
    EXPECT_EQ(end.exit_code, 1) << c.error;
    EXPECT_NE(end.err.find(c.error), std::string::npos) << end.err;
    // A refused start leaves no socket that a client could take for a running core.
    EXPECT_FALSE(fs::exists(h.socket()));
  }
}

TEST(StandInRunMode, KnobsDelayTheStartAndKillAfterReady) {
  Home h;
  {
    Child core(run_args(h), run_env(h, {"TOLVANE_CORE_START_DELAY_MS=1500"}));
    // Looked at right after the fork; the delay of 1500 ms leaves room for this check on a slow
    // machine. The wait that follows allows 20 seconds, so the delay fits in it.
    EXPECT_FALSE(fs::exists(h.socket()));  // still waiting out its delay
    ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  }
  // The previous core was killed by its destructor, so this one may first have to replace a stale
  // socket. It then ends itself, without a signal from the test.
  Child doomed(run_args(h), run_env(h, {"TOLVANE_CORE_KILL_SIGNAL=KILL", "TOLVANE_CORE_KILL_AFTER_MS=0"}));
  Outcome end = doomed.wait();
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_FALSE(end.exit_code.has_value());
  // The ready line must be there even with a delay of 0: the kill comes after the announcement,
  // not instead of it.
  EXPECT_NE(end.out.find("RESTful API pipe listening at"), std::string::npos);
}

// The knobs the Sidecar tests drive: the command line recorded, run-mode output (also bytes that are
// no UTF-8), an exit code in place of the kill signal, and a version route that answers late.
TEST(SidecarCoreStandIn, RecordsItsCommandLineAndExitsWithTheCodeAfterReady) {
  Home h;
  fs::path record = h.dir.path / "record.txt";
  // The doubled backslashes put the two characters \n, or the four of \xff, into the variable. The
  // core turns them into the real bytes, which the checks below compare with.
  Child core(run_args(h), run_env(h, {"TOLVANE_CORE_RECORD_FILE=" + record.string(), "TOLVANE_CORE_EXIT_CODE=3",
                                      "TOLVANE_CORE_KILL_AFTER_MS=200", "TOLVANE_CORE_RUN_STDOUT=first\\nsecond\\n",
                                      "TOLVANE_CORE_RUN_STDERR=bad \\xff\\xfe\\n"}));
  Outcome end = core.wait();
  EXPECT_EQ(end.exit_code, 3);
  EXPECT_FALSE(end.signal);
  EXPECT_NE(end.out.find("\nfirst\nsecond\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("RESTful API pipe listening at"), std::string::npos);
  // An exact comparison: the knob's bytes come through unchanged and nothing else is written to
  // standard error.
  EXPECT_EQ(end.err, "bad \xff\xfe\n");
  // The record is the program, then its arguments, then the descriptor variable, one to a line.
  // The last line has to be formatted just as run_env() formats it.
  std::string expected = kCore.string() + "\n";
  for (const auto& a : run_args(h)) expected += a + "\n";
  expected += fmt::format("LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;S-1-22-1-{})(A;;GA;;;SY)(A;;GA;;;BA)\n", ::geteuid());
  EXPECT_EQ(test_support::read_file(record), expected);
}

// The knobs of the tray's checks: selections refused with 500 a given number of times, probes held
// with the most open at once reported, and the providers' list answered late.
TEST(StandInRunMode, KnobsFailSelectionsHoldProbesAndAnswerProvidersLate) {
  Home h;
  // The number before the colon counts the refusals and the rest is the message. With 2, the first
  // and second selection get 500 and the third gets 204.
  Child core(run_args(h), run_env(h, {"TOLVANE_CORE_TEST_ROUTES=1", "TOLVANE_CORE_FAIL_SELECTIONS=2:the node is gone",
                                      "TOLVANE_CORE_SLOW_DELAY_MS=1500", "TOLVANE_CORE_PROVIDERS_AFTER_MS=400"}));
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  auto select = [&] { return http_request(connect_unix(h.socket()), "PUT", "/proxies/Proxy", "", R"({"name":"HK 01"})"); };
  for (int i = 0; i < 2; ++i) {
    RawReply refused = select();
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"message", "the node is gone"}}));
  }
  EXPECT_EQ(select().status, 204);

  // Three probes at once, each held far longer than the three take to start: all were open together.
  std::vector<std::thread> probes;
  std::atomic<int> answered{0};
  // "HK%2001" is "HK 01" with its space escaped. The three routes differ, so the count has to span
  // single nodes, groups and providers.
  for (const char* target : {"/proxies/HK%2001/delay?url=http%3A%2F%2Fa.test&timeout=5000",
                             "/group/Auto-Select/delay?url=http%3A%2F%2Fa.test&timeout=5000",
                             "/providers/proxies/sub/healthcheck"})
    probes.emplace_back([&, target] {
      // A status of 0 is what an unanswered RawReply starts with, so this counts the probes that
      // got a reply, whatever its status.
      if (http_request(connect_unix(h.socket()), "GET", target).status != 0) ++answered;
    });
  // Joined before the counters are read, so that `now` is back at 0 while `most` keeps its peak of
  // 3.
  for (auto& t : probes) t.join();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(Json::parse(http_request(connect_unix(h.socket()), "GET", "/test/in-flight").body),
            (Json{{"now", 0}, {"most", 3}}));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request(connect_unix(h.socket()), "GET", "/providers/proxies").status, 200);
  // Just a lower bound is checked, as a busy machine may take longer; the steady clock does not
  // jump when the system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
}

TEST(SidecarCoreStandIn, VersionAnswersFromTheNthRequestOrNever) {
  // "3" means the third request is the first to succeed: 503, 503, 200, 200. The wait for
  // readiness reads the core's output and sends no request, so it does not use up one of the
  // count.
  for (const char* from : {"3", "never"}) {
    SCOPED_TRACE(from);
    Home h;
    Child core(run_args(h), run_env(h, {std::string("TOLVANE_CORE_VERSION_FROM=") + from}));
    ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
    std::vector<unsigned> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(http_request(connect_unix(h.socket()), "GET", "/version").status);
    std::vector<unsigned> expected = std::string(from) == "3" ? std::vector<unsigned>{503, 503, 200, 200}
                                                              : std::vector<unsigned>{503, 503, 503, 503};
    EXPECT_EQ(statuses, expected);
  }
  Home h;
  // Counting starts at 1, so 0 is refused as a mistyped knob, with exit code 2 and not the 1 of a
  // refused configuration.
  Child mistyped(run_args(h), run_env(h, {"TOLVANE_CORE_VERSION_FROM=0"}));
  EXPECT_EQ(mistyped.wait().exit_code, 2);
}

TEST(StandInRunMode, TestRoutesRecordAndBreakStreamsOpenConnectionsAndFailTheNextStart) {
  Home h;
  fs::path marker = h.dir.path / "fail-next-start";
  // Shared by the cores that follow one another below: the marker file carries the request to fail
  // from the running core to the next start.
  auto env = run_env(h, {"TOLVANE_CORE_TEST_ROUTES=1", "TOLVANE_CORE_FAIL_START_FILE=" + marker.string()});
  {
    Child plain(run_args(h), run_env(h));
    ASSERT_TRUE(plain.wait_for_output("RESTful API pipe listening at")) << plain.output();
    EXPECT_EQ(http_request(connect_unix(h.socket()), "GET", "/test/record").status, 404) << "only with the knob";
  }
  Child core(run_args(h), env);
  ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
  auto record = [&] { return Json::parse(http_request(connect_unix(h.socket()), "GET", "/test/record").body); };

  // Streams are recorded with the level each log stream asked for.
  int traffic = connect_unix(h.socket());
  ASSERT_EQ(ws_first_frame(traffic, "/traffic", true).status, 101);
  int logs = connect_unix(h.socket());
  ASSERT_EQ(ws_first_frame(logs, "/logs?level=DEBUG", true).status, 101);
  ASSERT_EQ(ws_first_frame(connect_unix(h.socket()), "/logs?level=warning").status, 101);
  Json r = record();
  // "DEBUG" is recorded in lower case, in the order of the requests. Two plain strings in braces
  // make a JSON array, not an object.
  EXPECT_EQ(r["levels"], (Json{"debug", "warning"}));
  // The third stream was not kept open by the client, yet it is still in the record.
  ASSERT_EQ(r["streams"].size(), 3u) << r;
  EXPECT_EQ(r["streams"][0]["kind"], "traffic");
  EXPECT_EQ(r["streams"][0]["open"], true);

  // Breaking cuts every open stream; the record shows them closed.
  RawReply broken = http_request(connect_unix(h.socket()), "POST", "/test/break-streams");
  EXPECT_EQ(broken.status, 200);
  // At least the two streams held open here; the core may or may not have noticed yet that the
  // third one has closed.
  EXPECT_GE(Json::parse(broken.body)["broken"].get<int>(), 2) << broken.body;
  EXPECT_TRUE(closed_by_peer(traffic));
  EXPECT_TRUE(closed_by_peer(logs));
  const Json after = record();  // the loop must not range over a member of a temporary
  for (const auto& s : after["streams"]) EXPECT_EQ(s["open"], false) << s;
  // A new stream after the break works as before.
  EXPECT_EQ(ws_first_frame(connect_unix(h.socket()), "/traffic").status, 101);
  // A garbling break first sends each stream a text frame that is not UTF-8, which a client's read
  // refuses, then cuts it.
  int garbled = connect_unix(h.socket());
  ASSERT_EQ(ws_first_frame(garbled, "/memory", true).status, 101);
  EXPECT_EQ(http_request(connect_unix(h.socket()), "POST", "/test/break-streams?with=error").status, 200);
  auto rest = bytes_until_closed(garbled);
  ASSERT_TRUE(rest.has_value()) << "the stream is cut after the frame";
  // Searched for and not compared with the whole text, because ordinary memory frames may come
  // before it.
  EXPECT_NE(rest->find(std::string("\x81\x02\xff\xfe", 4)), std::string::npos) << "a final, unmasked text frame of those two bytes";

  // A connection opened by the test grows with the core's ticks and closes on request.
  RawReply opened = http_request(connect_unix(h.socket()), "POST", "/test/connections", "", R"({"host":"grow.example.test"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id = Json::parse(opened.body)["id"].get<std::string>();
  // Asks the core anew on each call and gives null when the connection is no longer listed. The
  // return type is spelled out because the two returns differ in type.
  auto find = [&]() -> Json {
    Json all = Json::parse(http_request(connect_unix(h.socket()), "GET", "/connections").body);
    for (const auto& c : all["connections"])
      if (c["id"] == id) return c;
    return nullptr;
  };
  ASSERT_FALSE(find().is_null());
  EXPECT_EQ(find()["metadata"]["host"], "grow.example.test");
  // The stand-in ticks once a second of its own; wait for a tick rather than assume when it comes.
  bool grew = false;
  // Up to 100 tries with pauses of 50 ms give about five seconds, several of the core's one-second
  // ticks.
  for (int i = 0; i < 100 && !grew; ++i) {
    grew = find()["upload"].get<std::uint64_t>() > 0;
    if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(grew);
  EXPECT_EQ(http_request(connect_unix(h.socket()), "DELETE", "/connections/" + id).status, 204);
  EXPECT_TRUE(find().is_null());

  // The next start fails once, with the text the route was given; the one after runs.
  EXPECT_EQ(http_request(connect_unix(h.socket()), "POST", "/test/fail-next-start", "", "Start failed: core refused").status, 204);
  EXPECT_TRUE(fs::exists(marker));
  // The running core has to be gone first; otherwise the next start could be refused for the
  // socket in use, with the same exit code 1 but another message.
  core.signal(SIGTERM);
  core.wait();
  Outcome failed = Child(run_args(h), env).wait();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("level=fatal msg=\"Start failed: core refused\""), std::string::npos) << failed.err;
  // The failed start uses the marker up, which is why the next one, with the same environment,
  // runs.
  EXPECT_FALSE(fs::exists(marker));
  Child again(run_args(h), env);
  EXPECT_TRUE(again.wait_for_output("RESTful API pipe listening at")) << again.output();
}

TEST(StandInTestMode, VerdictsThroughTheKnobs) {
  Home h;
  // The second colon makes this invalid YAML. It is the fifth character of the line, hence the
  // column 5 in the message expected below.
  fs::path bad = h.home / "bad.yaml";
  std::ofstream(bad) << "a: b: c\n";
  std::string ok = fmt::format("configuration file {} test is successful\n", h.config.string());
  struct Case {
    const char* name;
    fs::path file;
    std::vector<std::string> env;
    // Compared as optionals, so an empty value is a demand too: the killed case must have no exit
    // code, and the others no signal.
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string out;  // exact standard output
    std::string err_has;
  } cases[] = {
      {"valid file", h.config, {}, 0, {}, ok, ""},
      {"rejected file", bad, {}, 1, {},
       fmt::format("configuration file {} test failed: yaml: mapping values are not allowed in this context at line 1 column 5\n", bad.string()), ""},
      {"forced valid", bad, {"TOLVANE_CORE_TEST_VERDICT=valid"}, 0, {}, fmt::format("configuration file {} test is successful\n", bad.string()), ""},
      {"forced invalid", h.config, {"TOLVANE_CORE_TEST_VERDICT=invalid"}, 1, {},
       fmt::format("configuration file {} test failed: rejected by TOLVANE_CORE_TEST_VERDICT\n", h.config.string()), ""},
      {"exit 1 silent", h.config, {"TOLVANE_CORE_TEST_VERDICT=1", "TOLVANE_CORE_TEST_STDOUT="}, 1, {}, "", ""},
      {"exit 2 non-UTF-8", h.config, {"TOLVANE_CORE_TEST_VERDICT=2", "TOLVANE_CORE_TEST_STDOUT=\\xff\\xfe\\x80bad\\n"}, 2, {},
       "\xff\xfe\x80" "bad\n", ""},
      {"killed", h.config, {"TOLVANE_CORE_KILL_SIGNAL=KILL", "TOLVANE_CORE_TEST_STDOUT="}, {}, SIGKILL, "", ""},
      {"fatal with exit 0", h.config, {"TOLVANE_CORE_TEST_FATAL=proxy server crashed"}, 0, {}, ok,
       "level=fatal msg=\"proxy server crashed\""},
      {"Fatal only", h.config, {"TOLVANE_CORE_TEST_STDERR=Fatal is only a word here\\n"}, 0, {}, ok, "Fatal is only a word here"},
      {"mistyped knob", h.config, {"TOLVANE_CORE_TEST_VERDICT=maybe"}, 2, {}, "", "expected check, valid, invalid or an exit code"},
  };
  for (const auto& c : cases) {
    // Test mode opens no socket here: neither a pipe name nor a runtime folder is passed. Each
    // case hands over its own knobs, and environment() keeps inherited ones out.
    Child core({"-t", "-d", h.home.string(), "-f", c.file.string()}, c.env);
    Outcome end = core.wait();
    EXPECT_EQ(end.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(end.signal, c.signal) << c.name;
    EXPECT_EQ(end.out, c.out) << c.name;
    // An empty `err_has` does not ask for a silent standard error, just for one without a fatal
    // log line.
    if (c.err_has.empty()) EXPECT_EQ(end.err.find("level=fatal"), std::string::npos) << c.name;
    else EXPECT_NE(end.err.find(c.err_has), std::string::npos) << c.name << ": " << end.err;
  }
  Outcome unknown = Child({"-t", "-x"}, {}).wait();
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -x"), std::string::npos);
}

TEST(StandInRunMode, TheAlphaNameReportsItsOwnVersion) {
  // Arguments and settings are built alike in both runs and the program's name differs, so the
  // reported version has to follow from the name.
  for (auto [name, want] : {std::pair{"zelto-mihomo", kReleaseVersion}, std::pair{"zelto-mihomo-alpha", kAlphaVersion}}) {
    Home h;
    Child core(run_args(h), run_env(h), kCore.parent_path() / name);
    ASSERT_TRUE(core.wait_for_output("RESTful API pipe listening at")) << core.output();
    RawReply version = http_request(connect_unix(h.socket()), "GET", "/version");
    EXPECT_EQ(Json::parse(version.body)["version"], want) << name;
  }
}

TEST(StandInInstall, BothCoreNamesAreInstalled) {
  for (const char* name : {"zelto-mihomo", "zelto-mihomo-alpha"}) {
    fs::path p = kCore.parent_path() / name;
    // access() asks whether this process may execute the file, which also fails when the file is
    // missing.
    EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
  }
}

}  // namespace
}  // namespace tolvane::peers::core::testing
