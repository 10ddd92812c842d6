/*
 * Builds the surroundings the lock tests run in: folders laid out like a machine's, real child
 * processes that hold locks or run under a chosen name, and scripted service answers. The process
 * helpers go through start, which spawns on the given runtime and hands the child to a Running,
 * whose destructor kills it and waits. That runtime must therefore outlive each Running made with
 * it.
 */
#include "service-client/tests/core-fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::service_client::testing {

namespace process = platform::process;

Machine::Machine() {
  fs::permissions(root.path, fs::perms(0755));
  settings.dirs.lock_dir = root.path / "lock";
  settings.dirs.temp_dir = root.path / "tmp";
  settings.proc_dir = root.path / "proc";
  for (const auto& dir : {settings.dirs.lock_dir, settings.dirs.temp_dir}) {
    fs::create_directory(dir);
    // Set separately because the umask would trim the mode given at creation.
    fs::permissions(dir, fs::perms(01777));
  }
  fs::create_directory(settings.proc_dir);
}

fs::path Machine::mutex_file() const { return platform::machine_lock::mutex_path(settings.dirs); }
fs::path Machine::legacy_file() const { return platform::machine_lock::legacy_lock_path(settings.dirs); }

void Machine::add_process(std::uint32_t pid, std::optional<std::string> exe,
                          std::optional<std::string> cmdline) const {
  // The link's target need not exist. Adding the same pid twice with an exe throws, as the link is
  // already there.
  auto dir = settings.proc_dir / std::to_string(pid);
  fs::create_directory(dir);
  if (exe) fs::create_symlink(*exe, dir / "exe");
  if (cmdline) std::ofstream(dir / "cmdline", std::ios::binary) << *cmdline;
}

// rt is declared before previous, so it is built by the time install_shared receives it.
RuntimeScope::RuntimeScope()
    : rt(std::make_shared<runtime::Runtime>(runtime::sizing_for(2))), previous(runtime::install_shared(rt)) {}

RuntimeScope::~RuntimeScope() {
  // The earlier runtime goes back in before this one shuts down, so the shared one is never a
  // stopped runtime.
  runtime::install_shared(previous);
  rt->shutdown();
}

Running::~Running() {
  // A moved-from Running has no child, so only the last holder kills the process.
  if (!child) return;
  (void)child->kill();
  (void)runtime::block_on(*rt, child->wait());
}

namespace {

Running start(runtime::Runtime& rt, process::Command command, bool wait_for_line) {
  // Leads a group of its own, out of reach of a kill of the test's group: it ends with the test instead.
  command.die_with_parent = true;
  auto spawned = runtime::block_on(rt, [](process::Command c) -> runtime::Task<Result<std::unique_ptr<process::Child>>> {
    co_return process::Child::spawn(c);
  }(std::move(command)));
  if (!spawned) throw std::runtime_error(spawned.error().full());
  // Owned before the wait below, so that a throw there still ends the child.
  Running running(rt, std::move(*spawned));
  if (wait_for_line) {
    auto event = runtime::block_on(rt, running.child->next_event());
    if (!event || !*event || (*event)->kind != process::Event::Kind::Stdout)
      throw std::runtime_error("the holder did not report");
  }
  return running;
}

}  // namespace

Running hold_with_flock(runtime::Runtime& rt, const fs::path& file) {
  // flock starts the shell only once it has the lock, so the line "held" proves that the file is
  // taken.
  return start(rt, process::Command{"flock", {"-x", file.string(), "sh", "-c", "echo held; exec sleep 600"}}, true);
}

Running run_copy_of_sleep(runtime::Runtime& rt, const fs::path& dir, const std::string& name) {
  auto copy = dir / name;
  fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  auto running = start(rt, process::Command{copy.string(), {"600"}}, false);
  // The exe link points at the copy only once the child has executed it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto exe = fs::path("/proc") / std::to_string(running.pid()) / "exe";
  // Polls about every millisecond for up to 10 s, then returns the process either way. A failed
  // read gives an empty path, which simply does not match.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::read_symlink(exe, ec).filename() == name) break;
    ::usleep(1000);
  }
  return running;
}

bool lock_free(runtime::Runtime& rt, const fs::path& file) {
  // With -n a held lock makes flock exit nonzero at once; a flock that could not be run also
  // counts as not free.
  auto r = runtime::block_on(rt, process::output(process::Command{"flock", {"-n", file.string(), "true"}}));
  return r && r->status.code == 0;
}

runtime::Task<Result<records::InstallationStatus>> QueriesDouble::inspect_installation(
    std::vector<records::ExpectedCore>) const {
  // Long enough for a caller's own time limit to expire first; if the sleep does end, the answer
  // is the error below.
  if (inspection == Inspection::Silent) co_await runtime::sleep(std::chrono::hours(1));
  if (inspection != Inspection::Answers) co_return std::unexpected(Error("Failed to connect to IPC server: absent"));
  co_return status;
}

Status QueriesDouble::ensure_service_stopped() const {
  // Counted before the answer is chosen, so failing queries count too.
  ++stop_queries;
  if (stopped_error) return std::unexpected(*stopped_error);
  return {};
}

Result<bool> QueriesDouble::service_registered(std::string_view name) const {
  if (registered_error) return std::unexpected(*registered_error);
  return std::find(registered.begin(), registered.end(), name) != registered.end();
}

records::InstallationStatus installation(std::uint16_t epoch, std::uint16_t revision,
                                         std::uint16_t min_client_revision, bool core_busy) {
  records::InstallationStatus status;
  status.service_sha256 = std::string(64, 'a');
  status.protocol = {"2.7.6", {epoch, revision}, min_client_revision};
  status.core_busy = core_busy;
  return status;
}

}  // namespace tolvane::service_client::testing
