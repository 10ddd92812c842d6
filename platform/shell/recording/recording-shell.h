// A recording shell for tests: the seam's interfaces over plain memory, with a real main thread.
//
// Tasks handed to the main thread run in order on a thread of the double's own, so code that must
// hop to the main thread behaves as it will under a real shell. Every emit, window call,
// notification and service call is recorded for the test to read; tests can also end the loop (the
// dispatcher then refuses work) and make emits or notifications fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/shell/app.h"
#include "platform/shell/event-listeners.h"

namespace tolvane::platform::shell {

struct EmittedEvent {
  std::string name;
  Json payload;
  std::vector<std::string> windows;  // labels of the web views it reached
};

class RecordingApp;

class RecordingWindow final : public Window {
 public:
  RecordingWindow(RecordingApp* app, WindowOptions options);
  std::string label() const override { return options_.label; }
  Result<Size> outer_size() const override;
  Status set_size(Size size) override;
  Status center() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Status unminimize() override;
  Status set_always_on_top(bool on) override;
  Status request_close() override;
  Status destroy() override;
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_maximized() const override;
  Result<bool> is_decorated() const override;
  Status set_decorations(bool on) override;
  Result<bool> is_fullscreen() const override;
  Status set_fullscreen(bool on) override;
  Status set_minimizable(bool on) override;
  Status start_dragging() override;
  Result<std::optional<Theme>> theme() const override;
  Status set_theme(std::optional<Theme> theme) override;
  Result<bool> is_devtools_open() const override;
  Status open_devtools() override;
  Status close_devtools() override;
  Status eval_script(const std::string& script) override;

  [[nodiscard]] const WindowOptions& options() const { return options_; }
  // The scripts run in the page, in order; and how many runs were asked for, refused ones included.
  [[nodiscard]] std::vector<std::string> scripts() const;
  [[nodiscard]] int script_requests() const;
  [[nodiscard]] std::vector<EmittedEvent> received() const;
  [[nodiscard]] std::vector<std::string> calls() const;
  // How many times the focus was asked about and answered: a caller has its answer once this moves.
  [[nodiscard]] int focus_questions() const;
  void set_minimized(bool m);
  void set_visible(bool v);
  void set_focused(bool f);
  // Makes the operation of that name ("is_minimized", "show", "set_focus", …) fail with `error`
  // from now on; none makes it work again. A failed request changes nothing and is not recorded.
  void fail(const std::string& operation, std::optional<std::string> error);
  [[nodiscard]] bool always_on_top() const;
  void receive(const EmittedEvent& e);

 private:
  void record(std::string call);
  [[nodiscard]] Status failure(const std::string& operation) const;
  RecordingApp* app_;
  WindowOptions options_;
  mutable std::mutex mu_;
  Size size_;
  bool visible_;
  bool focused_ = false;
  bool minimized_ = false;
  bool on_top_ = false;
  bool maximized_ = false, decorated_ = true, fullscreen_ = false, minimizable_ = true;
  std::optional<Theme> theme_;
  bool devtools_ = false;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> received_;
  std::vector<std::string> scripts_;
  int script_requests_ = 0;
  mutable int focus_questions_ = 0;
};

class RecordingNotifications final : public Notifications {
 public:
  struct Shown {
    std::string title, body;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  Status show(const std::string& title, const std::string& body) override;
  void refuse(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(error);
  }
  [[nodiscard]] std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> refuse_;
  std::vector<Shown> shown_;
};

// Questions are answered at once with `answer_with`'s choice, unless the test holds them: a held
// question waits, as an open dialog does, until the test answers it or closes it without an answer.
class RecordingDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string kind, title, message;
    std::string yes_label, no_label;  // of a question
  };
  void show_error(const std::string& title, const std::string& message) override;
  void ask(const std::string& title, const std::string& message, const std::string& yes_label,
           const std::string& no_label, std::function<void(bool)> answer) override;
  void answer_with(bool yes) { answer_ = yes; }
  void hold_questions(bool hold);
  // Answers the oldest held question; false when none waits.
  bool answer_held(bool yes);
  // Closes the oldest held question without an answer: its callback goes unanswered.
  bool close_held();
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  bool answer_ = true;
  bool hold_ = false;
  std::deque<std::function<void(bool)>> held_;
  std::vector<Shown> shown_;
};

