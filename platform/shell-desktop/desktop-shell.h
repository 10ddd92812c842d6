// The desktop shell: a GTK 3 main loop and WebKitGTK web views. Pages come from the asset table
// through the "tolvane" URI scheme, calls arrive through a script message handler, and answers,
// channel frames and events go back by evaluating script in the page.
#pragma once

#include <memory>

#include "platform/shell/app.h"
#include "src/manifest/asset-data.h"
#include "src/manifest/grant-table.h"

namespace tolvane::platform::shell::desktop {

struct DesktopOptions {
  const manifest::AssetTableData* assets = nullptr;  // the front end; required
  std::shared_ptr<const manifest::GrantTables> grants;  // the program's own tables when unset
};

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
