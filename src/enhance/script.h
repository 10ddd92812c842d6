// The user script runner: runs one enhancement script against the configuration mapping the
// pipeline is building, and never fails towards its caller.
//
// Every failure becomes an "exception" log line and the configuration comes back as it went in, so
// the pipeline simply carries on. The engine run sits on the blocking pool; the wait for it is
// bounded to 5 seconds on the process clock and an overdue run is abandoned, not awaited.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/task-type.h"
#include "libs/yaml/value.h"
#include "src/enhance/script-engine.h"

namespace tolvane::enhance {

inline constexpr std::chrono::seconds kScriptTimeout{5};

// What one engine run gives: the new mapping or the failure text, and the lines it logged.
struct ScriptRunOutcome {
  Result<yaml::Mapping> result;
  std::vector<ScriptLogLine> logs;
  EngineTimes times;  // `out` up to the mapping read back from the answer, the context released
};

// The runner's answer: the mapping to continue with, the top-level keys the script changed (lower
// case, in mapping order) and the lines it logged.
struct ScriptAnswer {
  yaml::Mapping config;
  std::vector<std::string> changed_keys;
  std::vector<ScriptLogLine> logs;
  EngineTimes times;  // zero for the default script, which is never run
};

// Top-level text keys in ASCII lower case; of keys that differ only in case the last value wins at
// the first one's place; entries whose key is not text are dropped; nested mappings stay as they are.
[[nodiscard]] yaml::Mapping lowercase_mapping_keys(const yaml::Mapping& m);
[[nodiscard]] yaml::Mapping lowercase_mapping_keys(yaml::Mapping&& m);

// The result's text keys whose value is new or differs from the input's, in lower case.
[[nodiscard]] std::vector<std::string> changed_script_keys(const yaml::Mapping& result,
                                                           const yaml::Mapping& input);

// Reads a run's completion text: trimmed, one pair of matching outer quotes dropped, then exactly
// one JSON object whose members keep their text order.
[[nodiscard]] Result<yaml::Mapping> parse_script_result(std::string_view text);

// One engine run, blocking.
[[nodiscard]] ScriptRunOutcome run_script(std::string_view script, std::string_view config_json,
                                          std::string_view profile_name, const EngineLimits& limits = {});

// The runner, awaited from the pipeline's task.
[[nodiscard]] runtime::Task<ScriptAnswer> run_script_with_timeout(yaml::Mapping config, std::string script,
                                                                  std::string profile_name,
                                                                  EngineLimits limits = {});

}  // namespace tolvane::enhance
