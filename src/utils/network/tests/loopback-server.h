// Loopback servers for tests: the fixture HTTP(S) server as a process, a silent server that never
// answers, a real HTTP proxy (tinyproxy) as a process, and a test CA with a certificate for 127.0.0.1
// made with the openssl tool.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/test-support/end-with-test.h"

namespace tolvane::testing_support {

namespace fs = std::filesystem;

// A loopback server of the tests' own, run as a process; it tells its kernel-chosen port.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"python3", std::string(TOLVANE_SOURCE_DIR) + "/src/utils/network/tests/fixtures/http-server.py"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t test_pid = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      dup2(fds[1], 1);
      close(fds[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[64] = {0};
    if (fgets(line, sizeof line, f)) sscanf(line, "PORT %hu", &port_);
    fclose(f);
    EXPECT_NE(port_, 0);
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback socket address ("127.0.0.1" or "::1") and its length.
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  LoopbackAddress(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
  }
  [[nodiscard]] sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A port the kernel just handed out on `host` and that nothing holds now (0 when `host` has no
// such address here).
inline std::uint16_t unused_loopback_port(const std::string& host = "127.0.0.1") {
  LoopbackAddress a(host, 0);
  int fd = socket(a.storage.ss_family, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, a.get(), a.len) == 0 && getsockname(fd, a.get(), &a.len) == 0)
    port = ntohs(a.storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Debian's tinyproxy in the foreground, listening on `listen` (127.0.0.1 or ::1) and opening its
// outgoing connections from `outgoing` (another loopback address), so a server can tell requests
// that came through it.
// tinyproxy wants a fixed port in its configuration: the harness takes one the kernel just freed and
// tries again with another when tinyproxy could not listen on it.
class TinyproxyProcess {
 public:
  explicit TinyproxyProcess(std::string outgoing = "127.0.0.2", std::string listen = "127.0.0.1") : listen_(listen) {
    dir_ = fs::temp_directory_path() / ("tvn-tinyproxy-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir_);
    for (int attempt = 0; attempt < 8 && port_ == 0; ++attempt) {
      std::uint16_t port = unused_loopback_port(listen);
      if (port == 0) break;
      std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\nListen " << listen << "\nBind " << outgoing
                                             << "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nAllow ::1\n"
                                             << "LogLevel Info\n"
                                             << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
      // Built before the fork: the child of a threaded process must not allocate.
      const std::string conf = (dir_ / "tinyproxy.conf").string();
      const pid_t test_pid = ::getpid();
      pid_ = fork();
      if (pid_ == 0) {
        tolvane::test_support::end_with_test(test_pid);
        execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (wait_listening(port)) port_ = port;
      else stop();
    }
    EXPECT_NE(port_, 0) << "tinyproxy did not start";
  }
  ~TinyproxyProcess() {
    stop();
    fs::remove_all(dir_);
  }
  TinyproxyProcess(const TinyproxyProcess&) = delete;
  TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What tinyproxy logged so far.
  [[nodiscard]] std::string log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Start-up is waited for by polling, bounded; the process ending first means the port was taken.
  bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      LoopbackAddress a(listen_, port);
      int fd = socket(a.storage.ss_family, SOCK_STREAM, 0);
      bool ok = connect(fd, a.get(), a.len) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string listen_;
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A server on 127.0.0.1 that takes every connection and never answers: the stalled subscription
// host. It counts the connections it took and those the client has closed since; its end closes
// whatever is still open, so a client still waiting is let go.
class SilentServer {
 public:
  SilentServer() {
    LoopbackAddress a("127.0.0.1", 0);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listen_, a.get(), a.len), 0);
    EXPECT_EQ(listen(listen_, 64), 0);
    EXPECT_EQ(getsockname(listen_, a.get(), &a.len), 0);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
    EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : open_) close(fd);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Waits, bounded, until `n` connections were taken / closed by the client.
  bool wait_accepted(std::size_t n) { return wait([&] { return accepted_ >= n; }); }
  bool wait_closed(std::size_t n) { return wait([&] { return closed_ >= n; }); }

 private:
  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), done);
  }
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      std::lock_guard lock(mu_);
      if (fds[1].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          open_.push_back(c);
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        // The request is read and dropped; the end of the stream is the client letting go.
        if (read(fds[i].fd, buf, sizeof buf) > 0) continue;
        close(fds[i].fd);
        std::erase(open_, fds[i].fd);
        ++closed_;
      }
      cv_.notify_all();
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
};

// A test CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool.
struct TestPki {
  fs::path dir;
  TestPki() {
    dir = fs::temp_directory_path() / ("tvn-pki-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    auto d = dir.string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
        " >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
        " >/dev/null 2>&1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
        " -days 2 -extfile ext.cnf >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestPki() { fs::remove_all(dir); }
  [[nodiscard]] std::string ca() const { return (dir / "ca.pem").string(); }
  [[nodiscard]] std::string ca_text() const {
    std::ifstream in(dir / "ca.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  [[nodiscard]] std::vector<std::string> server_args() const {
    return {"--cert", (dir / "srv.pem").string(), "--key", (dir / "srv.key").string()};
  }
};

}  // namespace tolvane::testing_support
