// The message box of a failed start. It comes before any shell exists, so it stands alone: with a
// display it is a modal GTK error dialog with one OK button that returns once dismissed; without
// one the title and text go to standard error and nothing blocks, so a start from a script or a
// service manager never hangs on a box nobody can see.
#pragma once

#include <string>

namespace tolvane::platform::startup_dialog {

enum class Shown {
  Dialog,  // a modal dialog was shown and dismissed
  Stderr,  // no display (or GTK could not open it): the text went to standard error
};

Shown show_startup_error(const std::string& title, const std::string& text);

}  // namespace tolvane::platform::startup_dialog
