#include "platform/process/contained-run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/process/resident-size.h"

extern char** environ;

namespace tolvane::platform::process {
namespace {

// How often the child's resident size is read. A child touching fresh memory as fast as one core
// can (about 1 GiB/s here, a few GiB/s at best) adds a few MiB between two reads.
constexpr int kWatchIntervalMs = 1;

// MFD_EXEC, which older system headers do not name.
constexpr unsigned kMemoryFileExecutable = 0x0010U;

Error system_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f = -1) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<ExecutableImage> ExecutableImage::from_bytes(std::span<const unsigned char> bytes, std::string_view name) {
  const std::string z(name);
  // Asked for as executable: a system that makes memory files non-executable by default
  // (vm.memfd_noexec=1) would refuse to run it. A kernel older than the flag refuses the flag.
  OwnedFd rw(::memfd_create(z.c_str(), MFD_CLOEXEC | kMemoryFileExecutable));
  if (rw.fd < 0 && errno == EINVAL) rw.fd = ::memfd_create(z.c_str(), MFD_CLOEXEC);
  if (rw.fd < 0) return std::unexpected(system_error("failed to create a memory file", errno));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(rw.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error("failed to fill a memory file", n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  // A file open for writing cannot be run (ETXTBSY): keep a read-only descriptor alone.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", rw.fd);
  const int ro = ::open(path, O_RDONLY | O_CLOEXEC);
  if (ro < 0) return std::unexpected(system_error("failed to reopen a memory file", errno));
  return ExecutableImage(ro);
}

ExecutableImage::~ExecutableImage() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ContainedOutcome> run_contained(ContainedCommand command) {
  if (!command.image || command.image->fd() < 0) return fail("no program to run");
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error("failed to create a pipe", errno));
  OwnedFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error("failed to create a pipe", errno));
  OwnedFd out_r(out_pipe[0]), out_w(out_pipe[1]);

  // The image goes to descriptor 3 and is run through its /proc name; the child closes it first thing.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, command.image->fd(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = "/proc/self/fd/3";
  std::vector<char*> argv{program.data()};
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_error("failed to start a contained program", rc));
  in_r.close();
  out_w.close();
  ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  // A child that ends before it has read its input must not end this process with SIGPIPE: the
  // signal is held on this thread while it writes, and one it raised is taken before it goes on.
  sigset_t pipe_signal, previous_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);

  ContainedOutcome outcome;
  const auto deadline = clock().steady_now() + command.time_limit;
  std::size_t written = 0;
  bool killed = false;
  auto kill_for = [&](ContainedOutcome::End why) {
    if (killed) return;
    ::kill(pid, SIGKILL);
    killed = true;
    outcome.end = why;
  };
  char buf[65536];
  while (out_r.fd >= 0) {
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    const nfds_t n = in_w.fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, n, kWatchIntervalMs);
    if (ready < 0 && errno != EINTR) {
      kill_for(ContainedOutcome::End::OverTime);
      break;
    }
    if (!killed && command.memory_limit_bytes && resident_bytes_of(pid) > command.memory_limit_bytes)
      kill_for(ContainedOutcome::End::OverMemory);
    if (!killed && clock().steady_now() >= deadline) kill_for(ContainedOutcome::End::OverTime);
    if (ready <= 0) continue;
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_w.fd, command.input.data() + written, command.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == command.input.size()) {
        in_w.close();
        command.input = std::string();
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out_r.close();
        break;
      }
      if (killed) continue;  // drained, not kept
      if (outcome.output.size() + static_cast<std::size_t>(r) > command.max_output_bytes) {
        kill_for(ContainedOutcome::End::OverOutput);
        continue;
      }
      outcome.output.append(buf, static_cast<std::size_t>(r));
    }
  }
  in_w.close();
  if (!sigismember(&previous_mask, SIGPIPE)) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.status.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.status.signal = WTERMSIG(status);
  outcome.peak_resident_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  if (killed) outcome.output.clear();
  return outcome;
}

}  // namespace tolvane::platform::process
