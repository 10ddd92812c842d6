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

namespace {
// The place a boundary reports: the one a Panic recorded, else none known.
PanicInfo located_info(std::exception_ptr error, const std::optional<std::string>& payload) {
  PanicInfo info{payload ? std::string_view(*payload) : std::string_view(), current_thread_name(), "<unknown>", 0,
                 payload.has_value()};
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.file = p.file();
    info.line = p.line();
  } catch (...) {
  }
  return info;
}
}  // namespace

void report_panic(std::exception_ptr error) {
  const std::optional<std::string> payload = exception_text(error);
  const PanicInfo info = located_info(error, payload);
  PanicHook hook = current_hook();
  if (hook) {
    hook(info);
    return;
  }
  std::fprintf(stderr, "thread '%.*s' panicked at %.*s:%u: %s\n", static_cast<int>(info.thread.size()),
               info.thread.data(), static_cast<int>(info.file.size()), info.file.data(), info.line,
               payload ? payload->c_str() : "Unknown panic payload");
}

namespace {
[[noreturn]] void terminate_with_report() {
  report_panic(std::current_exception());
  std::_Exit(101);
}
}  // namespace

void install_panic_terminate_handler() { std::set_terminate(terminate_with_report); }

std::string panic_message(std::exception_ptr error) {
  return exception_text(error).value_or("unknown panic payload");
}

std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // Asked for every console log line: two system calls once per thread, not per line.
  thread_local const bool is_main = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  return is_main ? "main" : "<unnamed>";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace tolvane
