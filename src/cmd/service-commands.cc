// The page's install, reinstall, repair and removal of the privileged service, the one operation
// behind the first three, and the core's last log lines wherever the core runs.
#include <string>
#include <variant>
#include <vector>

#include "libs/runtime/task.h"
#include "service-client/service-ipc.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/cmd/service-operation.h"
#include "src/core/manager/core-handover.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/lifecycle.h"
#include "src/core/manager/service-actions.h"
#include "src/core/manager/service-mode.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {

namespace {

using core::manager::ServiceAction;
using core::manager::ServiceReading;

// Translates the requested action into the decision that `run_privileged_service_action` is
// handed, so that function runs what the page asked for. A repair arrives here as
// `ForceReinstall`.
ServiceReading::Kind decision_of(ServiceAction action) {
  switch (action) {
    case ServiceAction::Install: return ServiceReading::Kind::InstallRequired;
    case ServiceAction::Uninstall: return ServiceReading::Kind::UninstallRequired;
    case ServiceAction::Reinstall: return ServiceReading::Kind::ReinstallRequired;
    case ServiceAction::ForceReinstall: return ServiceReading::Kind::ForceReinstallRequired;
  }
  // Reached only by a value that no case names; without it the function would run off its end,
  // which is undefined behaviour.
  return ServiceReading::Kind::InstallRequired;
}

// Turns the operation's two results into the page's: an error becomes a rejection, an outcome
// becomes its own JSON text. `code` is a view that is kept across suspensions, so its characters
// must outlive the task; the callers below pass constants from `codes`.
runtime::Task<CommandResult> answer_service_operation(CommandServices& services, ServiceAction action,
                                                      std::string_view code) {
  auto op = run_service_operation(services.core_manager().shared_from_this(), action, code);
  auto outcome = co_await std::move(op);
  if (!outcome) co_return reject(std::move(outcome).error());
  co_return platform::shell::text_answer(outcome->to_json());
}

// The service's copy of its core's output. Every failure on the way is an empty list: the page's log
// view only shows what there is, and the client has already logged what it could not reach.
runtime::Task<std::vector<std::string>> service_core_logs(std::shared_ptr<core::manager::CoreManager> manager) {
  // This reference and `session` below borrow from the manager; the by-value `manager` parameter
  // stays in the coroutine's frame and keeps them usable across the awaits.
  core::manager::CoreServices& core_services = manager->services();
  auto home = core_services.home_dir();
  if (!home || !core_services.service_ipc) co_return std::vector<std::string>{};
  auto credentials = core::manager::load_or_create_owner_token(*home);
  if (!credentials) co_return std::vector<std::string>{};
  auto& session = manager->service_session();
  // The generation this reader acts for, should the service say the owner's session is gone.
  const std::uint64_t generation = session.monitor_generation.load();
  service_client::records::ServiceRequest body{std::move(*credentials), session.slot.session(), std::monostate{}};
  // The request is given the client by dereference, so this copy of the handle stays in the frame
  // until the answer has come.
  auto client = core_services.service_ipc;
  auto send = service_client::send_service_request(*client, service_client::ServiceIpcMethod::Get,
                                                   service_client::ServiceIpcEndpoint::ClashLogs, std::move(body),
                                                   core::manager::kServiceRequestLimit);
  auto text = co_await std::move(send);
  if (!text) co_return std::vector<std::string>{};
  auto reply = service_client::records::read_logs_response(*text);
  if (!reply) co_return std::vector<std::string>{};
  // Success without data is an empty list too, not an error.
  if (reply->code == 0) co_return reply->data.value_or(std::vector<std::string>{});
  // This code is treated as the owner having been displaced. The status change is handled to its
  // end, with the generation read before the request, and only then is the empty list answered.
  if (reply->code == 1002) {
    auto check = core::manager::handle_owner_status_change(manager, generation, std::nullopt,
                                                           core::manager::OwnerLossReason::Displaced);
    co_await std::move(check);
  }
  co_return std::vector<std::string>{};
}

}  // namespace

