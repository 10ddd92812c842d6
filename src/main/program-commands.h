// `ProgramCommands`: the program's command handler and the core controller plugin it routes to.
//
// Calls named "plugin:mihomo|NAME" go to the core controller's router over the client the plugin's
// set-up registered as the application's state; every other call goes to the page's command table
// (`cmd::invoke_handler`). A name that neither knows answers the one unmatched-command text.
#pragma once

#include <memory>
#include <mutex>

#include "core-controller/client/mihomo-settings.h"
#include "platform/shell/app.h"
#include "platform/shell/commands.h"
#include "src/cmd/command-services.h"

namespace tolvane::core_controller {
class Mihomo;
}

namespace tolvane::main {

// The client's start-up settings: the Sidecar controller pipe, host 127.0.0.1, port 9090, no secret,
// 5 seconds a request.
[[nodiscard]] core_controller::MihomoConfig startup_mihomo_config();

class ProgramCommands {
 public:
  // `services` is what the page's commands call in the rest of the program.
  explicit ProgramCommands(std::shared_ptr<cmd::CommandServices> services) : services_(std::move(services)) {}
  ProgramCommands(const ProgramCommands&) = delete;
  ProgramCommands& operator=(const ProgramCommands&) = delete;

  // The "mihomo" plugin: its set-up registers the client and keeps the application handle the
  // router finds it through.
  [[nodiscard]] platform::shell::Plugin mihomo_plugin(core_controller::MihomoConfig config);
  // Answers one call; `this` outlives the shell it is handed to.
  [[nodiscard]] runtime::Task<platform::shell::CommandResult> call(platform::shell::CommandCall call);
  [[nodiscard]] platform::shell::CommandHandler handler();
  // What the page's commands call, shared (the tray's profile switch runs the page's own).
  [[nodiscard]] const std::shared_ptr<cmd::CommandServices>& shared_services() const { return services_; }
  // The registered client, or nothing before the plugin's set-up.
  [[nodiscard]] std::shared_ptr<core_controller::Mihomo> mihomo() const;
  // What the page's commands call in the rest of the program.
  [[nodiscard]] cmd::CommandServices& services() const { return *services_; }

 private:
  std::shared_ptr<cmd::CommandServices> services_;
  mutable std::mutex mu_;
  platform::shell::AppHandle app_;
};

}  // namespace tolvane::main
