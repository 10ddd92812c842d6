// Loopback servers for tests: the fixture HTTP(S) server as a process, and a test CA with a
// certificate for 127.0.0.1 made with the openssl tool.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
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