// Cores "a" rejected for "x", "b" not rejected and "c" rejected for "y" give "a: x", a line feed,
// then "c: y".
std::optional<std::string> rejected_cores_reason(const service_client::records::InstallationStatus& status) {
  std::string reason;
  for (const auto& core : status.cores) {
    const auto* rejected = std::get_if<service_client::records::CoreRejected>(&core.availability);
    if (!rejected) continue;
    // The separator goes before each line but the first, so the text never ends in a line feed.
    if (!reason.empty()) reason += '\n';
    reason += core.name + ": " + rejected->reason;
  }
  // `run_service_operation` takes none as "no core was rejected" and then reports the action's own
  // failure instead of going on in Sidecar mode.
  if (reason.empty()) return std::nullopt;
  return reason;
}

// Ends in one of three ways: installed, a failure, or, when the action failed and the report names
// rejected cores, a continuation in Sidecar mode that still counts as success.
runtime::Task<std::expected<core::manager::ServiceActionOutcome, CommandError>> run_service_operation(
    std::shared_ptr<core::manager::CoreManager> manager, ServiceAction action, std::string_view code) {
  // Declared outside the block because it must outlive the maintenance lock: the continuation and
  // the answer both read it after the release.
  std::optional<std::string> sidecar_reason;
  {
    // Taken before the wait for the operation slot and held to the end of this block, so it also
    // covers the stop and the privileged action.
    auto maintenance = co_await manager->lock_maintenance();
    auto wait = core::manager::wait_for_service_operation(manager->run_state());
    core::manager::ServiceOperation operation = co_await std::move(wait);
    // A plain install leaves the core alone. For the two replacing actions a failed stop ends the
    // operation here, before any privileged action has run.
    if (action == ServiceAction::Reinstall || action == ServiceAction::ForceReinstall) {
      auto stop = core::manager::stop_core_inner(manager);
      if (Status stopped = co_await std::move(stop); !stopped) co_return std::unexpected(error_code_of(stopped.error(), code));
    }
    // Filled through the pointer passed below, so it has to stay in this frame until the action
    // has been awaited.
    core::manager::InstallationReport report;
    auto run = core::manager::run_privileged_service_action(manager, std::move(operation),
                                                            {decision_of(action), {}}, &report);
    Status done = co_await std::move(run);
    if (done) co_return core::manager::ServiceActionOutcome::Installed();
    if (report) sidecar_reason = rejected_cores_reason(*report);
    // Without a report, or with one that names no rejected core, the action's own error is
    // answered under the caller's `code`.
    if (!sidecar_reason) co_return std::unexpected(error_code_of(done.error(), code));
  }
  // The continuation takes the core manager's own locks; the operation has ended before it.
  auto continuation = core::manager::continue_with_sidecar(manager, sidecar_reason);
  // The action's error is no longer answered from here on: a failure now concerns the Sidecar
  // start and carries that code instead of `code`.
  if (Status continued = co_await std::move(continuation); !continued)
    co_return std::unexpected(error_code_of(continued.error(), codes::kServiceSidecarFailed));
  // The dereference is sound because the block above returns whenever the reason is missing.
  co_return core::manager::ServiceActionOutcome::Sidecar(std::move(*sidecar_reason));
}

namespace body {

// Not a coroutine itself: it hands back the shared operation's task, as the next two do, and they
// differ only in action and failure code.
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

// Goes through the core manager's own removal, which includes the Sidecar start, and not through
// `run_service_operation`; success answers null.
runtime::Task<CommandResult> uninstall_service(CommandServices& services, Args) {
  auto op = core::manager::uninstall_service_and_start_sidecar(services.core_manager().shared_from_this());
  Status removed = co_await std::move(op);
  if (!removed) co_return reject(error_code_of(removed.error(), codes::kServiceUninstallFailed));
  co_return Json();
}

// The running mode is read once: a core that changes mode meanwhile is read on the next call.
runtime::Task<CommandResult> get_clash_logs(CommandServices& services, Args) {
  auto manager = services.core_manager().shared_from_this();
  switch (manager->run_state().running_mode()) {
    // The manager's own log is at hand in this mode, so no request is sent; only Service mode goes
    // on to ask the service.
    case core::manager::RunningMode::Sidecar: co_return Json(manager->core_log().snapshot());
    case core::manager::RunningMode::NotRunning: co_return Json::array();
    case core::manager::RunningMode::Service: break;
  }
  auto fetch = service_core_logs(std::move(manager));
  co_return Json(co_await std::move(fetch));
}

}  // namespace body
}  // namespace tolvane::cmd
