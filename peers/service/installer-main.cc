// The stand-in installer "clash-zelto-service-install". It takes the installer's command line
// ("--prepare-install" ["--core-only"] "--prompt" TEXT ("--core" NAME PATH)...), records each core's
// digest as approved, and, unless "--core-only", registers and starts the stand-in service beside it
// (in a session of its own, so it outlives the installer) and waits until the service says Running.
// Without root it exits 1 at once, before reading its arguments, as a declined elevation prompt ends.
//
// Knobs: TOLVANE_INSTALLER_EXIT_CODE ends it with that code after its work (TOLVANE_INSTALLER_STDOUT
// and TOLVANE_INSTALLER_STDERR are printed first, "\n" read as a line break), so tests see the
// failure line and the other outputs of a failed installation. A full installation (not "--core-only")
// puts the current service build in place, so it drops the "protocol" variant of the service's knobs
// file: the replaced build's version is gone, the current one answers after it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "peers/service/standin-service.h"
#include "platform/pipe/pipe-path.h"
#include "platform/service-manager/service-manager.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

constexpr std::string_view kServiceName = "clash_zelto_service";

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      out += '\n';
      ++p;
    } else if (p[0] == '\\' && p[1] == 'r') {
      out += '\r';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return platform::pipe::sha256_hex(bytes);
}

bool wait_for_state(std::uint32_t state, std::uint32_t pid) {
  for (int i = 0; i < 1000; ++i) {
    auto r = platform::service_manager::query_service({}, kServiceName);
    if (r && r->state == state && (pid == 0 || r->pid == pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int start_service(const fs::path& state_dir) {
  // A service that runs already is stopped first, as a reinstall replaces it.
  if (auto old = platform::service_manager::query_service({}, kServiceName); old && old->state == 4 && old->pid != 0) {
    ::kill(static_cast<pid_t>(old->pid), SIGTERM);
    wait_for_state(1, 0);
  }
  auto service = fs::read_symlink("/proc/self/exe").parent_path() / "clash-zelto-service";
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto log = (state_dir / "service.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = service.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    return 1;
  }
  if (!wait_for_state(4, static_cast<std::uint32_t>(pid))) {
    std::fprintf(stderr, "the service did not come up\n");
    return 1;
  }
  return 0;
}

// Drops "protocol" from the knobs file, keeping every other knob; the file is replaced whole, as
// the running service reads it on every request.
void forget_protocol_variant() {
  auto knobs = peers::service::options_from_environment().knobs_file;
  if (!knobs) return;
  std::ifstream in(*knobs);
  if (!in) return;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("protocol")) return;
  j.erase("protocol");
  auto next = *knobs;
  next += ".next";
  std::ofstream(next, std::ios::trunc) << j.dump();
  std::error_code ec;
  fs::rename(next, *knobs, ec);
  if (ec) std::fprintf(stderr, "cannot replace %s: %s\n", knobs->c_str(), ec.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--prepare-install") {
    std::fprintf(stderr, "usage: clash-zelto-service-install --prepare-install [--core-only] --prompt TEXT (--core NAME PATH)...\n");
    return 2;
  }
  bool core_only = false;
  std::vector<std::pair<std::string, std::string>> cores;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--core-only") core_only = true;
    else if (args[i] == "--prompt" && i + 1 < args.size()) ++i;
    else if (args[i] == "--core" && i + 2 < args.size()) {
      cores.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", args[i].c_str());
      return 2;
    }
  }
  auto state_dir = peers::service::options_from_environment().state_dir;
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  nlohmann::json approvals = nlohmann::json::object();
  if (std::ifstream old(state_dir / "approvals.json"); old) {
    approvals = nlohmann::json::parse(old, nullptr, false);
    if (!approvals.is_object()) approvals = nlohmann::json::object();
  }
  for (const auto& [name, path] : cores) approvals[name] = {{"path", path}, {"sha256", sha256_of(path)}};
  std::ofstream(state_dir / "approvals.json", std::ios::trunc) << approvals.dump();

  if (const char* code = std::getenv("TOLVANE_INSTALLER_EXIT_CODE"); code && *code && std::atoi(code) != 0) {
    if (const char* out = std::getenv("TOLVANE_INSTALLER_STDOUT")) std::fputs(unescape(out).c_str(), stdout);
    if (const char* err = std::getenv("TOLVANE_INSTALLER_STDERR")) std::fputs(unescape(err).c_str(), stderr);
    return std::atoi(code);
  }
  if (core_only) return 0;
  forget_protocol_variant();
  return start_service(state_dir);
}
