// A log file that rotates by size into time-stamped files and keeps only the newest few.
//
// Lines go to "latest.log" ("sidecar_latest.log" with the base name "sidecar") through a 64 KiB buffer
// that a background flusher writes out every half second and whenever it is full, so logging a line
// does not touch the disk. Before a line would take the current file past the size limit, the file is
// renamed to its rotation stamp ("2025-03-02_14-05-09.log", local time of the rotation; "_1", "_2" … are
// added when that name exists) and a new current file is started; a background thread then deletes all
// but the newest `keep` stamped files. A current file left by an earlier run is continued.
//
// Built on spdlog's sink and formatter interfaces; the time of a line is read from the process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/logging/level-filter.h"
#include "libs/logging/log.h"

namespace tolvane::trace_sink {

enum class LineLayout : std::uint8_t {
  Level,    // "[time] LEVEL message", the application log
  Message,  // "[time] message", the core log
};

inline constexpr std::string_view kRotationStampFormat = "%Y-%m-%d_%H-%M-%S";

struct RotatingLogFile {
  std::filesystem::path directory;
  std::string base_name;             // "" for the application log, "sidecar" for the core log
  std::uint64_t size_limit_kib = 128;  // rotate when the current file would grow past this x 1024 bytes
  std::uint64_t keep_count = 8;        // rotated files kept
  std::size_t buffer_bytes = 65536;
  std::chrono::milliseconds flush_interval{500};
  LineLayout layout = LineLayout::Level;
  logging::LevelFilter level = logging::LevelFilter::Trace;

  // base name, "_" when the base name is not empty, the infix, ".log".
  [[nodiscard]] std::string file_name(std::string_view infix) const;
  [[nodiscard]] std::string current_file_name() const { return file_name("latest"); }
  [[nodiscard]] std::filesystem::path current_path() const { return directory / current_file_name(); }

  friend bool operator==(const RotatingLogFile&, const RotatingLogFile&) = default;
};

// The rotated files of `log_file` in `log_file.directory`, oldest first.
[[nodiscard]] std::vector<std::filesystem::path> rotated_files(const RotatingLogFile& log_file);

class RotatingFileWriter {
 public:
  // Creates the directory and opens (or continues) the current file.
  [[nodiscard]] static Result<std::unique_ptr<RotatingFileWriter>> create(const RotatingLogFile& log_file);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Formats the line with the log file's layout and buffers it. A failure is reported on standard error
  // and the line is lost.
  void write(logging::Level level, std::string_view target, std::string_view message);
  Status flush();
  // Applies a new log file in place; on failure the old configuration stays.
  Status reconfigure(const RotatingLogFile& log_file);
  [[nodiscard]] RotatingLogFile log_file() const;
  // Waits until scheduled clean-ups have run (tests).
  void wait_for_cleanup();

  class Sink;

 private:
  explicit RotatingFileWriter(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> sink_;
};

}  // namespace tolvane::trace_sink
