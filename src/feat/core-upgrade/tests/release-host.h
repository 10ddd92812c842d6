// The core upgrade's test bench: a loopback release host (fixtures/release-host.py, over TLS with a
// test CA, or plain), the download client's environment pointed at it, package fixtures made with
// libzip, and small scripts that stand in for cores ("-v" answered with a version line, a hang or a
// failure).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::feat::core_upgrade::testing {

namespace fs = std::filesystem;

class ReleaseHost {
 public:
  // Over TLS with `pki`'s server certificate; plain http without one.
  explicit ReleaseHost(const testing_support::TestPki* pki) : scheme_(pki ? "https" : "http") {
    fs::create_directories(root());
    std::vector<std::string> argv{"python3",
                                  std::string(TOLVANE_SOURCE_DIR) + "/src/feat/core-upgrade/tests/fixtures/release-host.py",
                                  "--root", root().string(), "--log", log_path().string()};
    if (pki)
      for (auto& a : pki->server_args()) argv.push_back(a);
    std::ofstream(log_path()).flush();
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
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[64] = {0};
    if (std::fgets(line, sizeof line, f)) std::sscanf(line, "PORT %hu", &port_);
    std::fclose(f);
    EXPECT_NE(port_, 0);
  }
  ~ReleaseHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // "<scheme>://127.0.0.1:<port>/<path>".
  [[nodiscard]] std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  // The release location under this host.
  [[nodiscard]] std::string location() const { return url("MetaCubeX/mihomo/releases/download"); }

  void put(std::string_view path, std::string_view bytes) { write(path, "", bytes); }
  void redirect(std::string_view path, const std::string& to) { write(path, ".redirect", to); }
  void status(std::string_view path, int code) { write(path, ".status", std::to_string(code)); }
  void zeros(std::string_view path, std::uint64_t n) { write(path, ".bytes", std::to_string(n)); }
  void clear(std::string_view path) {
    for (const char* ext : {"", ".redirect", ".status", ".bytes"}) fs::remove(root() / (std::string(path) + ext));
  }

  // The paths asked for so far, each "<client address> <path>".
  [[nodiscard]] std::vector<std::string> requests() const {
    std::ifstream in(log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.substr(r.find(' ') + 1));
    return out;
  }

 private:
  [[nodiscard]] fs::path root() const { return dir_.path / "root"; }
  [[nodiscard]] fs::path log_path() const { return dir_.path / "requests.log"; }
  void write(std::string_view path, const char* ext, std::string_view bytes) {
    fs::path p = root() / (std::string(path) + ext);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  test_support::TempDir dir_{"tvn-release-host"};
  std::string scheme_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A zip archive in memory with these entries, in this order, deflated.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  test_support::TempDir dir("tvn-zip");
  const fs::path file = dir.path / "package.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  return test_support::read_file(file);
}

// A shell script that answers "-v" as a core of `version` does.
inline std::string core_script(std::string_view version) {
  return "#!/bin/sh\nprintf '\\n\\tMihomo Meta " + std::string(version) + " linux amd64\\r\\n'\n";
}
// A core that never answers: it marks its start beside itself, then waits.
inline std::string hanging_core_script() { return "#!/bin/sh\ntouch \"$0.started\"\nexec sleep 600\n"; }
inline std::string failing_core_script() { return "#!/bin/sh\necho broken >&2\nexit 1\n"; }

inline void write_executable(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), 0755);
}

// The download client's environment for one test: the mixed port at a port nothing holds (the core
// route refused), no system proxy unless given, this CA as the platform's trust store.
inline utils::network::NetworkEnvironment bench_environment(const std::string& ca_file,
                                                            std::optional<utils::network::FixedProxy> system = {}) {
  utils::network::NetworkEnvironment env;
  const std::uint16_t refused = testing_support::unused_loopback_port();
  env.mixed_port = [refused]() -> runtime::Task<std::uint16_t> { co_return refused; };
  env.system_proxy = [system]() -> Result<utils::network::FixedProxy> {
    return system.value_or(utils::network::FixedProxy{});
  };
  env.platform_ca_file = ca_file;
  return env;
}

}  // namespace tolvane::feat::core_upgrade::testing