class RecordingFileDialogs final : public FileDialogs {
 public:
  void open(const OpenFileOptions& options, std::function<void(std::vector<std::string>)> answer) override;
  void save(const SaveFileOptions& options, std::function<void(std::optional<std::string>)> answer) override;
  // What the next dialogs answer, in order; a dialog with no queued answer is cancelled.
  void answer_open(std::vector<std::string> paths);
  void answer_save(std::optional<std::string> path);
  [[nodiscard]] std::vector<OpenFileOptions> opened() const;
  [[nodiscard]] std::vector<SaveFileOptions> saved() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::string>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<OpenFileOptions> opened_;
  std::vector<SaveFileOptions> saved_;
};

class RecordingClipboard final : public Clipboard {
 public:
  Status write_text(const std::string& text) override;
  Result<std::string> read_text() override;
  // While set, every write fails as a clipboard held by another program does, and changes nothing.
  void set_held_elsewhere(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool held_ = false;
};

class RecordingOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  [[nodiscard]] std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// Deep links are delivered with `open`, as the desktop would.
using RecordingDeepLinks = DeepLinkHandlers;

class RecordingWindowState final : public WindowState {
 public:
  void configure(const Config& config) override;
  Status save_all() override;
  Status restore(Window& window) override;
  [[nodiscard]] std::optional<Config> config() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  [[nodiscard]] int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Config> config_;
  int saves_ = 0;
};

class RecordingAutostart final : public Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

 private:
  std::mutex mu_;
  bool enabled_ = false;
};

class RecordingShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(const std::string& accelerator, Handler handler) override;
  Status unregister_shortcut(const std::string& accelerator) override;
  Status unregister_all() override;
  bool is_registered(const std::string& accelerator) const override;
  // Presses or releases a registered shortcut (any spelling of it); false when it is not registered.
  bool trigger(const std::string& accelerator, State state);
  // Refuses registrations of this combination from now on, as a key another program holds.
  void refuse(const std::string& accelerator);
  // The registered combinations, as debug texts, in id order.
  [[nodiscard]] std::vector<std::string> registered() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::pair<Shortcut, Handler>> shortcuts_;
  std::set<std::uint32_t> refused_;
};

// The tray as a recorded model: the menu tree (kind, id, text, enabled, check mark, accelerator),
// the tooltip and the image; any call can be made to fail.
class RecordingTray final : public Tray {
 public:
  Status create(const Options& options, std::function<void(const TrayEvent&)> on_event) override;
  Status set_icon(const Icon& icon) override;
  Status set_tooltip(const std::string& tooltip) override;
  Status set_menu(const std::vector<MenuItem>& menu) override;
  Status set_menu_on_left_click(bool on) override;
  Status set_item_text(const std::string& id, const std::string& text) override;
  Status set_item_enabled(const std::string& id, bool enabled) override;
  Result<bool> item_checked(const std::string& id) const override;
  Status set_item_checked(const std::string& id, bool checked) override;
  Status remove() override;

  // Hands `event` to the program's handler on the calling thread (a click, a hover, a menu choice).
  void click(const TrayEvent& event);
  [[nodiscard]] std::optional<Options> options() const;
  [[nodiscard]] std::vector<MenuItem> menu() const;
  // The installed item with this id (first in menu order).
  [[nodiscard]] std::optional<MenuItem> item(const std::string& id) const;
  // Makes the call of that name ("set_menu", "set_item_text", "item_checked", …) fail with `error`
  // from now on; none makes it work again.
  void fail(const std::string& operation, std::optional<std::string> error);
  // How many calls of that name succeeded.
  [[nodiscard]] int calls(const std::string& operation) const;

 private:
  [[nodiscard]] Status failure(const std::string& operation) const;
  [[nodiscard]] Result<MenuItem*> find(const std::string& id) const;
  void count(const std::string& operation) const;
  mutable std::mutex mu_;
  std::optional<Options> options_;
  std::vector<MenuItem> menu_;
  std::unordered_map<std::string, MenuItem*> index_;
  std::map<std::string, std::string> failures_;
  mutable std::map<std::string, int> calls_;
  std::function<void(const TrayEvent&)> on_event_;
};

class RecordingChannel final : public ProgressChannel {
 public:
  Status send(Answer message) override;
  // The messages with their numbers, in the order sent.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, Json>> messages() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, Json>> messages_;
};

