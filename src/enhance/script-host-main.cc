// The script host: reads requests on standard input, one at a time, runs each in a fresh context of
// the engine and writes its answer on standard output. The program starts it from its file beside
// its own, keeps it for later runs while it stays small, and watches it from outside during each.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/resident-size.h"
#include "src/enhance/script-host-wire.h"
#include "src/enhance/script-in-process.h"

namespace {

using namespace tolvane::enhance;

// The largest request: the configuration's bound, a script of the same size and a name.
constexpr std::size_t kMaxRequestBytes = 4 * kMaxConfigJsonBytes;
// An error text (an exception's display text can be any size) is cut to this.
constexpr std::size_t kMaxErrorTextBytes = 65536;

// Reads exactly `size` bytes; false at the end of input or on an error.
bool read_exactly(char* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::read(0, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One request frame: its length, then its bytes. False at the end of input (the program has let
// this host go) or for a frame past the bound.
bool read_request(std::string& out) {
  std::uint64_t size = 0;
  char header[sizeof size];
  if (!read_exactly(header, sizeof header)) return false;
  std::memcpy(&size, header, sizeof size);
  if (size > kMaxRequestBytes) return false;
  bool whole = false;
  out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    whole = read_exactly(p, n);
    return whole ? n : 0;
  });
  return whole;
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The host watches itself too, by the processor time it spends: after every millisecond of it a
// signal reads the resident size, and past the bound the host ends at once. So the script can touch
// no more fresh memory than one millisecond allows however busy the machine is, where the
// program's watch from outside may wait behind other work. Only system calls in the handler.
std::size_t g_bound_pages = 0;

void check_own_memory(int) {
  const int saved = errno;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // The second number of "size resident shared ...", in pages.
    std::size_t field = 0, resident = 0;
    for (ssize_t i = 0; i < n && field < 2; ++i) {
      if (buf[i] == ' ') {
        ++field;
      } else if (field == 1 && buf[i] >= '0' && buf[i] <= '9') {
        resident = resident * 10 + static_cast<std::size_t>(buf[i] - '0');
      }
    }
    if (resident > g_bound_pages) ::_exit(kHostOverMemoryExitCode);
  }
  errno = saved;
}

void watch_own_memory(std::size_t bound_bytes) {
  g_bound_pages = bound_bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction act {};
  act.sa_handler = check_own_memory;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  ::sigaction(SIGPROF, &act, nullptr);
  const itimerval every{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_PROF, &every, nullptr);
}

void stop_watching_own_memory() {
  const itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
}

std::string bounded(std::string text) {
  if (text.size() > kMaxErrorTextBytes) text.resize(kMaxErrorTextBytes);
  return text;
}

std::size_t resident_bytes_now() { return tolvane::platform::process::resident_bytes_of(::getpid()); }

// The size past which a host that has run scripts starts afresh; tests set a smaller one.
std::size_t keep_bytes() {
  const char* text = std::getenv("TOLVANE_SCRIPT_HOST_KEEP_BYTES");
  return text && *text ? std::strtoull(text, nullptr, 10) : kScriptHostKeepBytes;
}

// Gives back what runs left free; a host that is still larger than a kept one may be then starts
// afresh in place: the same process (its pipes, its watch, its parent-death signal) with the
// program's file run again, so a request already on its way is the fresh host's first.
void give_back(char** argv, std::size_t keep) {
  give_back_engine_memory();
  if (lean_resident_bytes() <= keep) return;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  ::execv(self, argv);  // on a failure (the file replaced or gone) this host goes on as it is
}

// Waits up to `ms` for the next request to begin; false when none did.
bool request_within(int ms) {
  pollfd in{0, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&in, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // a request, the end of input or an error: the read tells which
  }
}

ScriptHostAnswer answer_for(ScriptHostRequest request, std::shared_ptr<void>& context) {
  ScriptHostAnswer answer;
  if (request.mode == ScriptHostRequest::Mode::Check) {
    auto checked = check_script_syntax_in_process(std::move(request.script), request.limits);
    answer.ok = checked.has_value();
    if (!checked) answer.text = bounded(checked.error().message());
  } else {
    auto run = evaluate_script_in_process(request.script, std::move(request.config_json), request.profile_name,
                                          request.limits, &context);
    answer.ok = run.completion.has_value();
    answer.text = answer.ok ? std::move(*run.completion) : bounded(run.completion.error().message());
    answer.logs = std::move(run.logs);
    answer.times = run.times;
  }
  return answer;
}

}  // namespace

int main(int, char** argv) {
  // No host outlives the program that watches it (it is started with this signal set; set again in
  // case it was started otherwise).
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 2;

  // The engine's one-time start, made while the program has not asked yet.
  (void)check_script_syntax_in_process("0", EngineLimits{});
  give_back_engine_memory();

  const std::size_t keep = keep_bytes();
  // One request after another, each in a fresh context of its own, until the program lets go.
  bool warm = false;  // a run has left memory free since the last give-back
  for (std::string bytes;;) {
    // What a run left free stays for a run that follows soon (faulting fresh memory in is a good part
    // of a large run's time); once none has come for a while, or when it is more than a little, it
    // goes back to the system, and the host is as small as a fresh one again.
    if (warm && (resident_bytes_now() > lean_resident_bytes() + kScriptHostWarmBytes ||
                 !request_within(kScriptHostIdleGiveBackMs))) {
      give_back(argv, keep);
      warm = false;
    }
    if (!read_request(bytes)) break;
    auto request = decode_host_request(std::move(bytes));
    bytes = std::string();
    if (!request) return 4;
    // Counted from the lean size, not from what an earlier run left free: a run may hold its bound.
    const std::size_t own_bound = host_memory_bound(request->limits, lean_resident_bytes());
    watch_own_memory(request->stop_at_bytes ? std::min(request->stop_at_bytes, own_bound) : own_bound);
    std::shared_ptr<void> context;
    ScriptHostAnswer answer = answer_for(std::move(*request), context);
    stop_watching_own_memory();
    // The answer's text goes out from where the run left it, after the rest of the record; the
    // context is released after it, while the program reads the answer.
    const std::string head = encode_host_answer_head(answer);
    const std::uint64_t size = head.size() + answer.text.size();
    char header[sizeof size];
    std::memcpy(header, &size, sizeof size);
    if (!write_all(std::string_view(header, sizeof header)) || !write_all(head) || !write_all(answer.text)) return 5;
    answer = ScriptHostAnswer();
    context.reset();
    warm = true;
  }
  return 0;
}
