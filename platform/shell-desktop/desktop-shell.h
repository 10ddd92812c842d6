// The desktop shell: a GTK 3 main loop and WebKitGTK web views. Pages come from the asset table
// through the "tolvane" URI scheme, calls arrive through a script message handler, and answers,
// channel frames and events go back by evaluating script in the page. A press inside an element
// marked `data-drag-region` starts a move of the window, as on a title bar.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell-desktop/shell-folders.h"
#include "platform/shell/app.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/manifest/app-manifest.h"

namespace tolvane::platform::shell::desktop {

struct DesktopOptions {
  // The generated context: the identity the app plugin answers, the permission tables of the gate,
  // the front end, and the identifier that names the shell's own folders. Required.
  std::shared_ptr<const manifest::AppManifest> context;
  // The shell's folders; those of the context's identifier when unset.
  std::optional<ShellFolders> folders{};
  // Where the web view keeps its storage across runs; the folders' web data when unset.
  std::optional<std::filesystem::path> web_data_dir{};
  // The program's arguments after its path: a first one that is a link of the deep-link plugin's
  // schemes is opened once the program sets its handler.
  std::vector<std::string> args{};
};

// The source of the bridge script for one window: it keeps `secret` and the message handler in a
// closure, so a call carries the secret only when it comes from the top frame's own script.
[[nodiscard]] std::string bridge_script(const std::string& secret);

class DesktopBuilder final : public Builder {
 public:
  explicit DesktopBuilder(DesktopOptions options) : options_(std::move(options)) {}
  Builder& plugin(Plugin plugin) override;
  Builder& setup(std::function<void(const AppHandle&)> hook) override;
  Builder& command_handler(CommandHandler handler) override;
  // Initialises GTK (fails without a display) and returns the application to run.
  Result<std::unique_ptr<Application>> build() override;

 private:
  DesktopOptions options_;
  std::vector<Plugin> plugins_;
  std::function<void(const AppHandle&)> setup_;
  CommandHandler commands_;
};

}  // namespace tolvane::platform::shell::desktop
