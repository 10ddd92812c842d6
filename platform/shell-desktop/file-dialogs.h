// The desktop shell's file choosers: GTK's own file chooser dialog for opening files or folders
// and for saving a file.
//
// A chooser never blocks its caller: it is shown on the main loop and answers from its "response"
// signal, so the window keeps drawing and the back end keeps running while the user browses. The
// answer comes on the main thread exactly once; a chooser destroyed unanswered (the loop ending)
// drops its callback unrun, which the plugin layer turns into a refusal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell-desktop/desktop-services.h"
#include "platform/shell/services.h"

namespace tolvane::platform::shell::desktop {

// The chooser pattern for one extension given without its dot ("zip" → "*.[zZ][iI][pP]"), so
// "BACKUP.ZIP" is offered as well; "*" (or nothing) stands for every file.
[[nodiscard]] std::string extension_pattern(std::string_view extension);

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(MainLoop loop) : loop_(std::move(loop)) {}

  // Files (one or several) or folders. A default path that is a folder opens there; one that is
  // a file opens its folder with the file selected.
  void open(const OpenFileOptions& options, std::function<void(std::vector<std::string>)> answer) override;
  // One path to write. A bare default name is the proposed name; a path gives its folder and name
  // (an existing folder alone gives the folder). Choosing an existing file asks before replacing it.
  void save(const SaveFileOptions& options, std::function<void(std::optional<std::string>)> answer) override;

 private:
  MainLoop loop_;
};

}  // namespace tolvane::platform::shell::desktop
