/*
 * Gives the shell its dialogs, clipboard, opener and notifications on top of GTK and GIO. Dialogs
 * are handed to the main loop without waiting for the user, while clipboard calls return the
 * result of loop_.call. URLs and paths are vetted by different rules, then both start the opener
 * program through launch. A notification passes from a worker thread that connects, to a callback
 * that sends, to one that closes the connection. Failures that come after a call has returned
 * reach only the log.
 */
#include "platform/shell-desktop/desktop-services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/process/process.h"
#include "platform/session-bus/own-connection.h"

namespace tolvane::platform::shell::desktop {

using ::tolvane::LogType;

// On the main thread the task runs before this returns; from another thread it is posted, so
// callers must not count on either order. A refused post is only logged, with the given label.
void MainLoop::run_soon(std::function<void()> task, std::string_view what) const {
  if (std::this_thread::get_id() == main_thread) {
    task();
    return;
  }
  if (auto posted = post(std::move(task)); !posted)
    LOG_WARN(LogType::Window, "{} not shown: {}", what, posted.error().message());
}

void post_to_gtk_idle(std::function<void()> task) {
  // g_idle_add_full passes one plain pointer, so the function is boxed on the heap; the destroy
  // notify frees it once the source is removed after its single run.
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
  // There is no parent window to place the dialog over, so it is centred and kept above others.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void GtkDialogs::show_error(const std::string& title, const std::string& message) {
  // No nested loop waits for the click: the dialog closes itself from its own response.
  loop_.run_soon([title, message] {
    auto* dialog = message_dialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, message);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    gtk_widget_show_all(dialog);
  }, "error dialog");
}

void GtkDialogs::ask(const std::string& title, const std::string& message, const std::string& yes_label,
                     const std::string& no_label, std::function<void(bool)> answer) {
  loop_.run_soon([title, message, yes_label, no_label, answer = std::move(answer)]() mutable {
    auto* dialog = message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, title, message);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), no_label.c_str(), GTK_RESPONSE_NO, yes_label.c_str(),
                           GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    // The signal connection owns this box: its destroy notify deletes it when the dialog goes and
    // the handler is disconnected.
    auto* boxed = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* reply = static_cast<std::function<void(bool)>*>(data);
          // Closing the dialog any other way counts as the second button.
          auto yes = response == GTK_RESPONSE_YES;
          // The function is taken out of the box before it is called, so a second response, even
          // one during the call, finds an empty box and the answer is given at most once.
          if (*reply) std::exchange(*reply, nullptr)(yes);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }, "dialog");
}

Status GtkClipboardService::write_text(const std::string& text) {
  return loop_.call<void>([text]() -> Status {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
    return {};
  });
}

Result<std::string> GtkClipboardService::read_text() {
  return loop_.call<std::string>([]() -> Result<std::string> {
    std::string out;
    // GTK runs the main loop while it waits for the clipboard's owner, so other handlers may run
    // meanwhile. Null means no text was there, which comes out as an empty string and not as a
    // failure.
    if (gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      out = text;
      g_free(text);
    }
    return out;
  });
}

// Admits http, https and file URLs alone, so an admitted URL starts with one of these schemes and
// cannot be taken for a command-line option.
bool opener_admits(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    scheme += ascii_lower(c);
  }
  auto rest = url.substr(colon + 1);
  // Something must follow the two slashes: after the scheme's colon, //a passes, while // (size 2)
  // and ///a (a slash at index 2) fail.
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  // One slash is enough, so file:/a passes and file:a does not.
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
  // The URI form escapes special characters, such as a space to %20. It goes straight to launch,
  // without opener_admits.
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
  // Success means only that the opener was started, with the target as its one argument.
  auto child = process::Child::spawn(process::Command{.program = program_, .args = {target}});
  if (!child) {
    auto error = child.error();
    error.context("open " + target);
    return fail(std::move(error));
  }
  // The child is watched for a while so that its verdict reaches the log; a dropped child is still
  // reaped, and an application it started may keep its output open for as long as it runs.
  runtime::spawn([](std::unique_ptr<process::Child> c, std::string what) -> runtime::Task<void> {
    // Child and target are parameters, not captures: a coroutine's frame keeps its parameters,
    // while captures would live in the lambda object, which may be gone when this resumes.
    auto status = co_await c->wait_for(std::chrono::seconds(60));
    if (status && !status->success())
      LOG_WARN(LogType::System, "the opener ended with {} for {}",
               status->code ? fmt::format("code {}", *status->code) : std::string("a signal"), what);
  }(std::move(*child), target));
  return {};
}

namespace {

struct NotifyRequest {
  std::string app, title, body;
};

void log_not_shown(const char* why) { LOG_WARN(LogType::System, "notification not shown: {}", why); }

// The connection is this request's own and closes with its reply (platform/session-bus says why).
void on_notify_reply(GObject* source, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = G_DBUS_CONNECTION(source);
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(bus, result, &error)) {
    g_variant_unref(reply);
  } else {
    log_not_shown(error ? error->message : "no notification server");
    if (error) g_error_free(error);
  }
  // Nobody waits for the close; the unref gives up the reference that on_session_bus left to this
  // handler.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

void connect_own_bus(GTask* task, gpointer, gpointer, GCancellable*) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus::connect_own(nullptr, &error);
  // The task owns the connection until it is propagated; g_object_unref releases it should nobody
  // collect it.
  if (bus) g_task_return_pointer(task, bus, g_object_unref);
  else g_task_return_error(task, error ? error : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no session bus"));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Takes the request over, so it is freed on both ways out. The call below may outlive it, since
  // g_variant_new copies the strings.
  std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
  GError* error = nullptr;
  auto* bus = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
  if (!bus) {
    log_not_shown(error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return;
  }
  // The ^as format wants a null-ended array, so this is an empty action list; the hints, empty
  // too, are consumed by a{sv}.
  const gchar* no_actions[] = {nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notify(app name, replaces id, icon, summary, body, actions, hints, expiry: the server's own).
  // The reply's handler owns the connection from here.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss^asa{sv}i)", request->app.c_str(), 0u, "", request->title.c_str(),
                                       request->body.c_str(), no_actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         int(std::chrono::milliseconds(BusNotifications::kNotifyLimit).count()), nullptr,
                         &on_notify_reply, nullptr);
}

}  // namespace

Status BusNotifications::show(const std::string& title, const std::string& body) {
  // The address and the connection are found on one of GIO's worker threads, as GIO finds its
  // shared bus (the environment, else the desktop's own lookup); the call answers on the default
  // main context, the shell's loop, and none blocks this thread.
  GTask* task = g_task_new(nullptr, nullptr, &on_session_bus, new NotifyRequest{app_name_, title, body});
  g_task_run_in_thread(task, &connect_own_bus);
  // The running task holds a reference of its own, so this one can go at once.
  g_object_unref(task);
  return {};
}

}  // namespace tolvane::platform::shell::desktop
