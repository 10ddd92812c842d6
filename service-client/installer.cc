/*
 * Starts the service's installer as a child process, collects both of its outputs and turns its
 * exit into a verdict. The launching function builds the argument vector, connects the child's
 * outputs to two pipes, drains them, reaps the child and hands the exit code and texts to the
 * judging function. Judging works on plain values alone, so it can be exercised without a process.
 */
#include "service-client/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "service-client/records/service-replies.h"

extern char** environ;

namespace tolvane::service_client {

// Every value is an argument of its own, so spaces in the prompt or a path need no quoting. With
// core_only and two cores the result has ten entries: one, one, two, and three for each core.
std::vector<std::string> installer_arguments(const std::vector<ApprovedCore>& cores, bool core_only,
                                             const std::string& prompt) {
  std::vector<std::string> args = {"--prepare-install"};
  if (core_only) args.push_back("--core-only");
  args.push_back("--prompt");
  args.push_back(prompt);
  for (const auto& core : cores) {
    args.push_back("--core");
    args.push_back(core.name);
    args.push_back(core.path.string());
  }
  return args;
}

// Ready cores add nothing, so a status listing only those yields the opening sentence alone.
std::string verification_text(const records::InstallationStatus& status) {
  std::string text = "installation finished without satisfying the requested service and cores";
  for (const auto& core : status.cores) {
    if (std::holds_alternative<records::CoreMissing>(core.availability)) text += "; " + core.name + ": missing";
    else if (const auto* r = std::get_if<records::CoreRejected>(&core.availability))
      text += "; " + core.name + ": rejected: " + r->reason;
    else if (std::holds_alternative<records::CoreDigestMismatch>(core.availability))
      text += "; " + core.name + ": digest mismatch";
  }
  return text;
}

std::expected<void, InstallerFailure> judge_installer_exit(int exit_code, std::string_view out, std::string_view err) {
  if (exit_code == 0) return {};
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // For "ab\nX" the first pass takes "ab" and moves start from 0 to 3. The second finds no
    // newline, takes "X" and sets start to the size, 4, which ends the loop.
    start = end == std::string_view::npos ? out.size() : end + 1;
    if (!line.starts_with(kInstallationFailurePrefix)) continue;
    auto status = records::read_installation_failure(line.substr(kInstallationFailurePrefix.size()));
    if (!status) continue;
    // The text has to be built before the record is moved away; braced initialisation evaluates
    // its parts from left to right, which guarantees that order.
    return std::unexpected(InstallerFailure{Error(verification_text(*status)), std::move(*status)});
  }
  return std::unexpected(InstallerFailure{
      Error(fmt::format("service installation failed: {} {}", utf8_lossy(out), utf8_lossy(err))), std::nullopt});
}

namespace {

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

Error installer_os_error(int code) { return Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

}  // namespace

std::expected<void, InstallerFailure> run_service_installer(const std::filesystem::path& installer,
                                                            const std::vector<ApprovedCore>& cores, bool core_only,
                                                            const std::string& prompt) {
  auto launch_failed = [](int code) {
    return std::unexpected(InstallerFailure{installer_os_error(code).context("failed to launch the service installer"), std::nullopt});
  };
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return launch_failed(errno);
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return launch_failed(errno);
  err.read = fds[0], err.write = fds[1];

  auto args = installer_arguments(cores, core_only, prompt);
  // These pointers refer into args and program, so neither may be changed or destroyed before the
  // spawn call returns.
  std::vector<char*> argv;
  std::string program = installer.string();
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of the program's
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. Once the child runs, the parent
  // gives up its write ends, because a pipe reports end of file only when no write end is open
  // anywhere. Setting them to -1 keeps the Pipe destructor from closing them twice.
  if (spawned != 0) return launch_failed(spawned);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  // Both outputs at once, so that neither full pipe stalls the installer.
  std::string captured[2];
  pollfd polls[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  int open = 2;
  std::array<char, 65536> buf{};
  while (open > 0) {
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: bytes may still be buffered after the
      // writer has gone, and read returns 0 only once they are used up.
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::read(polls[i].fd, buf.data(), buf.size());
      if (n > 0) {
        captured[i].append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so the loop goes on with the other pipe alone. The
        // descriptor itself is still closed by its Pipe.
        polls[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return launch_failed(errno);
  // An exit with 3 gives 3, while death by signal 9 gives 137, so a killed installer can never
  // count as success.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return judge_installer_exit(code, captured[0], captured[1]);
}

}  // namespace tolvane::service_client
