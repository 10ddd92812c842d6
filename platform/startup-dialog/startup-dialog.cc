/*
 * Reports a failed start through GTK when a display can be opened and through standard error
 * otherwise, and tells the caller which it was.
 */
#include "platform/startup-dialog/startup-dialog.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace tolvane::platform::startup_dialog {
namespace {

bool display_named() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

Shown show_startup_error(const std::string& title, const std::string& text) {
  // gtk_init_check returns false where gtk_init would end the process, which keeps the fallback
  // reachable.
  if (!display_named() || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return Shown::Stderr;
  }
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop follows, so the pending events are handled here to let the box leave the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return Shown::Dialog;
}

}  // namespace tolvane::platform::startup_dialog
