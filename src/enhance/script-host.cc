// The program's side of a script run: the script hosts kept ready, the request to one, the watch on
// it, and its answer read back (script-engine.h).
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/process/contained-run.h"
#include "src/enhance/script-engine.h"
#include "src/enhance/script-host-wire.h"

namespace tolvane::enhance {
namespace {

namespace process = platform::process;

constexpr std::string_view kHostFailurePrefix = "script host ";
// The largest answer: the result, the log lines with their lengths, an error text and the rest.
constexpr std::size_t kMaxAnswerBytes = kMaxResultBytes + kMaxLogBytes + kMaxLogLines * 16 + 1024 * 1024;
// A host still running this long after its own watchdog should have ended it is stuck in a native
// call that never yields, and is killed.
constexpr double kHostTimeGraceSeconds = 5.0;

// The host's file, beside the running program's own (never looked up on PATH).
std::string host_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::path() : self.parent_path()) / kScriptHostProgram).string();
}

// One host kept ready between runs, and a start on demand for a run that finds none (the first, or
// one beside another). The host releases a run's context after its answer and keeps a little of the
// memory the run left free for a run that follows soon; it gives that back when none comes, and one
// that grew past a kept host's size then starts afresh in place. A host that was stopped is ended
// and a fresh one started in its place at once, before the next run needs it; one that holds more
// than a kept host may (`kScriptHostKeepBytes` and `kScriptHostWarmBytes`) is replaced when taken.
class HostPool {
 public:
  static HostPool& instance() {
    static auto* pool = new HostPool;  // never destroyed: the hosts end with the program
    return *pool;
  }

  Result<std::unique_ptr<process::ContainedProcess>> take() {
    {
      std::unique_lock lock(mu_);
      // A host being started for the next run is that run's (a start takes milliseconds: the host's
      // own start-up goes on after it).
      started_.wait(lock, [this] { return !starting_; });
      // A ready host that ended meanwhile (killed from outside) is replaced, not used.
      if (ready_ && ready_->running() && ready_->resident_bytes() <= kScriptHostKeepBytes + kScriptHostWarmBytes)
        return std::move(ready_);
      ready_.reset();
    }
    return start();
  }

  void give_back(std::unique_ptr<process::ContainedProcess> host) {
    const bool keep = host->running();
    {
      std::lock_guard lock(mu_);
      if (keep && !ready_) {
        ready_ = std::move(host);
        return;
      }
      if (ready_) return;  // the host goes; another is ready
    }
    host.reset();
    prepare();
  }

  void prepare() {
    {
      std::lock_guard lock(mu_);
      if (ready_ || starting_) return;
      starting_ = true;
    }
    auto fresh = start();  // a failure is the next run's to try again and report
    {
      std::lock_guard lock(mu_);
      if (fresh && !ready_) ready_ = std::move(*fresh);
      starting_ = false;
    }
    started_.notify_all();
  }

  void stop() {
    std::unique_ptr<process::ContainedProcess> gone;
    std::lock_guard lock(mu_);
    gone = std::move(ready_);
  }

 private:
  static Result<std::unique_ptr<process::ContainedProcess>> start() {
    const std::string path = host_path();
    auto started = process::ContainedProcess::start(path);
    if (!started) return fail(fmt::format("{}failed to start: {}: {}", kHostFailurePrefix, path, started.error().message()));
    return started;
  }

  std::mutex mu_;
  std::condition_variable started_;
  bool starting_ = false;
  std::unique_ptr<process::ContainedProcess> ready_;
};

struct HostRun {
  Result<ScriptHostAnswer> answer;
  std::size_t peak_resident_bytes = 0;
};

HostRun run_in_host(ScriptHostRequest request) {
  auto& pool = HostPool::instance();
  auto host = pool.take();
  if (!host) return {std::unexpected(std::move(host).error())};
  const EngineLimits limits = request.limits;
  process::ContainedBounds bounds;
  bounds.max_output_bytes = kMaxAnswerBytes;
  bounds.memory_limit_bytes = host_memory_bound(limits, (*host)->resident_bytes());
  request.stop_at_bytes = bounds.memory_limit_bytes;
  bounds.time_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(limits.time_limit_seconds + kHostTimeGraceSeconds));
  auto ran = (*host)->exchange(encode_host_request(request), bounds);
  request = ScriptHostRequest();
  pool.give_back(std::move(*host));
  if (!ran) return {fail(fmt::format("{}failed: {}", kHostFailurePrefix, ran.error().message()))};
  HostRun out{fail(""), ran->peak_resident_bytes};
  using End = process::ContainedOutcome::End;
  switch (ran->end) {
    case End::OverMemory: out.answer = fail(script_memory_limit_text(limits.memory_limit_bytes)); break;
    case End::OverOutput: out.answer = fail("Script result exceeds maximum allowed size"); break;
    // As the watchdog's own end: the evaluation ended without a completion.
    case End::OverTime: out.answer = fail("main function should return object"); break;
    case End::Exited:
      if (ran->status.code == kHostOverMemoryExitCode) {
        out.answer = fail(script_memory_limit_text(limits.memory_limit_bytes));
      } else {
        out.answer = fail(ran->status.signal
                              ? fmt::format("{}ended by signal {}", kHostFailurePrefix, *ran->status.signal)
                              : fmt::format("{}failed with exit code {}", kHostFailurePrefix,
                                            ran->status.code.value_or(-1)));
      }
      break;
    case End::Answered: {
      auto answer = decode_host_answer(std::move(ran->output));
      out.answer = answer ? std::move(answer)
                          : fail(fmt::format("{}failed: {}", kHostFailurePrefix, answer.error().message()));
      break;
    }
  }
  return out;
}

}  // namespace

bool is_script_host_failure(const Error& error) { return error.message().starts_with(kHostFailurePrefix); }

void prepare_script_host() { HostPool::instance().prepare(); }

void stop_script_hosts() { HostPool::instance().stop(); }

EngineRun evaluate_script(std::string_view script, std::string_view config_json, std::string_view profile_name,
                          const EngineLimits& limits) {
  return evaluate_script_taking(script, std::string(config_json), profile_name, limits);
}

EngineRun evaluate_script_taking(std::string_view script, std::string config_json, std::string_view profile_name,
                                 const EngineLimits& limits) {
  const auto started = clock().steady_now();
  ScriptHostRequest request{ScriptHostRequest::Mode::Run, limits, std::string(script), std::string(profile_name),
                            std::move(config_json)};
  auto host = run_in_host(std::move(request));
  const auto spent = clock().steady_now() - started;
  if (!host.answer) return EngineRun{std::unexpected(std::move(host.answer).error()), {}, {spent, {}, {}},
                                     host.peak_resident_bytes};
  auto& a = *host.answer;
  // The host's start and the request's way there count as handing the configuration in.
  EngineTimes times = a.times;
  const auto in_host = times.in + times.run + times.out;
  if (spent > in_host) times.in += spent - in_host;
  EngineRun run{a.ok ? Result<std::string>(std::move(a.text)) : fail(std::move(a.text)), std::move(a.logs), times,
                host.peak_resident_bytes};
  return run;
}

Status check_script_syntax(std::string script, const EngineLimits& limits) {
  ScriptHostRequest request{ScriptHostRequest::Mode::Check, limits, std::move(script), {}, {}};
  auto host = run_in_host(std::move(request));
  if (!host.answer) return std::unexpected(std::move(host.answer).error());
  if (!host.answer->ok) return fail(std::move(host.answer->text));
  return {};
}

}  // namespace tolvane::enhance
