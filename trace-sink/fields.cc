/*
 * Turns event fields and log records into text. The collector folds fields, in the order visited,
 * into one message plus location values, using debug_text for whatever it prints as a pair. The
 * layouts append to the caller's buffer without clearing it. The two file layouts take their time
 * from a cache shared by all threads under a mutex, while the console layout works out its own
 * time on each call.
 */
#include "trace-sink/fields.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "libs/base/panic.h"

namespace tolvane::trace_sink {
namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b == '\r') {
      out += "\\r";
      ++i;
    } else if (b == '\t') {
      out += "\\t";
      ++i;
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", b);
      ++i;
    } else {
      out += static_cast<char>(b);
      ++i;
    }
  }
  out += '"';
}

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};
LocalParts local_parts(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(now.time_since_epoch()).count();
  auto secs = ms_total / 1000;
  int ms = static_cast<int>(ms_total % 1000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // 0 s and -1 ms become -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  LocalParts p;
  localtime_r(&t, &p.tm);
  p.millis = ms;
  return p;
}

}  // namespace

std::string debug_text(const FieldValue& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            out += fmt::format("{:02x}", v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, DisplayValue>) {
          // Display text goes out raw, without quotes or escapes, so a line break in it reaches
          // the log line.
          out += v.text;
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
  return out;
}

// The message field assigns instead of appending, so pairs visited before it are dropped: x=1,
// message "hi", y=2 gives "hi y=2". A location field of an unexpected type falls through and is
// printed as an ordinary pair.
void EventFieldCollector::visit(const Field& field) {
  const auto& v = field.value;
  if (field.name == "message") {
    if (auto* s = std::get_if<std::string>(&v)) {
      message_ = *s;
    } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
      message_ = fmt::format("{}", *u);
    } else {
      message_ = debug_text(v);
    }
    return;
  }
  if (field.name == "log.target") {
    if (auto* s = std::get_if<std::string>(&v)) {
      target_ = *s;
      return;
    }
  } else if (field.name == "log.module_path" || field.name == "log.file") {
    if (auto* s = std::get_if<std::string>(&v)) {
      // With take_location_ off the value is neither stored nor printed; returning here keeps it
      // out of the message.
      if (take_location_) (field.name == "log.file" ? file_ : module_path_) = *s;
      return;
    }
  } else if (field.name == "log.line") {
    if (auto* u = std::get_if<std::uint64_t>(&v)) {
      if (take_location_) {
        // A number that does not fit 32 bits clears the line instead of being cut down to a wrong
        // one; 4294967296 is the first such value.
        if (*u < (std::uint64_t{1} << 32)) {
          line_ = static_cast<std::uint32_t>(*u);
        } else {
          line_.reset();
        }
      }
      return;
    }
  }
  std::string pair = field.name + "=" + debug_text(v);
  // The first pair becomes the message itself, so there is no leading space: a=1 and b=true give
  // "a=1 b=true".
  if (!message_) {
    message_ = std::move(pair);
  } else {
    *message_ += ' ';
    *message_ += pair;
  }
}

std::string_view console_level_column(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO ";
}

std::string_view file_level_column(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void console_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record,
                         std::string_view thread_name) {
  auto p = local_parts(now);
  // Doubled braces print single ones, giving T{main}. A missing module path shows as <unnamed> and
  // a missing line as 0.
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:03} {} {}:{} T{{{}}} {}", p.tm.tm_hour,
                 p.tm.tm_min, p.tm.tm_sec, p.millis, console_level_column(record.level),
                 record.module_path ? *record.module_path : std::string("<unnamed>"), record.line.value_or(0),
                 thread_name, record.message);
}

std::string console_thread_name() {
  auto name = current_thread_name();
  if (name == "<unnamed>") return "unnamed";
  return std::string(name);
}

void cached_time_prefix(std::string& out, std::chrono::system_clock::time_point now) {
  // Never destroyed: the log writer threads run on past `main` and format lines while the process
  // exits, after the static destructors have run.
  struct Cache {
    std::mutex mu;
    std::string text;
    // Matches no computed key: times from 1970 on give zero or more, and earlier ones give -2.
    std::int64_t ms = -1;
  };
  static auto* cache = new Cache;
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  // A clock before 1970 maps to one fixed out-of-range value.
  std::int64_t ms = since.count() < 0 ? std::int64_t{-2} : duration_cast<milliseconds>(since).count();
  // Held until the text has been appended, since another thread may replace the cached string for
  // its own millisecond.
  std::lock_guard lock(cache->mu);
  if (ms != cache->ms || cache->text.empty()) {
    auto p = local_parts(now);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as 2025-03.
    cache->text = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                              p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
    cache->ms = ms;
  }
  out += cache->text;
}

void level_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record) {
  cached_time_prefix(out, now);
  out += file_level_column(record.level);
  out += ' ';
  out += record.message;
}

void message_line_format(std::string& out, std::chrono::system_clock::time_point now, const LogRecord& record) {
  cached_time_prefix(out, now);
  out += record.message;
}

}  // namespace tolvane::trace_sink
