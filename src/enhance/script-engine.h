// The JavaScript side of user enhancement scripts: one run in a fresh JavaScriptCore context, in a
// process of its own.
//
// Runs go to a script host, a program of its own installed beside this one (`kScriptHostProgram`,
// found in the running program's folder), so nothing a script allocates is this program's memory.
// A host is kept ready and reused: each run gets a fresh context of the engine in it, so nothing a
// script leaves behind reaches the next run. The host is killed once its resident size passes the
// run's memory bound, however the script allocates, and a watchdog inside it ends runaway
// evaluations shortly after the caller's own deadline, so a worker of the blocking pool is always
// freed. A host releases a run's context once its answer is sent and keeps what the run left free
// for a run that follows soon, counting it as that run's own; idle, it gives it back, and one that
// has grown then starts afresh in place. A host that was stopped is ended and another started in its
// place. These functions block; callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::enhance {

// One line a script logged: the level ("log", "info", "error", "debug", "warn", "table", any text a
// script passes to the bridge itself, or "exception" for a failed run) and the text.
struct ScriptLogLine {
  std::string level;
  std::string text;
  friend bool operator==(const ScriptLogLine&, const ScriptLogLine&) = default;
};

// The text new script items start with; a script equal to it byte for byte is never run.
inline constexpr std::string_view kDefaultScriptText =
    "// Define main function (script entry)\n"
    "\n"
    "function main(config, profileName) {\n"
    "  return config;\n"
    "}\n";

inline constexpr std::size_t kMaxConfigJsonBytes = 10'485'760;
inline constexpr std::size_t kMaxResultBytes = 10'485'760;
inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::size_t kMaxLogBytes = 1'048'576;
inline constexpr std::size_t kMaxEscapedNameBytes = 1024;

// The memory a run may hold. An ordinary script over a 10 MiB configuration holds well under
// 100 MiB; an allocating loop reaches this within a second.
inline constexpr std::size_t kScriptMemoryLimitBytes = 512ull * 1024 * 1024;
// What the host itself holds before a script runs (the engine's start, about 23 MiB), allowed on top
// of the run's bound.
inline constexpr std::size_t kScriptHostBaseBytes = 32ull * 1024 * 1024;

// The host's file name, looked for in the folder of the running program.
inline constexpr std::string_view kScriptHostProgram = "tolvane-script-host";

struct EngineLimits {
  // Ends an evaluation that is still running this long after it started (in the processor time of
  // its thread). It stands in for a loop iteration limit, which the engine does not offer, and sits
  // just past the caller's 5 s deadline. A host that outlives it by far (a native call that never
  // yields) is killed.
  double time_limit_seconds = 5.5;
  // Ends a run that holds more than this. The host ends as soon as its resident size passes this
  // plus `kScriptHostBaseBytes`: it reads that size after every millisecond of its own processor
  // time, and the program reads it every millisecond from outside as a backstop, so one allocation
  // can overshoot by no more than it touches in that time. The watchdog between operations mostly
  // ends a loop of small allocations before that, and then the run's log lines are kept. Either way
  // the run fails with `script_memory_limit_text`.
  std::size_t memory_limit_bytes = kScriptMemoryLimitBytes;
};

// The failure of a run the memory limit ended.
[[nodiscard]] std::string script_memory_limit_text(std::size_t limit_bytes);
// Whether a run's or a check's failure is the memory stop (of any bound).
[[nodiscard]] bool is_script_memory_stop(const Error& error);
// Whether a run's or a check's failure is the script host's own (it could not start, or ended
// without an answer), not the script's: the next run starts another.
[[nodiscard]] bool is_script_host_failure(const Error& error);

// Starts a script host now if none is ready, so that the next run need not wait for one; a host
// that cannot start is left for that run to report.
void prepare_script_host();
// Ends the ready host (a run in progress keeps its own). The hosts end with the program anyway.
void stop_script_hosts();

// Where a script run's time went: the configuration handed in (its JSON text written, the context
// made, the text bound), the evaluation (JSON.parse, main, JSON.stringify) and the answer taken out
// (its text read back into the value model). The pipeline reports them beside
// its other stages, so that a slow profile switch shows which part was slow.
struct EngineTimes {
  std::chrono::nanoseconds in{}, run{}, out{};
};

// What one evaluation gave: the completion text (the JSON text of main's result, quotes and all,
// not yet read) or the failure text, and every line logged before the run ended.
struct EngineRun {
  Result<std::string> completion;
  std::vector<ScriptLogLine> logs;
  EngineTimes times;  // `out` here only the completion's text; the context is released after
  std::size_t peak_resident_bytes = 0;  // the host's peak resident size
};

// The console object scripts see: six methods that log one value as indented JSON.
[[nodiscard]] std::string script_console_text();
// The profile name escaped for a single-quoted literal.
[[nodiscard]] std::string escape_profile_name(std::string_view name);
// The text evaluated for one run: the script and the call of main inside one try block.
[[nodiscard]] std::string script_wrapper_text(std::string_view script, std::string_view escaped_name);

// Runs `script` against the configuration JSON text and answers main's result as completion text.
[[nodiscard]] EngineRun evaluate_script(std::string_view script, std::string_view config_json,
                                        std::string_view profile_name, const EngineLimits& limits = {});
// The same for a configuration text the run takes over: it reaches the engine without a copy and is
// freed as soon as the engine holds its own (megabytes less while the script runs).
[[nodiscard]] EngineRun evaluate_script_taking(std::string_view script, std::string config_json,
                                               std::string_view profile_name, const EngineLimits& limits = {});

// Evaluates the script text once, unwrapped, with a do-nothing console; answers the engine's error
// text when the evaluation fails.
[[nodiscard]] Status check_script_syntax(std::string script, const EngineLimits& limits = {});

// The console text the syntax check evaluates first.
inline constexpr std::string_view kSyntaxCheckConsoleText =
    "var console = Object.freeze({log(...data){},info(...data){},error(...data){},debug(...data){}});";

}  // namespace tolvane::enhance
