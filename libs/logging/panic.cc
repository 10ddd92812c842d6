/*
 * Turns an exception into a message and a location and hands both to one process-wide hook. A
 * caught exception goes through `panic_info_of` into `report_panic`, which runs the installed hook
 * or, with none set, prints one line on standard error. The terminate handler takes the same path
 * and then ends the process. Threads share the hook slot, so it is read and replaced only under
 * its mutex.
 */
#include "libs/logging/panic.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tolvane {
namespace {
// The mutex and the slot are never freed, so a panic during static destruction still finds both.
std::mutex& hook_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<PanicHook>& hook_slot() {
  static auto* slot = new std::shared_ptr<PanicHook>;
  return *slot;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "panic at %s:%u: %s\n", info.file.c_str(), info.line,
               info.payload ? info.payload->c_str() : "Unknown panic payload");
}

[[noreturn]] void terminate_handler() {
  PanicInfo info;
  if (auto current = std::current_exception()) {
    info = panic_info_of(current, std::source_location::current());
    try {
      // Rethrown only to learn the type: a Panic keeps its own file and line, while for others
      // `info` holds this handler's location, which would mislead.
      std::rethrow_exception(current);
    } catch (const Panic&) {
    } catch (...) {
      // Nothing says where a foreign exception was thrown.
      info.file = "<unknown>";
      info.line = 0;
    }
  } else {
    info.file = "<unknown>";
  }
  report_panic(info);
  // `_Exit` runs no static destructors or atexit handlers.
  std::_Exit(101);
}
}  // namespace

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

PanicInfo panic_info_of(std::exception_ptr error, std::source_location fallback) {
  PanicInfo info{std::nullopt, fallback.file_name(), fallback.line()};
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    // Panic derives from std::exception, so its clause must come first or its location would be
    // lost.
    info.payload = p.what();
    info.file = p.file();
    info.line = p.line();
  } catch (const std::string& s) {
    info.payload = s;
  } catch (const char* s) {
    info.payload = std::string(s ? s : "");
  } catch (const std::exception& e) {
    // The C++ form of a panic with a message: what() is its text.
    info.payload = e.what();
  } catch (...) {
  }
  return info;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mu());
  hook_slot() = hook ? std::make_shared<PanicHook>(std::move(hook)) : nullptr;
}

void report_panic(const PanicInfo& info) {
  // The hook is copied under the lock but run outside it, so it may call `set_panic_hook` without
  // deadlock, and one replaced meanwhile lives until this call returns.
  std::shared_ptr<PanicHook> hook;
  {
    std::lock_guard lock(hook_mu());
    hook = hook_slot();
  }
  if (hook) {
    (*hook)(info);
  } else {
    default_hook(info);
  }
}

void report_panic(std::exception_ptr error, std::source_location where) {
  report_panic(panic_info_of(error, where));
}

void install_panic_terminate_handler() { std::set_terminate(terminate_handler); }

}  // namespace tolvane
