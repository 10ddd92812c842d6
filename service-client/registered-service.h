// The two checks against the service manager about the registered service "clash_zelto_service":
// that the process at the other end of its pipe is that service, running as LocalSystem, and that
// it is stopped or absent before a Sidecar takes the core over.
//
// The pipe's server is named by the kernel (SO_PEERCRED), so it cannot claim another identity: it
// must be the pid the Running record names, the record's account must be a LocalSystem form, and the
// process must run as root, which is what LocalSystem is here. Each call reads the record afresh and
// keeps nothing.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "libs/base/error.h"
#include "platform/service-manager/service-manager.h"

namespace tolvane::service_client {

using platform::service_manager::ServiceManagerSettings;

// Errors: "failed to query registered service clash_zelto_service" over the query's error (also when
// it is not registered); "failed to query status for service clash_zelto_service" over an invalid
// state; "Windows named-pipe server does not match the registered LocalSystem service process" for
// a pid of 0, a service not Running, another pid, an account absent or not LocalSystem, or a server
// that does not run as root.
[[nodiscard]] Status verify_registered_service(const ServiceManagerSettings& settings, pid_t server_pid,
                                               uid_t server_uid);

// Absent or Stopped: nothing. Errors: "cannot confirm that the service has stopped" over a query that
// failed otherwise than for an unregistered service; "invalid service status value" over "invalid
// unsigned integer for the target type: <code>"; "service is <state>; Sidecar fallback requires a
// stopped service".
[[nodiscard]] Status ensure_service_stopped(const ServiceManagerSettings& settings);

// Whether a service of this name is registered; "IO error in winapi call" over a failed query.
[[nodiscard]] Result<bool> is_service_registered(const ServiceManagerSettings& settings, std::string_view name);

}  // namespace tolvane::service_client
