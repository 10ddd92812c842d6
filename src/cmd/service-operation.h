// The operation behind the page's install, reinstall and repair of the privileged service.
//
// It waits for the service-operation slot (the one the privileged actions and the backup restore
// share: a second caller waits its turn instead of being refused), stops the core first where the
// service is replaced, and runs the privileged action in that slot. When the installer refused the
// approved cores themselves, the program stays usable: once the slot is free again the core goes
// on in Sidecar mode, and the answer says why. It takes neither the lifecycle lock nor the
// configuration-update lock, since the core's start waits for a service operation in flight while
// it holds the former.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/task-type.h"
#include "service-client/records/installation-status.h"
#include "src/cmd/command-error.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/run-state.h"

namespace tolvane::core::manager {
class CoreManager;
}

namespace tolvane::cmd {

// One line per core the installer rejected, in its order: the name, ": " and the reason, joined by
// line feeds; none when it rejected none (missing cores and digest mismatches give no line).
[[nodiscard]] std::optional<std::string> rejected_cores_reason(const service_client::records::InstallationStatus& status);

// "installed", or "sidecar" with the rejected cores' reason; a failure carries `code` (the system
// proxy's own code when it is one), "SERVICE_SIDECAR_FAILED" for a failed continuation.
[[nodiscard]] runtime::Task<std::expected<core::manager::ServiceActionOutcome, CommandError>> run_service_operation(
    std::shared_ptr<core::manager::CoreManager> manager, core::manager::ServiceAction action, std::string_view code);

}  // namespace tolvane::cmd
