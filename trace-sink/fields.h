// How one event becomes one line of text.
//
// An event is a level, a target and named fields; `EventFieldCollector` turns its fields into the
// event text (the "message" field, then name=value pairs) and picks up the location fields of records
// bridged from the logging facade. The three layouts render a `LogRecord`: the console line on standard
// output, the application log's level line and the core log's message line. The file layouts share one
// process-wide time prefix, rendered at most once per millisecond.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/logging/log.h"

namespace tolvane::trace_sink {

using logging::Level;

// A value written for display (an error, or anything recorded with its display text).
struct DisplayValue {
  std::string text;
};
using Bytes = std::vector<std::uint8_t>;
using FieldValue = std::variant<std::string, std::uint64_t, std::int64_t, bool, double, Bytes, DisplayValue>;

struct Field {
  std::string name;
  FieldValue value;
};

// The debug rendering of a value: texts quoted and escaped, numbers in decimal, bytes as [0a ff].
[[nodiscard]] std::string debug_text(const FieldValue& value);

class EventFieldCollector {
 public:
  explicit EventFieldCollector(bool take_location) : take_location_(take_location) {}
  void visit(const Field& field);
  void visit_all(const std::vector<Field>& fields) {
    for (auto& f : fields) visit(f);
  }
  // The event text: the message text, or empty when there is none.
  [[nodiscard]] std::string text() const { return message_.value_or(""); }
  [[nodiscard]] const std::optional<std::string>& module_path() const { return module_path_; }
  [[nodiscard]] const std::optional<std::string>& file() const { return file_; }
  [[nodiscard]] std::optional<std::uint32_t> line() const { return line_; }
  [[nodiscard]] const std::optional<std::string>& target() const { return target_; }

 private:
  bool take_location_;
  std::optional<std::string> message_;
  std::optional<std::string> module_path_;
  std::optional<std::string> file_;
  std::optional<std::uint32_t> line_;
  std::optional<std::string> target_;
};

// What a layout reads.
struct LogRecord {
  Level level = Level::Info;
  std::string target;
  std::optional<std::string> module_path;
  std::optional<std::string> file;  // carried, never printed
  std::optional<std::uint32_t> line;
  std::string message;
};

// Console column: always five characters ("INFO ", "WARN "); file column: the bare name.
[[nodiscard]] std::string_view console_level_column(Level level);
[[nodiscard]] std::string_view file_level_column(Level level);

// The layouts append the line, without its ending, to `out`. `now` is the time the line shows.
// Console: "14:05:09.026 INFO  core::manager:42 T{main} hello". `thread_name` is the raising thread's.
void console_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record,
                         std::string_view thread_name);
// "[2025-03-02 14:05:09.026] INFO hello"
void level_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record);
// "[2025-03-02 14:05:09.026] hello"
void message_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record);

// The calling thread's name as console lines show it: its given name, "main", or "unnamed".
[[nodiscard]] std::string console_thread_name();

// "[YYYY-MM-DD HH:MM:SS.mmm] " in local time, cached for the millisecond it was rendered in.
void cached_time_prefix(std::string& out, std::chrono::system_clock::time_point now);

}  // namespace tolvane::trace_sink
