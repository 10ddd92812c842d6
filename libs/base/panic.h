// A panic: a broken invariant that ends the current task or thread rather than being answered.
//
// `panic` throws `Panic`. At a task boundary the runtime turns it (and any other uncaught exception)
// into a join error for the awaiter and reports it through the panic hook; on the main path the
// process ends with exit code 101. The logging pipeline installs a hook that logs and flushes; until
// then reports go to standard error.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), file_(where.file_name()), line_(where.line()) {}
  // Where `panic` was called (the build makes the path relative to the source root).
  [[nodiscard]] const char* file() const { return file_; }
  [[nodiscard]] unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

// Raises the program's panic with `message`; the caller does not continue.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// What a panic report carries: the message and the name of the thread it happened on, where it was
// raised ("<unknown>" and 0 when that is not known), and whether the payload was text at all.
struct PanicInfo {
  std::string_view message;
  std::string_view thread;
  std::string_view file = {};
  unsigned line = 0;
  bool has_text = true;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook that reports panics caught at task and thread boundaries; returns the previous
// one. nullptr restores the standard-error report.
PanicHook set_panic_hook(PanicHook hook);
// Puts `hook` in place for a scope and the previous one back at its end, also when the scope is
// left early (a failed assertion in a test).
class ScopedPanicHook {
 public:
  explicit ScopedPanicHook(PanicHook hook) : previous_(set_panic_hook(std::move(hook))) {}
  ~ScopedPanicHook() { set_panic_hook(std::move(previous_)); }
  ScopedPanicHook(const ScopedPanicHook&) = delete;
  ScopedPanicHook& operator=(const ScopedPanicHook&) = delete;

 private:
  PanicHook previous_;
};
// Reports an exception caught at a task or thread boundary: its text (a std::exception's what(), a
// thrown string or C string; has_text false for any other payload) and, for a Panic, the place it
// was raised. Nothing records where another exception was thrown, so its place is "<unknown>".
void report_panic(std::exception_ptr error);

// Makes std::terminate (an exception that escapes a plain thread or the main path) report the
// exception in flight through the hook and end the process with exit code 101.
void install_panic_terminate_handler();

// The text of an exception caught at a boundary: a std::exception's what(), a thrown string or C
// string, else "unknown panic payload".
[[nodiscard]] std::string panic_message(std::exception_ptr error);

// The name the current thread goes by in reports and logs; the runtime names its threads, other
// threads are "main" for the process's first thread and "<unnamed>" otherwise.
[[nodiscard]] std::string_view current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace tolvane
