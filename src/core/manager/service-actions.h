// The privileged service's install, removal, reinstall and forced reinstall: the one entry that
// runs such an action, at most one at a time (the run state's service-operation flag), waits for
// the service to answer again where the action needs it, and republishes the run state.
//
// The installer and uninstaller are the service's own programs beside it in the resource folder.
// The installer is handed the two approved cores beside the program's executable. Administrator
// means effective uid 0; only then is the uninstaller started, since it must change the service
// manager's root-owned record.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "service-client/installer.h"
#include "src/core/manager/run-state.h"
#include "src/core/manager/service-probe.h"

namespace tolvane::core::manager {

class CoreManager;
class CoreServices;

inline constexpr std::size_t kServiceIpcWaitAttempts = 61;
inline constexpr std::chrono::milliseconds kServiceIpcWaitInterval{500};

// The installer's inspection of the service and the cores, which a refused installation carries
// when the installer sent one.
using InstallationReport = std::optional<service_client::records::InstallationStatus>;

// The answer for a decision that is no action.
[[nodiscard]] Status check_service_action_allowed(const ServiceReadiness& decision);

// "zelto-mihomo" and "zelto-mihomo-alpha" beside the program's executable.
[[nodiscard]] Result<std::vector<service_client::ApprovedCore>> approved_cores(CoreServices& services);
// A refused installation fills `report` when one is given.
runtime::Task<Status> install_service_with_installer(CoreServices& services,
                                                     std::vector<service_client::ApprovedCore> cores, bool core_only,
                                                     InstallationReport* report = nullptr);
runtime::Task<Status> uninstall_service_with_uninstaller(CoreServices& services);
// Hands a newly installed core executable to the service for approval: the installer with that one
// core, core-only, so the service itself is not reinstalled. A path without a last name is
// "core has no filename" and starts nothing.
runtime::Task<Status> install_core_through_service_installer(CoreServices& services, std::filesystem::path core);
// The action's step, its failure wrapped in "<label> failed".
runtime::Task<Status> run_service_action(CoreServices& services, ServiceAction action,
                                         InstallationReport* report = nullptr);
// 61 readiness attempts 500 ms apart; else "service IPC did not become available".
runtime::Task<Status> wait_for_service_ipc(std::shared_ptr<CoreManager> manager);

// Waits while another service operation is in flight, then begins one: the slot the privileged
// actions, the backup restore and the service operation commands share.
runtime::Task<ServiceOperation> wait_for_service_operation(CoreRunState& state);

// Refused with "service operation already running" while one is in flight.
runtime::Task<Status> run_privileged_service_action(std::shared_ptr<CoreManager> manager, ServiceReadiness decision);
// The same in an operation the caller began, which ends with the action (before the tray rebuild);
// a refused installation fills `report` when one is given.
runtime::Task<Status> run_privileged_service_action(std::shared_ptr<CoreManager> manager, ServiceOperation operation,
                                                    ServiceReadiness decision, InstallationReport* report = nullptr);

}  // namespace tolvane::core::manager
