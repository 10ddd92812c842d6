// The program's side of a script run: the request to a fresh script host, the watch on it, and its
// answer read back (script-engine.h).
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/process/contained-run.h"
#include "src/enhance/script-engine.h"
#include "src/enhance/script-host-wire.h"

// The host program's bytes, linked into this library (script-host-image.cc, made by the build).
extern "C" const unsigned char tolvane_script_host_image[];
extern "C" const unsigned char tolvane_script_host_image_end[];

namespace tolvane::enhance {
namespace {

namespace process = platform::process;

// The largest answer: the result, the log lines with their lengths, an error text and the rest.
constexpr std::size_t kMaxAnswerBytes = kMaxResultBytes + kMaxLogBytes + kMaxLogLines * 16 + 1024 * 1024;
// A host still running this long after its own watchdog should have ended it is stuck in a native
// call that never yields, and is killed.
constexpr double kHostTimeGraceSeconds = 5.0;

// The host's image, put into a memory file once for the life of the process.
const Result<process::ExecutableImage>& host_image() {
  static const Result<process::ExecutableImage> image = process::ExecutableImage::from_bytes(
      std::span<const unsigned char>(tolvane_script_host_image,
                                     static_cast<std::size_t>(tolvane_script_host_image_end - tolvane_script_host_image)),
      "tolvane-script-host");
  return image;
}

struct HostRun {
  Result<ScriptHostAnswer> answer;
  std::size_t peak_resident_bytes = 0;
};

HostRun run_in_host(ScriptHostRequest request) {
  const auto& image = host_image();
  if (!image) return {fail("failed to start the script host: " + image.error().message())};
  const EngineLimits limits = request.limits;
  process::ContainedCommand command;
  command.image = &*image;
  command.input = encode_host_request(request);
  request = ScriptHostRequest();  // the encoded copy is the one that goes
  command.max_output_bytes = kMaxAnswerBytes;
  command.memory_limit_bytes = host_memory_bound(limits);
  command.time_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(limits.time_limit_seconds + kHostTimeGraceSeconds));
  auto ran = process::run_contained(std::move(command));
  if (!ran) return {fail("failed to start the script host: " + ran.error().message())};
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
      } else if (!ran->status.success()) {
        out.answer = fail(ran->status.signal ? fmt::format("script host ended by signal {}", *ran->status.signal)
                                             : fmt::format("script host failed with exit code {}",
                                                           ran->status.code.value_or(-1)));
      } else {
        out.answer = decode_host_answer(ran->output);
      }
      break;
  }
  return out;
}

}  // namespace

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
