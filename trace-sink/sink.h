// The trace sink: the one process-wide pipeline every diagnostic event passes through.
//
// Events (a level, a target, named fields) come from `emit` and from the logging facade, which the
// sink bridges. One level filter decides which pass; a passing event is rendered as a console line
// and queued for the console's own thread, and queued, without waiting, for the writer thread that
// alone writes the application log file. Neither queue makes the raising thread wait: the file's
// (1024 lines) drops lines rather than wait for the disk, the console's (256 KiB) drops and counts
// lines while standard output is closed or not read, and the log file then says so once. Control
// messages (flush, reset) travel the file's queue, so a confirmed flush covers every line queued
// before it; each waits at most its limit, about 2 s unless the caller gives another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "trace-sink/fields.h"
#include "trace-sink/filter.h"
#include "trace-sink/rotating-file-writer.h"

namespace tolvane::trace_sink {

inline constexpr std::size_t kWriterQueueCapacity = 1024;
// How long a flush or a reset waits for the writer unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kControlDeadline{2000};

struct Event {
  Level level = Level::Info;
  std::string target;       // the module path of the code that raised it
  std::string module_path;  // usually the target
  std::uint32_t line = 0;
  std::vector<Field> fields;
};

class WriterQueue;
class SharedFilter;

struct TraceSinkHandle {
  std::shared_ptr<WriterQueue> sender;
  std::weak_ptr<SharedFilter> filter;
  std::shared_ptr<const std::vector<FilterDirective>> directives;
};

// Starts the sink with the application log's file and the default level; reads TOLVANE_LOG. One sink
// is installed at a time: a second while one is installed is refused.
[[nodiscard]] Result<TraceSinkHandle> init_trace_sink(const RotatingLogFile& log_file, LevelFilter default_level);
// Ends the installed sink the handle belongs to: events and facade records are dropped again, and the
// writer writes what was queued, then its thread ends. The program's sink lasts the process; this is
// for an owner of a shorter life (a test), after which another sink may be installed.
[[nodiscard]] Status uninstall_trace_sink(const TraceSinkHandle& handle);
[[nodiscard]] Status reload_trace_filter(const TraceSinkHandle& handle, LevelFilter level);
[[nodiscard]] bool flush_trace_writer(const TraceSinkHandle& handle,
                                      std::chrono::milliseconds limit = kControlDeadline);
[[nodiscard]] Status reset_trace_writer(const TraceSinkHandle& handle, const RotatingLogFile& log_file,
                                        std::chrono::milliseconds limit = kControlDeadline);

// Waits until the console lines queued so far are written: at most `limit`, and not at all once
// standard output has taken nothing for a while (a reader that never reads). False when lines are
// still waiting. The logging facade's flush and the end of the process call it.
bool flush_console(std::chrono::milliseconds limit);

// True when an event of this level and target would pass the installed filter.
[[nodiscard]] bool event_enabled(Level level, std::string_view target);
void dispatch(const Event& event);

// Raises an event whose target and module path come from the calling file.
void emit(Level level, std::vector<Field> fields, std::source_location where = std::source_location::current());

// A field of a span: declared when the span is made, its value given then or recorded later.
struct SpanField {
  std::string name;
  std::optional<FieldValue> value;  // none: declared, still empty
};

// A named span. Spans are recorded (identity, parent, name, fields) but never printed; entering one
// makes it the current span of that thread until left, and `in_span` (span-scope.h) makes it current
// for every resumption of an awaited operation. A span belongs to one task: `record` is not
// synchronised.
class Span {
 public:
  explicit Span(std::string name, Level level = Level::Info);
  Span(std::string name, std::vector<SpanField> fields, Level level = Level::Info);
  // Closing a span hands it to the observer of the latest live `SpanObserverScope`, if any.
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] std::uint64_t parent() const { return parent_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<SpanField>& fields() const { return fields_; }

  // Sets a declared field; a name the span did not declare is ignored, so that what a span can
  // carry is visible where it is made.
  void record(std::string_view field, FieldValue value);

  class Entered {
   public:
    explicit Entered(const Span& span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    std::uint64_t previous_;
  };
  [[nodiscard]] Entered enter() const { return Entered(*this); }

 private:
  std::uint64_t id_;
  std::uint64_t parent_;
  std::string name_;
  std::vector<SpanField> fields_;
};
// The id of the span the calling thread is in, or else the one its running task awaits in (0: none).
[[nodiscard]] std::uint64_t current_span_id();

// Sees every span as it closes, on the thread that closes it (diagnostics and tests).
using SpanObserver = std::function<void(const Span&)>;

// Hands every span that closes while it lives to `observer`; none by default. Scopes nest: the
// latest sees the spans, and once it ends the one before it sees them again. The end waits for
// calls still running on other threads, so what the observer captured (a test's locals) outlives
// every call, also when a failed assertion leaves the test early. Not to be ended from within its
// own observer.
class SpanObserverScope {
 public:
  explicit SpanObserverScope(SpanObserver observer);
  ~SpanObserverScope();
  SpanObserverScope(const SpanObserverScope&) = delete;
  SpanObserverScope& operator=(const SpanObserverScope&) = delete;

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace tolvane::trace_sink
