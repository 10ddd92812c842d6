// The script host: reads requests on standard input, one at a time, runs each in a fresh context of
// the engine and writes its answer on standard output. The program starts it from its file beside
// its own, keeps it for later runs while it stays small, and watches it from outside during each.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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

ScriptHostAnswer answer_for(ScriptHostRequest request) {
  ScriptHostAnswer answer;
  if (request.mode == ScriptHostRequest::Mode::Check) {
    auto checked = check_script_syntax_in_process(std::move(request.script), request.limits);
    answer.ok = checked.has_value();
    if (!checked) answer.text = bounded(checked.error().message());
  } else {
    auto run = evaluate_script_in_process(request.script, std::move(request.config_json), request.profile_name,
                                          request.limits);
    answer.ok = run.completion.has_value();
    answer.text = answer.ok ? std::move(*run.completion) : bounded(run.completion.error().message());
    answer.logs = std::move(run.logs);
    answer.times = run.times;
  }
  return answer;
}

}  // namespace

int main() {
  // No host outlives the program that watches it (it is started with this signal set; set again in
  // case it was started otherwise).
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 2;

  // The engine's one-time start, made while the program has not asked yet.
  (void)check_script_syntax_in_process("0", EngineLimits{});

  // One request after another, each in a fresh context of its own, until the program lets go.
  for (std::string bytes; read_request(bytes);) {
    auto request = decode_host_request(std::move(bytes));
    bytes = std::string();
    if (!request) return 4;
    watch_own_memory(request->stop_at_bytes ? request->stop_at_bytes : host_memory_bound(request->limits));
    ScriptHostAnswer answer = answer_for(std::move(*request));
    stop_watching_own_memory();
    // The answer's text goes out from where the run left it, after the rest of the record.
    const std::string head = encode_host_answer_head(answer);
    const std::uint64_t size = head.size() + answer.text.size();
    char header[sizeof size];
    std::memcpy(header, &size, sizeof size);
    if (!write_all(std::string_view(header, sizeof header)) || !write_all(head) || !write_all(answer.text)) return 5;
    // What the run took goes back to the system while the program reads the answer, so that the host
    // is as small as a fresh one again and the next run has its whole bound.
    answer = ScriptHostAnswer();
    ::malloc_trim(0);
  }
  return 0;
}
