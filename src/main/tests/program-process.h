// One real tolvanevpn process for the program tests, started in a temporary data folder (its
// configuration folder, and with it the desktop's settings on a keyfile backend, below it) with debug logging,
// its standard error collected and its standard output collected, closed or never read. The
// program is killed and reaped when the object goes, so a test that ends early (a failed assertion)
// never leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/own-environment.h"

namespace tolvane::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the program's standard output is connected to.
enum class Stdout {
  Read,       // a pipe this object reads
  Closed,     // a pipe whose reading end is closed at once: every write fails
  NeverRead,  // a pipe kept open and never read: it fills and then takes nothing
};

// One started program with its standard output and error collected.
class Program {
 public:
  // Without a display unless `display` is set: the headless shell, whatever the test runs under.
  Program(const fs::path& data, std::vector<std::string> args, bool display = false)
      : Program(data, std::move(args), Stdout::Read, display) {}
  // Headless, with standard output connected as `out_mode` says.
  Program(const fs::path& data, std::vector<std::string> args, Stdout out_mode)
      : Program(data, std::move(args), out_mode, false) {}
  // `launcher`, when given, is the command line that starts the program (for example
  // test_support::as_test_user's without the program); the program and `args` follow it.
  Program(const fs::path& data, std::vector<std::string> args, Stdout out_mode, bool display,
          std::vector<std::string> launcher = {})
      : out_mode_(out_mode) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t test_pid = ::getpid();
    // The registry stand-in's store, unless the test named one: the test program's own folder is
    // no test's choice.
    const bool config_named = named_by_the_test("XDG_CONFIG_HOME");
    // The child's environment and command line are made here: between fork and exec the child of a
    // process with threads may only make async-signal-safe calls, and an allocation or a setenv
    // there can wait for ever on a lock another thread held at the fork.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
        {"XDG_DATA_HOME", data.string()},
        // The desktop's proxy settings in a keyfile of that folder, which `gsettings` reads back
        // with the same two variables.
        {"GSETTINGS_BACKEND", "keyfile"},
        {"TOLVANE_LOG", "debug"},
    };
    if (!config_named) changes.emplace_back("XDG_CONFIG_HOME", (data / "config").string());
    if (!display) {
      changes.emplace_back("DISPLAY", std::nullopt);
      changes.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    }
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& c : changes) changed = changed || c.first == name;
      if (!changed) env_texts.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
      if (value) env_texts.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(TOLVANE_BINARY_DIR) + "/bin/tolvanevpn";
    std::vector<char*> argv;
    for (auto& l : launcher) argv.push_back(l.data());
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv.front(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (out_mode_ == Stdout::Closed) {
      ::close(out_);
      out_ = -1;
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!code_) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
    if (out_ >= 0) ::close(out_);
    ::close(err_);
  }

  // The exit code once it ended within `limit` (real time: this waits for another process).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(20ms);
    }
    drain();
    return code_;
  }
  bool running() { return !wait(0ms); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits until standard output holds `text`.
  bool says(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (out_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!running()) break;
      std::this_thread::sleep_for(20ms);
    }
    return out_text_.find(text) != std::string::npos;
  }
  const std::string& out() {
    drain();
    return out_text_;
  }
  const std::string& err() {
    drain();
    return err_text_;
  }

 private:
  // True when `variable` names a folder the test chose, not the test program's own one.
  static bool named_by_the_test(const char* variable) {
    const char* value = ::getenv(variable);
    if (value == nullptr || *value == '\0') return false;
    return !tolvane::test_support::holds_own_folder(variable);
  }
  void drain() {
    std::vector<std::pair<int, std::string*>> streams{{err_, &err_text_}};
    if (out_mode_ == Stdout::Read) streams.emplace_back(out_, &out_text_);
    for (auto [fd, text] : streams) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  Stdout out_mode_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> code_;
  std::string out_text_, err_text_;
};

// The command line of a process, its arguments joined by NUL bytes; empty once it has ended.
inline std::string command_line(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pid of a child of `parent` whose executable is named `name` and whose command line holds
// `argument`, once there is one. The program also runs the core briefly in its test mode to check a
// configuration, so the name alone could find a child that is gone a moment later.
inline std::optional<pid_t> child_named(pid_t parent, const std::string& name, const std::string& argument,
                                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      std::error_code ec;
      if (ppid != parent || fs::read_symlink(entry.path() / "exe", ec).filename() != name) continue;
      const std::string args = command_line(entry.path());
      if (args.find(std::string(1, '\0') + argument + '\0') != std::string::npos) return std::stoi(pid);
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// Every log file below the home's "logs" folder, joined.
inline std::string home_logs(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / "logs", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// Whether the home's logs hold `text` within `limit`, waiting for the buffered writer.
inline bool home_logged(const fs::path& home, const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (home_logs(home).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace tolvane::test_support
