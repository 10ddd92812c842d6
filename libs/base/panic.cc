#include "libs/base/panic.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sys/syscall.h>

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
// The thread's own name: a property of the thread (not a task value), set once when it starts.
thread_local std::string t_thread_name;
}  // namespace

void panic(const std::string& message) { throw Panic(message); }

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

void report_panic(std::string_view message) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  PanicInfo info{message, current_thread_name()};
  if (hook) {
    hook(info);
    return;
  }
  std::fprintf(stderr, "thread '%.*s' panicked: %.*s\n", static_cast<int>(info.thread.size()),
               info.thread.data(), static_cast<int>(message.size()), message.data());
}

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
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? "main" : "<unnamed>";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace tolvane
