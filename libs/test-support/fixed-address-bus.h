// A session bus (dbus-daemon) at a fixed address, as a desktop session has it: stopped as a logout
// stops it, and started again at the same address. `prefix` goes before the daemon (the test
// user's switch, for a bus of that user's, which activates dconf's writer behind it as a desktop
// session does); the daemon ends with the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/test-support/end-with-test.h"

namespace tolvane::test_support {

class FixedAddressBus {
 public:
  explicit FixedAddressBus(std::filesystem::path socket, std::vector<std::string> prefix = {})
      : socket_(std::move(socket)), line_(std::move(prefix)) {
    for (const char* part : {"/usr/bin/dbus-daemon", "--session", "--nofork"}) line_.emplace_back(part);
    line_.push_back("--address=" + address());
  }
  ~FixedAddressBus() { stop(); }
  FixedAddressBus(const FixedAddressBus&) = delete;
  FixedAddressBus& operator=(const FixedAddressBus&) = delete;
  [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

  // Whether the bus listens within 10 s.
  [[nodiscard]] bool start() {
    std::vector<char*> argv;
    for (auto& part : line_) argv.push_back(part.data());
    argv.push_back(nullptr);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_test(test);
      ::execv(argv.front(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(socket_);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }

 private:
  std::filesystem::path socket_;
  std::vector<std::string> line_;
  pid_t pid_ = -1;
};

}  // namespace tolvane::test_support
