/*
 * Converts the closed enumerations to and from their texts through tables indexed by enumerator
 * value. Readers take a JSON string from the cursor, search the tables and report an unlisted text
 * through the cursor; writers index the table directly, so they need a declared enumerator.
 */
#include "core-controller/records/controller-enums.h"

namespace tolvane::core_controller {

namespace {
// Each table follows the enumerator order in the header. The upper and lower tables must also stay
// aligned, since index 2 in either one means LogLevel::Warning.
constexpr std::string_view kLogUpper[] = {"DEBUG", "INFO", "WARNING", "ERROR", "SILENT"};
constexpr std::string_view kLogLower[] = {"debug", "info", "warning", "error", "silent"};
constexpr std::string_view kModes[] = {"rule", "global", "direct"};
constexpr std::string_view kFindUpper[] = {"Strict", "Always", "Off"};
constexpr std::string_view kFindLower[] = {"strict", "always", "off"};
constexpr std::string_view kChannels[] = {"release", "alpha", "auto"};
}  // namespace

std::string_view log_level_text(LogLevel level) { return kLogUpper[static_cast<int>(level)]; }
std::string_view log_level_query_text(LogLevel level) { return kLogLower[static_cast<int>(level)]; }

std::optional<LogLevel> log_level_from_text(std::string_view text) {
  // The bound repeats the table length and must change with it. A mixed-case text such as "Info"
  // matches neither table and gives nullopt.
  for (int i = 0; i < 5; ++i)
    if (text == kLogUpper[i] || text == kLogLower[i]) return static_cast<LogLevel>(i);
  return std::nullopt;
}

LogLevel read_log_level(json::Cursor& cursor) {
  std::string text;
  cursor.read_string(text, "a string");
  if (auto level = log_level_from_text(text)) return *level;
  // No return follows, so this call must not come back. The accepted texts are repeated here by
  // hand and have to match the tables.
  cursor.fail_unknown_variant(text, {"DEBUG", "INFO", "WARNING", "ERROR", "SILENT", "debug", "info",
                                     "warning", "error", "silent"});
}

std::string_view clash_mode_text(ClashMode mode) { return kModes[static_cast<int>(mode)]; }

std::optional<ClashMode> clash_mode_from_text(std::string_view text) {
  // Modes have a single spelling, so "Rule" is refused while "rule" gives index 0.
  for (int i = 0; i < 3; ++i)
    if (text == kModes[i]) return static_cast<ClashMode>(i);
  return std::nullopt;
}

ClashMode read_clash_mode(json::Cursor& cursor) {
  std::string text;
  cursor.read_string(text, "a string");
  if (auto mode = clash_mode_from_text(text)) return *mode;
  cursor.fail_unknown_variant(text, {"rule", "global", "direct"});
}

std::string_view find_process_mode_text(FindProcessMode mode) { return kFindUpper[static_cast<int>(mode)]; }

FindProcessMode read_find_process_mode(json::Cursor& cursor) {
  std::string text;
  cursor.read_string(text, "a string");
  // Either spelling gives the same value: "always" matches at index 1 and is later written as
  // "Always".
  for (int i = 0; i < 3; ++i)
    if (text == kFindUpper[i] || text == kFindLower[i]) return static_cast<FindProcessMode>(i);
  cursor.fail_unknown_variant(text, {"Strict", "Always", "Off", "strict", "always", "off"});
}

std::string_view core_update_channel_text(CoreUpdateChannel channel) {
  return kChannels[static_cast<int>(channel)];
}

}  // namespace tolvane::core_controller
