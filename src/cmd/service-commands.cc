// The page's install, reinstall and repair of the privileged service, and the one operation behind
// them.
#include <string>
#include <variant>

#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/cmd/service-operation.h"
#include "src/core/manager/core-handover.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/service-actions.h"

namespace tolvane::cmd {

namespace {

using core::manager::ServiceAction;
using core::manager::ServiceReading;

ServiceReading::Kind decision_of(ServiceAction action) {
  switch (action) {
    case ServiceAction::Install: return ServiceReading::Kind::InstallRequired;
    case ServiceAction::Uninstall: return ServiceReading::Kind::UninstallRequired;
    case ServiceAction::Reinstall: return ServiceReading::Kind::ReinstallRequired;
    case ServiceAction::ForceReinstall: return ServiceReading::Kind::ForceReinstallRequired;
  }
  return ServiceReading::Kind::InstallRequired;
}

runtime::Task<CommandResult> answer_service_operation(CommandServices& services, ServiceAction action,
                                                      std::string_view code) {
  auto op = run_service_operation(services.core_manager().shared_from_this(), action, code);
  auto outcome = co_await std::move(op);
  if (!outcome) co_return reject(std::move(outcome).error());
  co_return Json::parse(outcome->to_json());
}

}  // namespace

std::optional<std::string> rejected_cores_reason(const service_client::records::InstallationStatus& status) {
  std::string reason;
  for (const auto& core : status.cores) {
    const auto* rejected = std::get_if<service_client::records::CoreRejected>(&core.availability);
    if (!rejected) continue;
    if (!reason.empty()) reason += '\n';
    reason += core.name + ": " + rejected->reason;
  }
  if (reason.empty()) return std::nullopt;
  return reason;
}

runtime::Task<std::expected<core::manager::ServiceActionOutcome, CommandError>> run_service_operation(
    std::shared_ptr<core::manager::CoreManager> manager, ServiceAction action, std::string_view code) {
  std::optional<std::string> sidecar_reason;
  {
    auto wait = core::manager::wait_for_service_operation(manager->run_state());
    core::manager::ServiceOperation operation = co_await std::move(wait);
    if (action == ServiceAction::Reinstall || action == ServiceAction::ForceReinstall) {
      auto stop = core::manager::stop_core_inner(manager);
      if (Status stopped = co_await std::move(stop); !stopped) co_return std::unexpected(error_code_of(stopped.error(), code));
    }
    core::manager::InstallationReport report;
    auto run = core::manager::run_privileged_service_action(manager, std::move(operation),
                                                            {decision_of(action), {}}, &report);
    Status done = co_await std::move(run);
    if (done) co_return core::manager::ServiceActionOutcome::Installed();
    if (report) sidecar_reason = rejected_cores_reason(*report);
    if (!sidecar_reason) co_return std::unexpected(error_code_of(done.error(), code));
  }
  // The continuation takes the core manager's own locks; the operation has ended before it.
  auto continuation = core::manager::continue_with_sidecar(manager, sidecar_reason);
  if (Status continued = co_await std::move(continuation); !continued)
    co_return std::unexpected(error_code_of(continued.error(), codes::kServiceSidecarFailed));
  co_return core::manager::ServiceActionOutcome::Sidecar(std::move(*sidecar_reason));
}

namespace body {

runtime::Task<CommandResult> install_service(CommandServices& services, Args) {
  return answer_service_operation(services, ServiceAction::Install, codes::kServiceInstallFailed);
}

runtime::Task<CommandResult> reinstall_service(CommandServices& services, Args) {
  return answer_service_operation(services, ServiceAction::Reinstall, codes::kServiceReinstallFailed);
}

runtime::Task<CommandResult> repair_service(CommandServices& services, Args) {
  return answer_service_operation(services, ServiceAction::ForceReinstall, codes::kServiceRepairFailed);
}

// The user's own choice of the Sidecar: no reason, null on success.
runtime::Task<CommandResult> continue_with_sidecar(CommandServices& services, Args) {
  auto continuation = core::manager::continue_with_sidecar(services.core_manager().shared_from_this(), std::nullopt);
  Status continued = co_await std::move(continuation);
  if (!continued) co_return reject(error_code_of(continued.error(), codes::kServiceSidecarFailed));
  co_return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
