// The desktop shell: a GTK 3 main loop and WebKitGTK web views. Pages come from the asset table
// through the "tolvane" URI scheme, calls arrive through a script message handler, and answers,
// channel frames and events go back by evaluating script in the page.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "src/manifest/asset-data.h"
#include "src/manifest/grant-table.h"

namespace tolvane::platform::shell::desktop {

struct DesktopOptions {
  const manifest::AssetTableData* assets = nullptr;  // the front end; required
  std::shared_ptr<const manifest::GrantTables> grants;  // the program's own tables when unset
  // The manifest's application identifier: it names the web view's data folder.
  std::string identifier = "net.tolvane.vpn.desktop";
  std::string product_name = "TolvaneVPN";  // the sender name of notifications
  // Where the web view keeps its storage across runs; "EBWebView" in the local-data folder of
  // `identifier` when unset.
  std::optional<std::filesystem::path> web_data_dir;
  plugins::AppIdentity identity = {};  // what "plugin:app|name" and "plugin:app|version" answer
};

// The web view's data folder for `identifier`: "$XDG_DATA_HOME/<identifier>/EBWebView", with
// "~/.local/share" when XDG_DATA_HOME is unset or not absolute.
[[nodiscard]] std::filesystem::path default_web_data_dir(const std::string& identifier);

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
