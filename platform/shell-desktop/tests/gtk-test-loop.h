// What the GTK tests share: a `MainLoop` on the test's own thread, a pump that runs GTK until a
// condition holds, and a search of the shown toplevel windows.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/shell-desktop/desktop-services.h"

namespace tolvane::platform::shell::desktop::gtk_test {

inline MainLoop gtk_loop() {
  return MainLoop{std::this_thread::get_id(), [](std::function<void()> task) -> Status {
                    post_to_gtk_idle(std::move(task));
                    return {};
                  }};
}

// Runs the GTK loop until `done` holds; false after a limit generous enough for a loaded machine.
template <class Pred>
bool pump_until(Pred done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    gtk_main_iteration_do(FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The shown toplevel with this title that `is_kind` accepts (GTK_IS_MESSAGE_DIALOG, …), if any.
template <class Kind>
GtkWidget* find_shown_window(const std::string& title, Kind is_kind) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (is_kind(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) &&
        title == gtk_window_get_title(w))
      found = GTK_WIDGET(w);
  }
  g_list_free(all);
  return found;
}

}  // namespace tolvane::platform::shell::desktop::gtk_test
