// The process-wide logging pipeline: the trace sink with the application log, the core's own log
// ("sidecar"), run-time changes of levels and file limits, and the panic hook.
//
// Start-up calls `init_logging`, then `reset_log_writer(build_sidecar_log_file())`, then installs
// `log_panic_and_flush` as the panic hook. Directories are fixed by the first `store_log_settings`;
// size limit and keep count can change later through `reconfigure_logging`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/logging/level-filter.h"
#include "libs/logging/log.h"
#include "libs/base/panic.h"
#include "trace-sink/rotating-file-writer.h"

namespace tolvane::trace_sink {


struct LogSettings {
  logging::LevelFilter level = logging::LevelFilter::Info;
  std::filesystem::path app_log_dir;
  std::filesystem::path core_log_dir;
  std::uint64_t size_limit_kib = 128;
  std::uint64_t keep_count = 8;
};

[[nodiscard]] Status init_logging(const LogSettings& settings);
// Ends what `init_logging` and `reset_log_writer` started (the trace sink, the core log's writer) and
// forgets the folders, so a later `init_logging` starts the pipeline afresh in other folders. The
// program's pipeline lasts the process; this is for an owner of a shorter life, a test's fixture.
[[nodiscard]] Status end_logging();
void store_log_settings(const LogSettings& settings);
// The same as store_log_settings (the start-up step's name for it).
inline void apply_log_levels(const LogSettings& settings) { store_log_settings(settings); }

[[nodiscard]] RotatingLogFile build_app_log_file();
[[nodiscard]] RotatingLogFile build_sidecar_log_file();

[[nodiscard]] Status reset_log_writer(const RotatingLogFile& log_file);
[[nodiscard]] Status reconfigure_logging(std::uint64_t size_limit_kib, std::uint64_t keep_count);
[[nodiscard]] Status reload_log_filter(logging::LevelFilter level);

// One line of the core's output into the core log (target "sidecar"); nothing before reset_log_writer.
void write_sidecar_log(logging::Level level, std::string_view text);
// Writes out everything buffered; waits at most about 2 s for the application log's writer.
void flush_logging();

// The panic hook: logs "[System] Panic occurred at FILE:LINE: PAYLOAD" at error level, flushes, waits
// 100 ms. It never waits for the core log writer's lock, so a panic inside reset_log_writer cannot hang.
void log_panic_and_flush(const PanicInfo& info);
// Sets log_panic_and_flush as the process's panic hook and routes std::terminate to it (an exception
// that escapes a plain thread or the main path is reported there and the process ends with 101).
void install_log_panic_hook();

// What the pipeline holds now (tests and diagnostics).
[[nodiscard]] std::uint64_t stored_size_limit_kib();
[[nodiscard]] std::uint64_t stored_keep_count();

}  // namespace tolvane::trace_sink
