// Level filters and the log-filter environment variable.
//
// A message has one of the levels error 1 … trace 5; a filter is off 0 … trace 5, and a message passes
// when its number is not greater than the filter's, so off passes nothing and trace everything. The
// environment variable TOLVANE_LOG may name one level to override the configured one, or carry
// target=level directives that refine the trace sink's filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/logging/log.h"

namespace tolvane::logging {

enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kLogFilterEnvVar = "TOLVANE_LOG";

// error 1, warn 2, info 3, debug 4, trace 5.
[[nodiscard]] constexpr int level_number(Level level) {
  switch (level) {
    case Level::Error: return 1;
    case Level::Warn: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Trace: return 5;
  }
  return 3;
}
[[nodiscard]] constexpr bool passes(Level level, LevelFilter filter) {
  return level_number(level) <= static_cast<int>(filter);
}

// "off", "error", "warn", "info", "debug", "trace".
[[nodiscard]] std::string_view level_filter_name(LevelFilter filter);
// One of the six names in any letter case; nothing else (no numbers, no blanks).
[[nodiscard]] std::optional<LevelFilter> parse_level_filter_name(std::string_view text);

// The value of the variable when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> read_log_filter_env();

// The level a bare level name in the variable's value selects: the trimmed value must be one of the
// six names; a directive list, a number or an empty value selects nothing.
[[nodiscard]] std::optional<LevelFilter> bare_level_of(std::optional<std::string_view> env_value);

}  // namespace tolvane::logging
