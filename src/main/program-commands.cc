/*
 * Routes a command call by its name: names starting with the mihomo prefix go to the controller's
 * handler, the rest to the command table, and a handler that returns nothing leads to the
 * not-found answer. The prefixed route finds its client through the application handle that the
 * plugin's set-up stores, so `mu_` guards that handle between the set-up and later lookups.
 */
#include "src/main/program-commands.h"

#include <string_view>

#include "core-controller/client/mihomo-commands.h"
#include "core-controller/client/mihomo.h"
#include "platform/shell/arg-reader.h"
#include "src/cmd/command-table.h"
#include "src/config/clash-temp.h"

namespace tolvane::main {
namespace {

using platform::shell::CommandCall;
using platform::shell::CommandResult;

constexpr std::string_view kMihomoRoute = "plugin:mihomo|";

runtime::Task<CommandResult> unmatched(std::string name) {
  co_return std::unexpected(platform::shell::command_not_found(name));
}

}  // namespace

core_controller::MihomoConfig startup_mihomo_config() {
  core_controller::MihomoConfig config;
  config.protocol = core_controller::Protocol::LocalSocket;
  config.socket_path = config::IClashTemp::controller_pipe_name();
  config.external_host = "127.0.0.1";
  config.external_port = core_controller::kDefaultControllerPort;
  config.timeout = std::chrono::seconds(5);
  return config;
}

platform::shell::Plugin ProgramCommands::mihomo_plugin(core_controller::MihomoConfig config) {
  return platform::shell::Plugin{"mihomo", [this, config = std::move(config)](const platform::shell::AppHandle& app) -> Status {
                                   {
                                     // The lock ends before the set-up call, so that call may
                                     // reach `mihomo()`, which takes the same non-recursive mutex.
                                     std::lock_guard lock(mu_);
                                     app_ = app;
                                   }
                                   return core_controller::mihomo_plugin_setup(config, app);
                                 }};
}

std::shared_ptr<core_controller::Mihomo> ProgramCommands::mihomo() const {
  std::lock_guard lock(mu_);
  if (!app_) return nullptr;
  return app_->state_registry().try_state<core_controller::Mihomo>();
}

runtime::Task<CommandResult> ProgramCommands::call(CommandCall call) {
  if (std::string_view(call.name).starts_with(kMihomoRoute)) {
    // Kept whole for the not-found answer: "plugin:mihomo|x" is routed as "x" but reported with
    // its prefix, and `call` has been moved away by then.
    std::string full = call.name;
    call.name.erase(0, kMihomoRoute.size());
    if (auto run = core_controller::mihomo_invoke_handler(mihomo(), std::move(call))) return std::move(*run);
    return unmatched(std::move(full));
  }
  std::string name = call.name;
  if (auto run = cmd::invoke_handler(*services_, std::move(call))) return std::move(*run);
  return unmatched(std::move(name));
}

platform::shell::CommandHandler ProgramCommands::handler() {
  return [this](CommandCall call) { return this->call(std::move(call)); };
}

}  // namespace tolvane::main
