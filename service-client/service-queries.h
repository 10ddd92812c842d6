// What the core-execution lock and the Sidecar takeover check ask of the privileged service and of
// the service manager, as one small interface handed to them by their caller.
//
// The default bodies answer as a machine without the service does: no pipe to connect to, nothing
// registered, so nothing to stop. The pipe client's implementation answers from the service and the
// service manager; tests hand in doubles.
#pragma once

#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "service-client/records/installation-status.h"

namespace tolvane::service_client {

class ServiceQueries {
 public:
  virtual ~ServiceQueries() = default;

  // POST "/installation" with the named cores: the service's status, or an error when it cannot be
  // asked or refuses. Default: "Failed to connect to IPC server: service is not installed".
  virtual runtime::Task<Result<records::InstallationStatus>> inspect_installation(
      std::vector<records::ExpectedCore> cores) const;

  // Succeeds when the registered service is absent or stopped; otherwise "service is <state>;
  // Sidecar fallback requires a stopped service" or the query's error. Default: absent.
  [[nodiscard]] virtual Status ensure_service_stopped() const;

  // Whether a service of this name is registered with the service manager. Default: none is.
  [[nodiscard]] virtual Result<bool> service_registered(std::string_view name) const;
};

}  // namespace tolvane::service_client
