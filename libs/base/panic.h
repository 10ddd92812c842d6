// A panic: a broken invariant that ends the current task or thread rather than being answered.
//
// `panic` throws `Panic`. At a task boundary the runtime turns it (and any other uncaught exception)
// into a join error for the awaiter and reports it through the panic hook; on the main path the
// process ends with exit code 101. The logging pipeline installs a hook that logs and flushes; until
// then reports go to standard error.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Raises the program's panic with `message`; the caller does not continue.
[[noreturn]] void panic(const std::string& message);

// What a panic report carries: the message and the name of the thread it happened on.
struct PanicInfo {
  std::string_view message;
  std::string_view thread;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the hook that reports panics caught at task and thread boundaries; returns the previous
// one. nullptr restores the standard-error report.
PanicHook set_panic_hook(PanicHook hook);
// Reports a panic through the installed hook.
void report_panic(std::string_view message);

// The text of an exception caught at a boundary ("unknown panic" for a non-standard one).
[[nodiscard]] std::string panic_message(std::exception_ptr error);

// The name the current thread goes by in reports and logs; the runtime names its threads, other
// threads are "main" for the process's first thread and "<unnamed>" otherwise.
[[nodiscard]] std::string_view current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace tolvane
