// The script host: reads one request on standard input, runs it in the engine and writes the answer
// on standard output. The program starts it from memory for every run and watches it from outside.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process/resident-size.h"
#include "src/enhance/script-host-wire.h"
#include "src/enhance/script-in-process.h"

namespace {

using namespace tolvane::enhance;

// The largest request: the configuration's bound, a script of the same size and a name.
constexpr std::size_t kMaxRequestBytes = 4 * kMaxConfigJsonBytes;
// An error text (an exception's display text can be any size) is cut to this.
constexpr std::size_t kMaxErrorTextBytes = 65536;

bool read_all(std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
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

// The host watches itself too. The program's watch may wait behind other work on a busy machine
// while the script touches fresh memory at full speed; this thread competes with the script's own
// thread for the same processor time, so it looks again after about a millisecond of the script's.
void watch_own_memory(std::size_t bound) {
  std::thread([bound] {
    const pid_t self = ::getpid();
    for (;;) {
      if (tolvane::platform::process::resident_bytes_of(self) > bound) ::_exit(kHostOverMemoryExitCode);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

std::string bounded(std::string text) {
  if (text.size() > kMaxErrorTextBytes) text.resize(kMaxErrorTextBytes);
  return text;
}

}  // namespace

int main() {
  // The image it was started from; and no host outlives the program that watches it.
  ::close(3);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 2;

  std::string bytes;
  if (!read_all(bytes)) return 3;
  auto request = decode_host_request(bytes);
  bytes = std::string();
  if (!request) return 4;
  watch_own_memory(host_memory_bound(request->limits));

  ScriptHostAnswer answer;
  if (request->mode == ScriptHostRequest::Mode::Check) {
    auto checked = check_script_syntax_in_process(std::move(request->script), request->limits);
    answer.ok = checked.has_value();
    if (!checked) answer.text = bounded(checked.error().message());
  } else {
    auto run = evaluate_script_in_process(request->script, std::move(request->config_json), request->profile_name,
                                          request->limits);
    answer.ok = run.completion.has_value();
    answer.text = answer.ok ? std::move(*run.completion) : bounded(run.completion.error().message());
    answer.logs = std::move(run.logs);
    answer.times = run.times;
  }
  return write_all(encode_host_answer(answer)) ? 0 : 5;
}