// Keeps an app's main thread inside one task until released or gone, as a nested loop or a hung
// call would on a real main thread; built once the main thread is inside it.
class MainThreadHold {
 public:
  explicit MainThreadHold(App& app);
  ~MainThreadHold() { release(); }
  MainThreadHold(const MainThreadHold&) = delete;
  MainThreadHold& operator=(const MainThreadHold&) = delete;
  void release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RecordingApp final : public App, public std::enable_shared_from_this<RecordingApp> {
 public:
  // Creates the app with its main thread and every recording service registered as state except
  // those named in `without` (by plugin name: "notification", "dialog", …).
  static std::shared_ptr<RecordingApp> create(std::vector<std::string> without = {});
  ~RecordingApp() override;

  Status run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override { return on_main_thread(); }
  Status emit(std::string_view event, const Answer& payload) override;
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override;
  void unlisten(ListenerId id) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void exit(int code) override;
  void restart() override;

  [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }

  // Test controls.
  std::shared_ptr<RecordingWindow> add_window(const std::string& label);
  void remove_window(const std::string& label);
  void end_loop();                            // the dispatcher refuses work from now on
  // The run-event handler that window close requests reach (the builder's `run` installs its own).
  void set_run_event_handler(RunEventHandler handler);
  // Hands `event` to that handler on the calling thread.
  void deliver(RunEvent& event);
  void fail_emits(std::optional<std::string> error);
  // Makes every window creation fail with `error` from now on; none makes it work again.
  void fail_window_creation(std::optional<std::string> error);
  [[nodiscard]] bool on_main_thread() const;
  // Waits until every task queued so far has run on the main thread.
  void drain();
  [[nodiscard]] std::vector<EmittedEvent> emitted() const;
  // Waits (real time, bounded) until at least `count` events were emitted.
  [[nodiscard]] bool wait_for_emits(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  [[nodiscard]] std::vector<int> exit_requests() const;
  [[nodiscard]] int restarts() const;

  // The command bridge as the front end uses it: calls the handler with `args` from window
  // `label`; channels the handler asks for are recording channels, readable with `channel`.
  void set_command_handler(CommandHandler handler);
  runtime::Task<CommandResult> invoke(std::string name, Json args, std::string label = "main");
  [[nodiscard]] std::shared_ptr<RecordingChannel> channel(const std::string& arg) const;

  std::shared_ptr<RecordingNotifications> notifications;
  std::shared_ptr<RecordingDialogs> dialogs;
  std::shared_ptr<RecordingFileDialogs> file_dialogs;
  std::shared_ptr<RecordingClipboard> clipboard;
  std::shared_ptr<RecordingOpener> opener;
  std::shared_ptr<RecordingDeepLinks> deep_links;
  std::shared_ptr<RecordingWindowState> window_state;
  std::shared_ptr<RecordingAutostart> autostart;
  std::shared_ptr<RecordingShortcuts> shortcuts;
  std::shared_ptr<RecordingTray> tray;

 private:
  RecordingApp() = default;
  void main_loop();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t queued_ = 0, done_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;

  std::optional<std::string> emit_failure_;
  std::optional<std::string> window_failure_;
  std::vector<EmittedEvent> emitted_;
  std::map<std::string, std::shared_ptr<RecordingWindow>> windows_;
  EventListeners listeners_;
  std::vector<int> exits_;
  int restarts_ = 0;
  CommandHandler commands_;
  RunEventHandler on_event_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
};

// Registers the recording service behind a shell plugin name ("notification", "dialog",
// "clipboard-manager", "opener", "deep-link", "window-state", "autostart", "global-shortcut", "tray");
// other names register nothing. Used by RecordingApp::create and RecordingBuilder.
void register_recording_plugin(RecordingApp& app, std::string_view name);

// A builder over the recording app: plugins are set up in order, `run` calls the setup hook on
// the main thread, then delivers Ready and, on `exit`, ExitRequested and Exit.
class RecordingBuilder final : public Builder {
 public:
  Builder& plugin(Plugin plugin) override;
  Builder& setup(std::function<void(const AppHandle&)> hook) override;
  Builder& command_handler(CommandHandler handler) override;
  Result<std::unique_ptr<Application>> build() override;

  [[nodiscard]] const std::vector<std::string>& plugin_order() const { return order_; }
  // Fails the next build with this message.
  void fail_build(std::string message) { build_failure_ = std::move(message); }

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::string> order_;
  std::function<void(const AppHandle&)> setup_;
  CommandHandler commands_;
  std::optional<std::string> build_failure_;
};

}  // namespace tolvane::platform::shell
