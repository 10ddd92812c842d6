// What passes between the program and its script host: one request on the host's standard input,
// one answer on its standard output.
//
// Both are flat records of fixed-width numbers and length-prefixed texts, so that a 10 MiB
// configuration crosses without escaping. The reader checks every length against what is left, and
// the caller bounds the whole before it reads, so a cut or garbled record is an error, never a
// read past the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "src/enhance/script-engine.h"

namespace tolvane::enhance {

// The host's exit code when its own watch found it over its memory bound.
inline constexpr int kHostOverMemoryExitCode = 86;

// What a host may keep of the memory a run left free, for a run that follows soon; and how long it
// keeps it when none follows.
inline constexpr std::size_t kScriptHostWarmBytes = 192ull << 20;
inline constexpr int kScriptHostIdleGiveBackMs = 1000;
// A host that holds more than this once it has given back what runs left free has grown (the
// engine's code paged in by the runs is about twice a fresh host's start): it is replaced.
inline constexpr std::size_t kScriptHostKeepBytes = 48ull << 20;

// The resident size at which a host is stopped: the run's bound above what the host held as the run
// began, that counted as at least the host's own start. A host kept for later runs holds a little
// more than a fresh one (the engine's code it has paged in), never less room for the run.
[[nodiscard]] inline std::size_t host_memory_bound(const EngineLimits& limits, std::size_t host_resident = 0) {
  return limits.memory_limit_bytes + std::max(host_resident, kScriptHostBaseBytes);
}

struct ScriptHostRequest {
  enum class Mode : unsigned char {
    Run = 1,    // a script run: the wrapper, main and its answer
    Check = 2,  // the syntax check: the text alone, unwrapped
  };
  Mode mode = Mode::Run;
  EngineLimits limits;
  std::string script;
  std::string profile_name;
  std::string config_json;
  std::size_t stop_at_bytes = 0;  // the host's own stop (`host_memory_bound`); 0: from `limits` alone
};

// The host's answer: a completion text or a failure text, the lines logged and the times.
struct ScriptHostAnswer {
  bool ok = false;
  std::string text;
  std::vector<ScriptLogLine> logs;
  EngineTimes times;
};

// The bulk of each record (the configuration, the answer's text) comes last, so that a decoder takes
// over the frame's memory for it and the host writes the answer's text from where the run left it.
[[nodiscard]] std::string encode_host_request(const ScriptHostRequest& request);
[[nodiscard]] Result<ScriptHostRequest> decode_host_request(std::string bytes);
// Everything of the answer before its text's bytes: the frame is this and then `answer.text`.
[[nodiscard]] std::string encode_host_answer_head(const ScriptHostAnswer& answer);
[[nodiscard]] Result<ScriptHostAnswer> decode_host_answer(std::string bytes);

}  // namespace tolvane::enhance
