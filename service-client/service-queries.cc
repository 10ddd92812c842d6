/*
 * Answers for a machine without the service: each default ignores what it is passed and returns at
 * once, asking neither pipe nor service manager.
 */
#include "service-client/service-queries.h"

namespace tolvane::service_client {

runtime::Task<Result<records::InstallationStatus>> ServiceQueries::inspect_installation(
    std::vector<records::ExpectedCore>) const {
  co_return std::unexpected(Error("Failed to connect to IPC server: service is not installed"));
}

Status ServiceQueries::ensure_service_stopped() const { return {}; }

Result<bool> ServiceQueries::service_registered(std::string_view) const { return false; }

}  // namespace tolvane::service_client
