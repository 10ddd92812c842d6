// Panics: broken invariants and failures nobody handles.
//
// `panic` throws a `Panic` that carries its message and where it was raised. A task or thread that
// ends with an exception ends at its boundary: the runtime's boundary calls `report_panic`, and the
// terminate handler (`install_panic_terminate_handler`) does the same for an exception that escapes a
// plain thread or the main path, then ends the process with code 101. Both run the process-wide panic
// hook, which the logging pipeline sets at start-up (`log_panic_and_flush`).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane {

class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), file_(where.file_name()), line_(where.line()) {}
  [[nodiscard]] const char* file() const { return file_; }
  [[nodiscard]] unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

struct PanicInfo {
  // The panic's message; none when the payload was not text.
  std::optional<std::string> payload;
  std::string file;
  unsigned line = 0;
};

// What an exception says as a panic payload: a Panic's message, a thrown std::string or C string, a
// std::exception's what(), or none for anything else. `fallback` is the location used when the exception carries none.
[[nodiscard]] PanicInfo panic_info_of(std::exception_ptr error, std::source_location fallback);

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook (nullptr: the default, which writes one line on standard error).
void set_panic_hook(PanicHook hook);
// Runs the hook for a panic caught at a task or thread boundary.
void report_panic(const PanicInfo& info);
void report_panic(std::exception_ptr error, std::source_location where = std::source_location::current());

// Makes std::terminate run the hook for the exception in flight, then end the process with 101.
void install_panic_terminate_handler();

}  // namespace tolvane
