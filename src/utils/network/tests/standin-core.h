// The stand-in core as a process in run mode, for tests that send through its mixed port: a private
// home and runtime folder, a kernel-chosen mixed port, and the mixed port's request log
// (TOLVANE_CORE_MIXED_LOG), read back as JSON lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::testing_support {

class StandInMixedPort {
 public:
  StandInMixedPort() {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path / "home");
    fs::create_directories(dir_.path / "rt");
    std::ofstream(dir_.path / "home/config.yaml") << "mixed-port: 0\n";
    const std::string core = (fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo").string();
    const std::string home = (dir_.path / "home").string();
    const std::string config = (dir_.path / "home/config.yaml").string();
    const std::string pipe = "\\\\.\\pipe\\unlock-test-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    std::vector<std::string> env{
        "TOLVANE_RUNTIME_DIR=" + (dir_.path / "rt").string(), "TOLVANE_CORE_MIXED_PORT_ANY=1",
        "TOLVANE_CORE_MIXED_LOG=" + log_path(),
        "LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;S-1-22-1-" + std::to_string(::geteuid()) + ")(A;;GA;;;SY)(A;;GA;;;BA)"};
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<std::string> argv{core, "-d", home, "-f", config, "-ext-ctl-pipe", pipe};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The output goes to a file, so a core that logs a lot never blocks on a full pipe.
    const std::string output_path = (dir_.path / "output.txt").string();
    int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    const pid_t test_pid = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      dup2(out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
    const std::string marker = "Mixed(http) proxy listening at: 127.0.0.1:";
    std::string output;
    // Start-up is waited for by polling the output, bounded.
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      output = test_support::read_file(output_path);
      if (auto at = output.find(marker); at != std::string::npos && output.find('"', at) != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(port_, 0) << output;
  }
  ~StandInMixedPort() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  StandInMixedPort(const StandInMixedPort&) = delete;
  StandInMixedPort& operator=(const StandInMixedPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string log_path() const { return (dir_.path / "mixed.log").string(); }
  // The requests the mixed port took so far, one JSON object each.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The value of a header in a logged request ([name, value] pairs), or "" when it has none.
inline std::string logged_header(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "";
}

}  // namespace tolvane::testing_support
