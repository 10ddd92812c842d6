/*
 * Keeps the process's one logging state and drives the two logs that hang on it: the trace sink,
 * reached through a stored handle, and the core log's writer, owned here. Settings are stored
 * first and log file descriptions are then built from the stored values, so start-up and later
 * changes take the same path. cells_mu covers the handle and the folders; core_writer_mu is held
 * shared to write or flush and exclusively to create, change or drop the writer. The two limits
 * are atomics, read without a lock.
 */
#include "trace-sink/log-pipeline.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "trace-sink/sink.h"

namespace tolvane::trace_sink {
namespace {

using logging::bare_level_of;
using logging::Level;
using logging::LevelFilter;
using logging::read_log_filter_env;

struct LoggingPipeline {
  std::mutex cells_mu;  // the once-only cells below
  std::optional<trace_sink::TraceSinkHandle> trace;
  std::optional<std::filesystem::path> app_log_dir;
  std::optional<std::filesystem::path> core_log_dir;
  std::shared_mutex core_writer_mu;
  std::unique_ptr<trace_sink::RotatingFileWriter> core_writer;
  std::atomic<std::uint64_t> size_limit_kib{128};
  std::atomic<std::uint64_t> keep_count{8};

  // A copy of one of the once-only cells, taken under their lock.
  template <class T>
  T copy_of(const T& cell) {
    // The result is copied before the guard unlocks, so callers can wait on a flush or a reset
    // with cells_mu free.
    std::lock_guard lock(cells_mu);
    return cell;
  }
  std::optional<trace_sink::TraceSinkHandle> trace_handle() { return copy_of(trace); }
};

// Lives until the process ends: its writers' threads run to the end.
LoggingPipeline& pipeline() {
  static auto* p = new LoggingPipeline;
  return *p;
}

constexpr std::string_view kNoPipeline = "failed to get tracing pipeline, make sure it init";

RotatingLogFile log_file_for(const std::optional<std::filesystem::path>& dir, std::string base,
                          trace_sink::LineLayout layout) {
  auto& p = pipeline();
  RotatingLogFile s;
  s.directory = dir.value_or(std::filesystem::path());
  s.base_name = std::move(base);
  s.size_limit_kib = p.size_limit_kib.load();
  s.keep_count = p.keep_count.load();
  s.layout = layout;
  // The writer itself filters nothing out: application lines have passed the trace sink's filter
  // before they reach it, and the core's lines are all kept.
  s.level = LevelFilter::Trace;
  return s;
}

void flush_all(bool from_panic) {
  auto& p = pipeline();
  if (auto handle = p.trace_handle()) {
    (void)trace_sink::flush_trace_writer(*handle);
    (void)trace_sink::flush_console(std::chrono::seconds(1));
  }
  // Deferred, so that the two cases below can choose between trying the lock and waiting for it.
  std::shared_lock lock(p.core_writer_mu, std::defer_lock);
  if (from_panic) {
    // The panicking thread may hold the lock exclusively; the core log's own flusher covers it then.
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  if (p.core_writer) discard(p.core_writer->flush(), "a log that cannot be written has no other place to report to");
}

}  // namespace

Status init_logging(const LogSettings& settings) {
  auto env = read_log_filter_env();
  std::optional<std::string_view> env_view;
  if (env) env_view = *env;
  // A level that bare_level_of finds in the environment wins over the one in the settings.
  LevelFilter level = bare_level_of(env_view).value_or(settings.level);
  // Must come before build_app_log_file, which reads the folder and limits back from the pipeline
  // and not from `settings`.
  store_log_settings(settings);
  auto log_file = build_app_log_file();
  auto handle = trace_sink::init_trace_sink(log_file, level);
  if (!handle) return std::unexpected(handle.error());
  auto& p = pipeline();
  std::lock_guard lock(p.cells_mu);
  if (!p.trace) p.trace = std::move(*handle);
  return {};
}

Status end_logging() {
  auto& p = pipeline();
  std::optional<trace_sink::TraceSinkHandle> trace;
  {
    std::lock_guard lock(p.cells_mu);
    // Emptying the cell under the lock lets just one caller get the handle; a second call finds
    // none and succeeds without uninstalling again.
    trace = std::exchange(p.trace, std::nullopt);
    p.app_log_dir.reset();
    p.core_log_dir.reset();
  }
  {
    // Waits for writes and flushes in progress, which hold the lock shared, before the writer goes
    // away.
    std::unique_lock lock(p.core_writer_mu);
    p.core_writer.reset();  // its destructor writes out what it buffered
  }
  // Joins the trace writer's thread, so it runs with neither pipeline lock held.
  if (trace) return trace_sink::uninstall_trace_sink(*trace);
  return {};
}

void store_log_settings(const LogSettings& settings) {
  auto& p = pipeline();
  {
    std::lock_guard lock(p.cells_mu);
    // The first call fixes the folder, even when that is an empty path; end_logging clears the
    // cell for a new choice.
    if (!p.app_log_dir) p.app_log_dir = settings.app_log_dir;
    if (!p.core_log_dir) p.core_log_dir = settings.core_log_dir;
  }
  p.size_limit_kib.store(settings.size_limit_kib);
  p.keep_count.store(settings.keep_count);
}

RotatingLogFile build_app_log_file() {
  auto& p = pipeline();
  return log_file_for(p.copy_of(p.app_log_dir), "", trace_sink::LineLayout::Level);
}

RotatingLogFile build_sidecar_log_file() {
  auto& p = pipeline();
  return log_file_for(p.copy_of(p.core_log_dir), "sidecar", trace_sink::LineLayout::Message);
}

Status reset_log_writer(const RotatingLogFile& log_file) {
  auto& p = pipeline();
  std::unique_lock lock(p.core_writer_mu);
  if (!p.core_writer) {
    auto writer = trace_sink::RotatingFileWriter::create(log_file);
    if (!writer) return std::unexpected(writer.error());
    p.core_writer = std::move(*writer);
    return {};
  }
  // Pending lines go out under the old settings, also when reconfigure then fails or stays with
  // the same file.
  discard(p.core_writer->flush(), "a log that cannot be written has no other place to report to");
  return p.core_writer->reconfigure(log_file);
}

Status reconfigure_logging(std::uint64_t size_limit_kib, std::uint64_t keep_count) {
  auto& p = pipeline();
  // Stored before the builders run, since they read these values. Without a trace handle the call
  // fails, yet the new limits stay for the next description built.
  p.size_limit_kib.store(size_limit_kib);
  p.keep_count.store(keep_count);
  auto handle = p.trace_handle();
  if (!handle) return fail(std::string(kNoPipeline));
  if (auto st = trace_sink::reset_trace_writer(*handle, build_app_log_file()); !st)
    return fail("failed to reset log writer: " + st.error().full());
  // Reached only when the application log took the change; it also creates the core log's writer
  // if there is none yet.
  return reset_log_writer(build_sidecar_log_file());
}

Status reload_log_filter(LevelFilter level) {
  auto handle = pipeline().trace_handle();
  if (!handle) return fail(std::string(kNoPipeline));
  return trace_sink::reload_trace_filter(*handle, level);
}

void write_sidecar_log(Level level, std::string_view text) {
  auto& p = pipeline();
  // Shared is enough: it keeps the writer alive, and the writer orders concurrent lines with its
  // own mutex.
  std::shared_lock lock(p.core_writer_mu);
  if (!p.core_writer) return;
  p.core_writer->write(level, "sidecar", text);
}

void flush_logging() { flush_all(false); }

void log_panic_and_flush(const PanicInfo& info) {
  // A report without a file (none should come) reads "<unknown>:0" as a foreign exception's does.
  std::string location =
      (info.file.empty() ? std::string("<unknown>") : std::string(info.file)) + ":" + std::to_string(info.line);
  LOG_ERROR(LogType::System, "Panic occurred at {}: {}", location,
            info.has_text ? std::string(info.message) : std::string("Unknown panic payload"));
  // Comes after LOG_ERROR so that the report is among the lines written out.
  flush_all(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void install_log_panic_hook() {
  set_panic_hook(log_panic_and_flush);
  install_panic_terminate_handler();
}

std::uint64_t stored_size_limit_kib() { return pipeline().size_limit_kib.load(); }
std::uint64_t stored_keep_count() { return pipeline().keep_count.load(); }

}  // namespace tolvane::trace_sink
