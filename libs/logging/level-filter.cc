/*
 * Converts filter levels to names and back, and finds a level in the log-filter variable's value.
 * Reading the variable and interpreting it are separate steps, so bare_level_of works on any text
 * without touching the environment.
 */
#include "libs/logging/level-filter.h"

#include <cstdlib>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/base/utf8.h"

namespace tolvane::logging {

std::string_view level_filter_name(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

std::optional<LevelFilter> parse_level_filter_name(std::string_view text) {
  static constexpr LevelFilter all[] = {LevelFilter::Off,  LevelFilter::Error, LevelFilter::Warn,
                                        LevelFilter::Info, LevelFilter::Debug, LevelFilter::Trace};
  for (auto f : all) {
    // Compares against level_filter_name, so both directions share one set of names.
    if (ascii_iequals(level_filter_name(f), text)) return f;
  }
  return std::nullopt;
}

std::optional<std::string> read_log_filter_env() {
  const char* raw = std::getenv(std::string(kLogFilterEnvVar).c_str());
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<LevelFilter> bare_level_of(std::optional<std::string_view> env_value) {
  if (!env_value) return std::nullopt;
  auto trimmed = trim_unicode_space(*env_value);
  // A comma or equals sign marks directives: " Warn " selects Warn, while "app=debug" selects
  // nothing.
  if (trimmed.empty() || trimmed.find(',') != std::string_view::npos || trimmed.find('=') != std::string_view::npos)
    return std::nullopt;
  return parse_level_filter_name(trimmed);
}

}  // namespace tolvane::logging
