// The desktop services of the GTK shell: message and question dialogs, the clipboard, the desktop's
// opener and notifications through the session bus.
//
// GTK may only be touched on its own thread, yet the back end calls these services from any task.
// Each call that needs GTK is therefore run on the main loop through `MainLoop`: a call made from
// another thread waits for its answer at most the main thread's limit, and nothing here waits for
// a user or for the desktop's notification server; on the main thread a call runs at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/error.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/services.h"

namespace tolvane::platform::shell::desktop {

// The GTK thread and a way onto it: the shell's `run_on_main_thread`.
struct MainLoop {
  std::thread::id main_thread = std::this_thread::get_id();
  PostToMain post;

  // Runs `work` on the main thread and waits for its result at most `limit`; at once when already
  // there. `work` owns what it uses: after a time-out it may still run.
  template <class T>
  Result<T> call(std::function<Result<T>()> work, std::chrono::nanoseconds limit = kMainThreadLimit) const {
    if (std::this_thread::get_id() == main_thread) return work();
    return wait_on_main<T>(post, std::move(work), limit);
  }
  // Runs `task` on the main thread without waiting; at once when already there. When the loop
  // has ended the task is dropped unrun and a warning names `what` was not shown.
  void run_soon(std::function<void()> task, std::string_view what) const;
};

// Queues `task` as a one-shot idle source on GTK's default main context: how any thread gets work
// onto the GTK thread.
void post_to_gtk_idle(std::function<void()> task);

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(MainLoop loop) : loop_(std::move(loop)) {}
  // Shows the message and returns; the dialog closes on its own when dismissed.
  void show_error(const std::string& title, const std::string& message) override;
  void ask(const std::string& title, const std::string& message, const std::string& yes_label,
           const std::string& no_label, std::function<void(bool)> answer) override;

 private:
  MainLoop loop_;
};

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(MainLoop loop) : loop_(std::move(loop)) {}
  Status write_text(const std::string& text) override;
  // The clipboard's text; empty when it holds none.
  Result<std::string> read_text() override;

 private:
  MainLoop loop_;
};

// Whether the desktop's opener may be handed `url`: only web addresses and local files, so a page
// can never start a program through a scheme handler.
[[nodiscard]] bool opener_admits(std::string_view url);

// Hands addresses and paths to "xdg-open" as one argument each; its exit is only logged, since the
// handler it starts outlives it.
class XdgOpener final : public Opener {
 public:
  // `program` stands for "xdg-open" in tests.
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open_url(const std::string& url) override;
  // An existing local path, opened as its file URL.
  Status open_path(const std::string& path) override;

 private:
  Status launch(const std::string& target);
  std::string program_;
};

// Desktop notifications through the session bus's notification server. The request goes out
// without waiting for the server: a server that hangs must not hold the task that notifies. Its
// answer, or its silence past `kNotifyLimit`, is only logged.
class BusNotifications final : public Notifications {
 public:
  static constexpr std::chrono::seconds kNotifyLimit{10};
  explicit BusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  // Fails only when there is no session bus to hand the request to.
  Status show(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
};

}  // namespace tolvane::platform::shell::desktop
