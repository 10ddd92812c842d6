#include "platform/shell-desktop/desktop-services.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cctype>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/process/process.h"

namespace tolvane::platform::shell::desktop {

using ::tolvane::LogType;

Status MainLoop::run_and_wait(const std::function<void()>& task) const {
  if (std::this_thread::get_id() == main_thread) {
    task();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  TVN_TRY(post([task, done] {
    task();
    done->set_value();
  }));
  finished.wait();
  return {};
}

void MainLoop::run_soon(std::function<void()> task, std::string_view what) const {
  if (std::this_thread::get_id() == main_thread) {
    task();
    return;
  }
  if (auto posted = post(std::move(task)); !posted)
    LOG_WARN(LogType::Window, "{} not shown: {}", what, posted.error().message());
}

void post_to_gtk_idle(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

GtkWidget* message_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                          const std::string& message) {
  // "%s": the message is text to show, never a format.
  auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void GtkDialogs::show_error(const std::string& title, const std::string& message) {
  auto shown = loop_.run_and_wait([&] {
    auto* dialog = message_dialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, message);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
  if (!shown) LOG_WARN(LogType::Window, "error dialog not shown: {}", shown.error().message());
}

void GtkDialogs::ask(const std::string& title, const std::string& message, const std::string& yes_label,
                     const std::string& no_label, std::function<void(bool)> answer) {
  loop_.run_soon([title, message, yes_label, no_label, answer = std::move(answer)]() mutable {
    auto* dialog = message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, title, message);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), no_label.c_str(), GTK_RESPONSE_NO, yes_label.c_str(),
                           GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    auto* boxed = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* reply = static_cast<std::function<void(bool)>*>(data);
          // Closing the dialog any other way counts as the second button.
          auto yes = response == GTK_RESPONSE_YES;
          if (*reply) std::exchange(*reply, nullptr)(yes);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }, "dialog");
}

Status GtkClipboardService::write_text(const std::string& text) {
  return loop_.run_and_wait([&] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
  });
}

Result<std::string> GtkClipboardService::read_text() {
  std::string out;
  TVN_TRY(loop_.run_and_wait([&] {
    if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      out = text;
      g_free(text);
    }
  }));
  return out;
}

bool opener_admits(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    scheme += char(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  if (scheme == "file") return rest.starts_with("/");
  return false;
}

Status XdgOpener::open_url(const std::string& url) {
  if (!opener_admits(url)) return fail(fmt::format("not allowed to open url: {}", url));
  return launch(url);
}

Status XdgOpener::open_path(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, ec))
    return fail(fmt::format("not an existing absolute path: {}", path));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    auto reason = fail(fmt::format("cannot open {}: {}", path, error ? error->message : "bad path"));
    if (error) g_error_free(error);
    return reason;
  }
  std::string text = uri;
  g_free(uri);
  return launch(text);
}

Status XdgOpener::launch(const std::string& target) {
  auto child = process::Child::spawn(process::Command{.program = program_, .args = {target}});
  if (!child) {
    auto error = child.error();
    error.context("open " + target);
    return fail(std::move(error));
  }
  // The child is kept until it ends so that it is reaped; its verdict goes to the log.
  runtime::spawn([](std::unique_ptr<process::Child> c, std::string what) -> runtime::Task<void> {
    auto status = co_await c->wait();
    if (!status.success())
      LOG_WARN(LogType::System, "the opener ended with {} for {}",
               status.code ? fmt::format("code {}", *status.code) : std::string("a signal"), what);
  }(std::move(*child), target));
  return {};
}

LibnotifyNotifications::LibnotifyNotifications(std::string app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

LibnotifyNotifications::~LibnotifyNotifications() = default;

Status LibnotifyNotifications::show(const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  Status result = fail(fmt::format("notification not shown: {}", error ? error->message : "no notification server"));
  if (error) g_error_free(error);
  return result;
}

}  // namespace tolvane::platform::shell::desktop
