// The stand-in installer "clash-zelto-service-install". It takes the installer's command line
// ("--prepare-install" ["--core-only"] "--prompt" TEXT ("--core" NAME PATH)...), records each core's
// digest as approved, and, unless "--core-only", registers and starts the stand-in service beside it
// (in a session of its own, so it outlives the installer) and waits until the service says Running.
// Without root it exits 1 at once, before reading its arguments, as a declined elevation prompt ends.
//
// Knobs: TOLVANE_INSTALLER_EXIT_CODE ends it with that code after its work (TOLVANE_INSTALLER_STDOUT
// and TOLVANE_INSTALLER_STDERR are printed first, "\n" read as a line break), so tests see the
// failure line and the other outputs of a failed installation. TOLVANE_INSTALLER_OUTCOME chooses the
// installation's outcome before anything is approved: "success" (the default), "failure" (exit 1
// with a text on standard error only) or "verification:" and a list "NAME=STATE,..." of cores in
// the states ready, missing, digest_mismatch or rejected/REASON (exit 1 with the failure line that
// reports them). TOLVANE_INSTALLER_RUN_LOG names a file that gets one JSON line per run: the
// arguments and the pids of the cores ("zelto-mihomo…" executables) running at that moment. A full
// installation (not "--core-only") puts the current service build in place, so it drops the
// "protocol" variant of the service's knobs file: the replaced build's version is gone, the current
// one answers after it. A full installation whose cores fail verification drops it too, and takes
// back the approvals of the rejected cores: the service was replaced, only its cores were refused.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/files/write-file.h"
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

// A core that cannot be read is recorded with the digest of no bytes, which no real core has.
std::string sha256_of(const fs::path& path) {
  return platform::pipe::sha256_file_hex(path).value_or(platform::pipe::sha256_hex(""));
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
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the service holds nothing of the installer's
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
  if (Status written = files::replace_file(*knobs, j.dump(), {.mode = 0666, .keep_target_mode = true}); !written)
    std::fprintf(stderr, "cannot replace %s: %s\n", knobs->c_str(), written.error().full().c_str());
}

// The pids of the processes whose executable is a core, read from /proc.
std::vector<long> running_cores() {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).filename().string();
    if (!link_ec && exe.starts_with("zelto-mihomo")) pids.push_back(std::stol(name));
  }
  return pids;
}

void log_run(const std::vector<std::string>& args) {
  const char* log = std::getenv("TOLVANE_INSTALLER_RUN_LOG");
  if (!log || !*log) return;
  nlohmann::json line = {{"args", args}, {"cores_running", running_cores()}};
  std::ofstream(log, std::ios::app) << line.dump() << "\n";
}

// "NAME=STATE,..." as the cores of an inspection; nothing for a list it cannot read.
std::optional<nlohmann::json> verification_cores(std::string_view list) {
  nlohmann::json cores = nlohmann::json::array();
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view state = item.substr(eq + 1);
    nlohmann::json availability;
    if (state == "ready" || state == "missing" || state == "digest_mismatch")
      availability = {{"state", state}};
    else if (state.starts_with("rejected/"))
      availability = {{"state", "rejected"}, {"reason", state.substr(9)}};
    else
      return std::nullopt;
    cores.push_back({{"name", item.substr(0, eq)}, {"availability", availability}});
  }
  return cores;
}

// Takes the approval of every core the verification rejected, so the service in place refuses them.
void withdraw_rejected(const nlohmann::json& cores) {
  const auto approvals_file = peers::service::options_from_environment().state_dir / "approvals.json";
  std::ifstream in(approvals_file);
  if (!in) return;
  auto approvals = nlohmann::json::parse(in, nullptr, false);
  in.close();
  if (!approvals.is_object()) return;
  for (const auto& core : cores)
    if (core["availability"]["state"] == "rejected") approvals.erase(core["name"].get<std::string>());
  std::ofstream(approvals_file, std::ios::trunc) << approvals.dump();
}

// Ends a refused installation as the outcome knob asks; none for a successful one. A full
// installation whose cores fail verification has still put the current service build in place,
// without the rejected cores.
std::optional<int> refused_outcome(bool core_only) {
  const char* knob = std::getenv("TOLVANE_INSTALLER_OUTCOME");
  const std::string_view outcome = knob ? knob : "";
  if (outcome.empty() || outcome == "success") return std::nullopt;
  if (outcome == "failure") {
    std::fputs("the service could not be registered\n", stderr);
    return 1;
  }
  constexpr std::string_view kVerification = "verification:";
  if (outcome.starts_with(kVerification)) {
    if (auto cores = verification_cores(outcome.substr(kVerification.size()))) {
      nlohmann::json status = {
          {"service_sha256", std::string(64, '0')},
          {"protocol", {{"build_version", "2.7.6"}, {"protocol", {{"epoch", 2}, {"revision", 5}}}, {"min_client_revision", 5}}},
          {"cores", *cores},
          {"core_busy", false}};
      if (!core_only) {
        forget_protocol_variant();
        withdraw_rejected(*cores);
      }
      std::printf("CLASH_ZELTO_INSTALLATION_FAILURE_V1=%s\n", nlohmann::json{{"status", status}}.dump().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "TOLVANE_INSTALLER_OUTCOME: cannot read %s\n", knob);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // This machine has no elevation prompt to raise: an ordinary user's run ends as a declined prompt
  // does, and says why.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "administrator rights (root) are needed to install the service\n");
    return 1;
  }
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
  log_run(args);
  if (auto refused = refused_outcome(core_only)) return *refused;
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
