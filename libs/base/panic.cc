#include "libs/base/panic.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/syscall.h>

#include "libs/base/exception-text.h"

namespace tolvane {
namespace {
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}
// The hook in force, copied out so that it runs without the lock held.
PanicHook current_hook() {
  std::lock_guard lock(hook_mutex());
  return hook_slot();
}
// The thread's own name: a property of the thread (not a task value), set once when it starts.
thread_local std::string t_thread_name;
}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

void report_panic(std::string_view message) {
  PanicHook hook = current_hook();
  PanicInfo info{message, current_thread_name()};
  if (hook) {
    hook(info);
    return;
  }
  std::fprintf(stderr, "thread '%.*s' panicked: %.*s\n", static_cast<int>(info.thread.size()),
               info.thread.data(), static_cast<int>(message.size()), message.data());
}

void report_panic(std::exception_ptr error, std::source_location where) {
  std::string file = where.file_name();
  unsigned line = where.line();
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    file = p.file();
    line = p.line();
  } catch (...) {
  }
  const std::optional<std::string> payload = exception_text(error);
  const std::string text = payload.value_or("");
  const bool has_text = payload.has_value();
  PanicHook hook = current_hook();
  PanicInfo info{text, current_thread_name(), file, line, has_text};
  if (hook) {
    hook(info);
    return;
  }
  std::fprintf(stderr, "thread '%.*s' panicked at %s:%u: %s\n", static_cast<int>(info.thread.size()),
               info.thread.data(), file.c_str(), line, has_text ? text.c_str() : "Unknown panic payload");
}

namespace {
[[noreturn]] void terminate_with_report() {
  auto current = std::current_exception();
  bool located = false;
  try {
    if (current) std::rethrow_exception(current);
  } catch (const Panic&) {
    located = true;
  } catch (...) {
  }
  if (located) {
    report_panic(current);
  } else {
    // Nothing says where a foreign exception was thrown.
    const std::optional<std::string> payload = exception_text(current);
    const std::string text = payload.value_or("");
    const bool has_text = payload.has_value();
    PanicHook hook = current_hook();
    PanicInfo info{text, current_thread_name(), "<unknown>", 0, has_text};
    if (hook) {
      hook(info);
    } else {
      std::fprintf(stderr, "thread '%.*s' panicked: %s\n", static_cast<int>(info.thread.size()), info.thread.data(),
                   has_text ? text.c_str() : "Unknown panic payload");
    }
  }
  std::_Exit(101);
}
}  // namespace

void install_panic_terminate_handler() { std::set_terminate(terminate_with_report); }

std::string panic_message(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // Asked for every console log line: two system calls once per thread, not per line.
  thread_local const bool is_main = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  return is_main ? "main" : "<unnamed>";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace tolvane
