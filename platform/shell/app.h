// The shell seam: what the back end asks of the desktop shell, in the back end's terms.
//
// A shell (the GTK desktop, the headless server, or the recording double of the tests) implements
// `App`, and the back end reaches it through `AppHandle`, a cheap copy usable from any thread. The
// main thread is the only one that touches windows and the event system; other threads hand work
// to it with `run_on_main_thread`. An emitted event reaches every web view and every back-end
// listener of that name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "platform/shell/commands.h"
#include "platform/shell/services.h"
#include "platform/shell/state-registry.h"
#include "platform/shell/window.h"

namespace tolvane::platform::shell {

using Json = nlohmann::json;
using ListenerId = std::uint64_t;

class AppHandle;

// One event of the shell's event loop, handed to the run-event handler on the main thread.
class RunEvent {
 public:
  enum class Kind {
    Ready,                 // the loop runs and the setup hook has been called
    Resumed,               // the application came back to the foreground
    ExitRequested,         // something asked the loop to end; `exit_code` is set when it named one
    Exit,                  // the loop is ending; nothing can stop it
    WindowCloseRequested,  // the user asked a window to close
    WindowFocused,         // a window gained or lost the focus
  };

  explicit RunEvent(Kind kind, std::optional<int> exit_code = std::nullopt, std::string label = {},
                    bool focused = false)
      : kind_(kind), exit_code_(exit_code), label_(std::move(label)), focused_(focused) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }
  [[nodiscard]] const std::string& window_label() const { return label_; }
  [[nodiscard]] bool focused() const { return focused_; }
  // Keeps the loop running (ExitRequested) or the window open (WindowCloseRequested).
  void prevent() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> exit_code_;
  std::string label_;
  bool focused_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

// The running application as a shell provides it.
class App {
 public:
  virtual ~App() = default;

  // Queues `task` for the main thread; fails once the event loop has ended.
  virtual Status run_on_main_thread(std::function<void()> task) = 0;
  // Whether the caller is on the main thread, where window calls run at once.
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // Emits `event` with `payload` to every web view and every back-end listener of that name, on the
  // main thread: called from another thread, the shell posts the emit there (after the work already
  // posted) and answers the post's outcome.
  virtual Status emit(std::string_view event, const Answer& payload) = 0;
  virtual ListenerId listen(std::string event, std::function<void(const Json&)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Main thread only.
  [[nodiscard]] virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

  // Asks the loop to end with `code` (an ExitRequested that carries the code).
  virtual void exit(int code) = 0;
  // Ends the loop and starts the program again.
  virtual void restart() = 0;

  StateRegistry& state_registry() { return state_; }

 private:
  StateRegistry state_;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}

  [[nodiscard]] explicit operator bool() const { return static_cast<bool>(app_); }
  App* operator->() const { return app_.get(); }
  App& operator*() const { return *app_; }
  [[nodiscard]] const std::shared_ptr<App>& shared() const { return app_; }

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return app_->state_registry().manage(std::move(value));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return app_->state_registry().state<T>();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return app_->state_registry().try_state<T>();
  }

  friend bool operator==(const AppHandle& a, const AppHandle& b) { return a.app_ == b.app_; }

 private:
  std::shared_ptr<App> app_;
};

// A plugin registered with the builder: a shell's own (asked for by `name`, for example
// "notification") or the program's (`init` registers its state).
struct Plugin {
  std::string name;
  std::function<Status(const AppHandle&)> init;
};

class Application {
 public:
  virtual ~Application() = default;
  [[nodiscard]] virtual AppHandle handle() = 0;
  // Runs the event loop on the calling (main) thread and returns the exit code.
  virtual int run(RunEventHandler on_event) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // Plugins are set up in the order they were added.
  virtual Builder& plugin(Plugin plugin) = 0;
  // Called once on the main thread when the loop starts.
  virtual Builder& setup(std::function<void(const AppHandle&)> hook) = 0;
  virtual Builder& command_handler(CommandHandler handler) = 0;
  virtual Result<std::unique_ptr<Application>> build() = 0;
};

}  // namespace tolvane::platform::shell
