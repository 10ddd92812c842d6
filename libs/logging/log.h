// The logging facade every subsystem writes through.
//
// A record has a level, a target ("app" for the back end's own lines, "sidecar" for the core's output),
// the call site's file and line, and a message that begins with its LogType tag and one blank. The
// module path (`app_lib::core::manager` and the like) is derived from the file, which the build makes
// relative to the source root.
//
// Records go to the installed backend; with none installed they are dropped. A program holds the
// records of its start-up until its logging pipeline exists (`hold_early_lines`, early-lines.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libs/base/error.h"
#include "libs/logging/log-type.h"

namespace tolvane::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Record {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  std::string message;
};

// What the pipeline provides. `enabled` is asked first so a disabled line costs no formatting.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the backend (nullptr drops records again); returns the previous one.
std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> backend);
[[nodiscard]] std::shared_ptr<Backend> current_backend();
// Installs the backend when none is installed, or when only held early lines are (which it then
// takes over first); false, and nothing changes, when another backend is installed.
[[nodiscard]] bool try_install_backend(std::shared_ptr<Backend> backend);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void submit(Level level, std::string_view target, const char* file, int line, std::string message);
void flush();

// "src/core/manager/lifecycle.cc" → "app_lib::core::manager::lifecycle"; other roots keep their own
// folder names ("libs/logging/log.cc" → "libs::logging::log").
[[nodiscard]] std::string module_path_of(std::string_view file);

// Formats the tag, a blank and the text.
template <class... Args>
[[nodiscard]] std::string tagged(LogType tag, fmt::format_string<Args...> f, Args&&... args) {
  std::string out(log_type_tag(tag));
  out += ' ';
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
  return out;
}

}  // namespace tolvane::logging

#define TVN_LOG_AT(level, target, tag, ...)                                                     \
  do {                                                                                          \
    if (::tolvane::logging::enabled(level, target))                                             \
      ::tolvane::logging::submit(level, target, __FILE__, __LINE__,                            \
                                 ::tolvane::logging::tagged(tag, __VA_ARGS__));                 \
  } while (0)

#define LOG_TRACE(tag, ...) TVN_LOG_AT(::tolvane::logging::Level::Trace, "app", tag, __VA_ARGS__)
#define LOG_DEBUG(tag, ...) TVN_LOG_AT(::tolvane::logging::Level::Debug, "app", tag, __VA_ARGS__)
#define LOG_INFO(tag, ...) TVN_LOG_AT(::tolvane::logging::Level::Info, "app", tag, __VA_ARGS__)
#define LOG_WARN(tag, ...) TVN_LOG_AT(::tolvane::logging::Level::Warn, "app", tag, __VA_ARGS__)
#define LOG_ERROR(tag, ...) TVN_LOG_AT(::tolvane::logging::Level::Error, "app", tag, __VA_ARGS__)

// The error-logging form for an error that is only logged: "[{}] {}" with the tag inside a second
// pair of brackets and the error's outermost message.
#define LOG_FAILURE(tag, error)                                                                 \
  do {                                                                                          \
    if (::tolvane::logging::enabled(::tolvane::logging::Level::Error, "app"))                   \
      ::tolvane::logging::submit(::tolvane::logging::Level::Error, "app", __FILE__, __LINE__,   \
                                 ::fmt::format("[{}] {}", ::tolvane::log_type_tag(tag),         \
                                               (error).message()));                             \
  } while (0)
