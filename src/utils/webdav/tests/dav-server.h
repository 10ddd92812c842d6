// WebDAV servers for tests: Apache's mod_dav with Basic auth, and a scripted server whose answers a
// test chooses per method.
//
// Apache runs in the foreground (-X) from a config written into a private folder, on a port the
// kernel just freed (Apache cannot report a port of its own choosing; a taken port is retried with
// another). Run as root, it serves as www-data, which owns the served folder, as a real server
// would. The scripted server is a Python process that prints its kernel-chosen port and writes one
// JSON line per request (method, path, Authorization header) to a log the test reads.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::testing_support {

class ApacheDav {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret:pw";

  ApacheDav() : dir_("tvn-apache-dav") {
    namespace fs = std::filesystem;
    // Others may pass through the private folder to the served one, and read nothing else.
    ::chmod(dir_.path.c_str(), 0711);
    fs::create_directories(served());
    fs::create_directories(dir_.path / "run");
    fs::create_directories(dir_.path / "empty");
    std::string user_line;
    if (::geteuid() == 0) {
      if (passwd* pw = ::getpwnam("www-data")) {
        EXPECT_EQ(::chown(served().c_str(), pw->pw_uid, pw->pw_gid), 0);
        EXPECT_EQ(::chown((dir_.path / "run").c_str(), pw->pw_uid, pw->pw_gid), 0);
        user_line = "User www-data\nGroup www-data\n";
      }
    }
    std::string users = (dir_.path / "users").string();
    std::string cmd = "htpasswd -cbB " + users + " " + kUser + " '" + kPassword + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ::chmod(users.c_str(), 0644);
    for (int attempt = 0; attempt < 8 && port_ == 0; ++attempt) {
      std::uint16_t port = unused_loopback_port();
      write_config(port, user_line);
      const std::string conf = (dir_.path / "httpd.conf").string();
      const pid_t test_pid = ::getpid();
      pid_ = ::fork();
      if (pid_ == 0) {
        tolvane::test_support::end_with_test(test_pid);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("apache2", "apache2", "-X", "-f", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (wait_listening(port)) port_ = port;
      else stop();
    }
    EXPECT_NE(port_, 0) << "apache2 did not start: " << test_support::read_file(dir_.path / "error.log");
  }
  ~ApacheDav() { stop(); }
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The address to configure; `trailing` slashes are appended as a user might type them.
  [[nodiscard]] std::string url(std::string_view trailing = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/dav" + std::string(trailing);
  }
  // The folder the address serves.
  [[nodiscard]] std::filesystem::path served() const { return dir_.path / "dav"; }
  // The user's password from the next request on (the module reads its user file at each one).
  void set_password(const std::string& password) {
    const std::string cmd =
        "htpasswd -bB " + (dir_.path / "users").string() + " " + kUser + " '" + password + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // "METHOD PATH STATUS" per request so far. Apache logs a request after answering it, so the log
  // is read once a request of its own has reached it: its one worker logged every earlier request
  // before it took that one.
  [[nodiscard]] std::vector<std::string> requests() const {
    const std::string mark = "GET " + std::string(kLogMark) + std::to_string(++marks_) + " ";
    send_mark(mark.substr(4, mark.size() - 5));
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) {
      const std::string log = test_support::read_file(dir_.path / "access.log");
      if (log.find(mark) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && !line.starts_with("GET " + std::string(kLogMark))) out.push_back(line);
      return out;
    }
    ADD_FAILURE() << "apache2 did not log the request " << mark;
    return out;
  }

 private:
  void write_config(std::uint16_t port, const std::string& user_line) {
    const std::string d = dir_.path.string();
    const std::string mods = "/usr/lib/apache2/modules/";
    std::ofstream out(dir_.path / "httpd.conf");
    out << "ServerRoot \"" << d << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\n"
        << "PidFile \"" << d << "/run/httpd.pid\"\nDefaultRuntimeDir \"" << d << "/run\"\n"
        << "ErrorLog \"" << d << "/error.log\"\nLogLevel warn\n";
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_basic", "dav",
                          "dav_fs", "alias", "mime"})
      out << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
    // One worker: requests are answered and logged in the order they came (see requests()).
    out << "ServerLimit 1\nThreadLimit 1\nThreadsPerChild 1\nMaxRequestWorkers 1\n";
    out << user_line << "TypesConfig /dev/null\nAddType application/zip .zip\n"
        << "DocumentRoot \"" << d << "/empty\"\nAlias /dav \"" << served().string() << "\"\n"
        << "DavLockDB \"" << d << "/run/davlock\"\n"
        << "LogFormat \"%m %U %>s\" short\nCustomLog \"" << d << "/access.log\" short\n"
        << "<Directory \"" << served().string() << "\">\n  Dav On\n  AuthType Basic\n  AuthName \"backups\"\n"
        << "  AuthUserFile \"" << d << "/users\"\n  Require valid-user\n</Directory>\n";
  }
  static constexpr const char* kLogMark = "/tvn-log-mark-";
  // A GET outside the served folder (a 404 without a password), read to its end.
  void send_mark(const std::string& path) const {
    LoopbackAddress a("127.0.0.1", port_);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, a.get(), a.len) == 0) {
      const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
    }
    ::close(fd);
  }
  bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      LoopbackAddress a("127.0.0.1", port);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      bool ok = ::connect(fd, a.get(), a.len) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  mutable int marks_ = 0;
};

// The scripted server. Each rule answers one method: its replies are used in turn (the last one
// again once they run out). A reply is {"status": N, "body": "...", "location": "...",
// "silent": true}; "location" may name "{port}" for the server's own port. Methods without a rule
// answer 201 (MKCOL, PUT), 204 (DELETE), 200 (GET, an empty body) or an empty 207 (PROPFIND).
class ScriptedDav {
 public:
  // `rules` is the JSON text of the rules.
  explicit ScriptedDav(const std::string& rules = "{}") : dir_("tvn-scripted-dav") {
    std::ofstream(dir_.path / "rules.json") << rules;
    // Debian's interpreter by its path: a "python3" earlier on PATH may be a slow wrapper.
    std::vector<std::string> argv{::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                                  std::string(TOLVANE_SOURCE_DIR) + "/src/utils/webdav/tests/fixtures/scripted-dav.py",
                                  (dir_.path / "rules.json").string(), (dir_.path / "requests.log").string()};
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[64] = {0};
    if (std::fgets(line, sizeof line, f)) std::sscanf(line, "PORT %hu", &port_);
    std::fclose(f);
    EXPECT_NE(port_, 0);
  }
  ~ScriptedDav() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ScriptedDav(const ScriptedDav&) = delete;
  ScriptedDav& operator=(const ScriptedDav&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/remote.php/dav"; }
  // One object per request so far: "method", "path", "authorization" (null when none was sent).
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(test_support::read_file(dir_.path / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["method"] == method;
    return n;
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvane::testing_support
