#include "platform/process/contained-run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/process/resident-size.h"

namespace tolvane::platform::process {
namespace {

// How often the helper's resident size is read. A helper touching fresh memory as fast as one core
// can (about 1 GiB/s here, a few GiB/s at best) adds a few MiB between two reads.
constexpr int kWatchIntervalMs = 1;
constexpr std::size_t kFrameHeaderBytes = 8;
// A request or an answer of a few MiB crosses in a few turns of each side rather than one per 64 KiB
// (the default pipe); the system's own bound for an ordinary user, so a refusal only leaves the default.
constexpr int kPipeBytes = 1 << 20;

Error system_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// A pipe end above the standard streams (a process without a standard input gets 0 back for a new
// pipe), close-on-exec.
int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The helper's peak resident size since the last reset, from its status (VmHWM, in kB).
std::size_t peak_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Starts the peak anew, so that each exchange reports its own (a kernel without it keeps the
// helper's lifetime peak).
void reset_peak_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/clear_refs", static_cast<int>(pid));
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// SIGPIPE held on this thread while it writes to a helper that may have ended, and one it raised
// taken before the thread goes on, so a helper's end never ends this process.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    if (sigismember(&previous_, SIGPIPE)) return;
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_{}, previous_{};
};

}  // namespace

Result<std::unique_ptr<ContainedProcess>> ContainedProcess::start(const std::string& path) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error("failed to create a pipe", errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected(system_error("failed to create a pipe", err));
  }
  int fds[4] = {above_standard_streams(in_pipe[0]), above_standard_streams(in_pipe[1]),
                above_standard_streams(out_pipe[0]), above_standard_streams(out_pipe[1])};
  auto close_all = [&] {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  for (int fd : fds)
    if (fd < 0) {
      close_all();
      return fail("failed to place a pipe");
    }
  auto pid = spawn_piped_dying_with_parent(path, fds[0], fds[3]);
  ::close(fds[0]);
  ::close(fds[3]);
  if (!pid) {
    ::close(fds[1]);
    ::close(fds[2]);
    return std::unexpected(std::move(pid).error());
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(fds[2], F_SETPIPE_SZ, kPipeBytes);
  return std::unique_ptr<ContainedProcess>(new ContainedProcess(*pid, fds[1], fds[2]));
}

ContainedProcess::~ContainedProcess() {
  ContainedOutcome ignored;
  end(ignored, true);
}

bool ContainedProcess::running() {
  if (reaped_) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid_, &status, WNOHANG, &usage) != pid_) return true;
  reaped_ = true;
  if (WIFEXITED(status)) status_.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) status_.signal = WTERMSIG(status);
  ::close(to_child_);
  ::close(from_child_);
  return false;
}

std::size_t ContainedProcess::resident_bytes() const { return reaped_ ? 0 : resident_bytes_of(pid_); }

std::optional<ExitStatus> ContainedProcess::exit_status() const {
  if (!reaped_) return std::nullopt;
  return status_;
}

void ContainedProcess::end(ContainedOutcome& outcome, bool kill) {
  if (reaped_) return;
  if (kill) ::kill(pid_, SIGKILL);
  ::close(to_child_);
  ::close(from_child_);
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) status_.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) status_.signal = WTERMSIG(status);
  outcome.status = status_;
  outcome.peak_resident_bytes = std::max(outcome.peak_resident_bytes, static_cast<std::size_t>(usage.ru_maxrss) * 1024);
}

Result<ContainedOutcome> ContainedProcess::exchange(std::string_view request, const ContainedBounds& bounds) {
  if (!running()) return fail("the contained program has ended");
  reset_peak_of(pid_);
  PipeSignalHeld held;

  char header[kFrameHeaderBytes];
  const std::uint64_t request_size = request.size();
  std::memcpy(header, &request_size, sizeof header);
  std::string_view pending_header(header, sizeof header);
  std::string_view pending = request;

  ContainedOutcome outcome;
  const auto deadline = clock().steady_now() + bounds.time_limit;
  char answer_header[kFrameHeaderBytes];
  std::size_t header_read = 0;
  std::uint64_t answer_size = 0;
  std::size_t answer_read = 0;
  bool sending = true;
  auto stop = [&](ContainedOutcome::End why) {
    outcome.end = why;
    end(outcome, true);
    outcome.output.clear();
    return outcome;
  };
  for (;;) {
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
    const nfds_t n = sending ? 2 : 1;
    const int ready = ::poll(fds, n, kWatchIntervalMs);
    if (ready < 0 && errno != EINTR) return stop(ContainedOutcome::End::OverTime);
    if (bounds.memory_limit_bytes && resident_bytes_of(pid_) > bounds.memory_limit_bytes)
      return stop(ContainedOutcome::End::OverMemory);
    if (clock().steady_now() >= deadline) return stop(ContainedOutcome::End::OverTime);
    if (ready <= 0) continue;
    if (sending && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      std::string_view& part = pending_header.empty() ? pending : pending_header;
      const ssize_t w = ::write(to_child_, part.data(), part.size());
      if (w > 0) part.remove_prefix(static_cast<std::size_t>(w));
      // A helper that stopped reading has ended or is ending: its end is read below.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || (pending_header.empty() && pending.empty())) sending = false;
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // The answer is read straight into its place, as much as the pipe holds at a time.
    const bool in_header = header_read < kFrameHeaderBytes;
    const std::size_t want = in_header ? kFrameHeaderBytes - header_read : answer_size - answer_read;
    const ssize_t r =
        ::read(from_child_, in_header ? answer_header + header_read : outcome.output.data() + answer_read, want);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      // Its output closed before a whole answer: it ended, or is ending.
      outcome.end = ContainedOutcome::End::Exited;
      end(outcome, false);
      outcome.output.clear();
      return outcome;
    }
    if (in_header) {
      header_read += static_cast<std::size_t>(r);
      if (header_read < kFrameHeaderBytes) continue;
      std::memcpy(&answer_size, answer_header, sizeof answer_size);
      if (answer_size > bounds.max_output_bytes) return stop(ContainedOutcome::End::OverOutput);
      outcome.output.resize(answer_size);
    } else {
      answer_read += static_cast<std::size_t>(r);
    }
    if (header_read == kFrameHeaderBytes && answer_read == answer_size) {
      // An answer before its whole request leaves the rest unread, where the next request would go.
      if (sending) return stop(ContainedOutcome::End::Exited);
      outcome.peak_resident_bytes = peak_of(pid_);
      return outcome;
    }
  }
}

}  // namespace tolvane::platform::process
