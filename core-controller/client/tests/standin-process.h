// The stand-in core as a process for the client's tests: a home with the fixture configuration, a
// private runtime folder for its controller socket, and the request log it writes every controller
// request to. The process is killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::core_controller::testing {

// One request as the stand-in received it.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::string body;
  nlohmann::json headers;
};

class StandInProcess {
 public:
  // Started on the pipe `pipe` inside `runtime_dir` (which the caller's client must use as well).
  StandInProcess(std::filesystem::path base, std::filesystem::path runtime_dir, std::string pipe,
                 std::vector<std::pair<std::string, std::string>> env = {})
      : base_(std::move(base)), runtime_(std::move(runtime_dir)) {
    namespace fs = std::filesystem;
    fs::path home = base_ / "home";
    fs::create_directories(home / "providers");
    fs::create_directories(home / "rules");
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "peers/core/tests/fixtures/standin.yaml", home / "config.yaml",
                  fs::copy_options::overwrite_existing);
    std::ofstream(home / "providers/sub.yaml") << "proxies:\n  - {name: sub-1, type: ss, server: 127.0.0.1, port: 1}\n";
    std::ofstream(home / "rules/ads.txt") << "ads.example.test\n";
    log_ = base_ / "requests.jsonl";
    socket_ = *platform::pipe::pipe_path_in(runtime_, pipe);
    std::string exe = std::string(TOLVANE_BINARY_DIR) + "/bin/zelto-mihomo";
    std::string h = home.string(), f = (home / "config.yaml").string();
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::setenv("TOLVANE_RUNTIME_DIR", runtime_.c_str(), 1);
      ::setenv("TOLVANE_CORE_MIXED_PORT_ANY", "1", 1);
      ::setenv("TOLVANE_CORE_REQUEST_LOG", log_.c_str(), 1);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(exe.c_str(), exe.c_str(), "-d", h.c_str(), "-f", f.c_str(), "-ext-ctl-pipe", pipe.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~StandInProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // Waits (real time: another process) until the controller takes connections: the socket file
  // appears when it is bound, a moment before it listens.
  bool ready(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!accepts()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Every request logged so far, in arrival order. The line is written before the reply, so a request
  // whose answer the client has is in it.
  [[nodiscard]] std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      out.push_back({j["method"], j["target"], j["body"], j["headers"]});
    }
    return out;
  }
  // Forgets what was logged, so a test step sees only its own requests.
  void clear_requests() const { std::ofstream(log_, std::ios::trunc); }

 private:
  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path base_, runtime_, log_, socket_;
  pid_t pid_ = -1;
};

}  // namespace tolvane::core_controller::testing
