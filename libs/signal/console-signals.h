// The console signal listener: ends the program cleanly when the session asks it to (Ctrl+C, the
// console closing, the system shutting down, the user logging off), each delivered here as the
// Unix signal that stands in for it.
//
// The listener runs on an async runtime of its own, so a shared runtime that is busy or stuck never
// keeps an ending session waiting. The first event starts the action (the program's quit); events
// that arrive while it runs are logged and ignored; when the action reports that the quit was
// cancelled (the core did not stop), the next event starts it again. The events come from an
// `EventSource`, the operating system's by default, which tests replace.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::runtime {
class Runtime;
}  // namespace tolvane::runtime

namespace tolvane::signal {

// The console control events, in the order the listener subscribes to them.
enum class ConsoleEvent : std::uint8_t {
  CtrlC,         // SIGINT
  CtrlClose,     // SIGHUP: the terminal went away
  CtrlShutdown,  // SIGTERM
  CtrlLogoff,    // SIGQUIT
};
inline constexpr std::array<ConsoleEvent, 4> kSubscriptionOrder = {ConsoleEvent::CtrlC, ConsoleEvent::CtrlClose,
                                                                    ConsoleEvent::CtrlShutdown, ConsoleEvent::CtrlLogoff};

// "Ctrl+C", "Ctrl+Close", "Ctrl+Shutdown", "Ctrl+Logoff".
[[nodiscard]] std::string_view event_name(ConsoleEvent event);
// The Unix signal that stands in for the event.
[[nodiscard]] int unix_signal(ConsoleEvent event);

// Delivered events not yet taken, one mark per kind. `next` takes one, polling the kinds from a
// randomly chosen start so that a kind that keeps arriving never starves the others.
class PendingEvents {
 public:
  PendingEvents();
  // From any thread.
  void deliver(ConsoleEvent event);
  [[nodiscard]] runtime::Task<ConsoleEvent> next();

 private:
  struct Waker;
  std::mutex mu_;
  std::array<bool, kSubscriptionOrder.size()> pending_{};
  std::shared_ptr<Waker> waker_;
  std::uint32_t seed_;
};

// Where the events come from.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Subscribes to one event; the error is the system's. Dropping the source drops its subscriptions.
  virtual Status subscribe(ConsoleEvent event) = 0;
  // The next event of the subscribed kinds.
  [[nodiscard]] virtual runtime::Task<ConsoleEvent> next() = 0;
};

// The operating system's signals, handled on `rt`.
[[nodiscard]] std::unique_ptr<EventSource> os_event_source(runtime::Runtime& rt);

// Runs the quit; true when it was cancelled and the program stays up, false when it went on to exit.
using ShutdownAction = std::function<runtime::Task<bool>()>;

struct ConsoleSignalsOptions {
  // The listener's runtime; default a runtime of two workers.
  std::function<Result<std::shared_ptr<runtime::Runtime>>()> make_runtime;
  // The events' source on that runtime; default the operating system's.
  std::function<std::unique_ptr<EventSource>(runtime::Runtime&)> make_source;
};

// The library's state for the life of the process: its runtime (made at the first registration;
// when that fails it stays absent and is not tried again) and the shutting-down mark, which is
// independent of the application's exiting flag. Ending the object ends the listener with it.
class ConsoleSignals {
 public:
  explicit ConsoleSignals(ConsoleSignalsOptions options = {});
  ~ConsoleSignals();
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  // Starts the listener with `action` on the runtime and returns without waiting for it.
  void register_shutdown_signal(ShutdownAction action);

  // Whether the listener has subscribed to every event and waits (tests send signals only then).
  [[nodiscard]] bool listening() const { return listening_.load(); }
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }

 private:
  runtime::Task<void> listen_console_signals(ShutdownAction action);

  ConsoleSignalsOptions options_;
  std::mutex mu_;
  bool runtime_tried_ = false;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> listening_{false};
  std::unique_ptr<EventSource> source_;
  // Last: ended first, so no listener runs while the members above go.
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace tolvane::signal
