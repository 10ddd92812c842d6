// The service manager's records, in place of the Windows Service Control Manager: one record per
// registered service name, saying its state (the Windows codes 1 to 7), the pid of its running
// process, its account, its start type and its last exit code.
//
// A record is a small JSON file named after the service in one machine-wide folder. Only root may
// register services, so a record is trusted only when root owns it and its folder and nobody else
// may write either; anything else is refused rather than read, since the pipe check and the
// Sidecar's checks decide on what a record says. The stand-in service and its installer write the
// records, and tests write them; a record's "deny_query" makes queries of it fail as access denied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::service_manager {

// The folder, in this order: `dir` when set; the environment variable "TOLVANE_SERVICE_MANAGER_DIR"
// (so the service and installer that a test starts use the test's folder); the machine's own.
struct ServiceManagerSettings {
  std::optional<std::filesystem::path> dir;
  [[nodiscard]] std::filesystem::path folder() const;
};
inline constexpr std::string_view kDefaultFolder = "/var/lib/tolvanevpn/service-manager";

enum class ServiceStateCode : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceRecord {
  std::uint32_t state = 1;  // a ServiceStateCode; other values are kept and refused by the readers
  std::uint32_t pid = 0;
  std::optional<std::string> account;  // "LocalSystem", "NT AUTHORITY\\SYSTEM", ...
  std::string start_type = "auto";
  std::int32_t last_exit_code = 0;
  bool deny_query = false;
};

// A query's failures a caller tells apart: ErrorKind::NotFound for a service that does not exist
// (ERROR_SERVICE_DOES_NOT_EXIST), AccessDenied for a refused query.

// The record of `name`. Errors: kind service_does_not_exist ("The specified service does not exist
// as an installed service. (os error 1060)"), kind access_denied for a denied query, or the reason a
// record or its folder is not trusted.
[[nodiscard]] Result<ServiceRecord> query_service(const ServiceManagerSettings& settings, std::string_view name);

// Registers or updates a record (root only), written whole through a temporary file and a rename.
[[nodiscard]] Status write_service(const ServiceManagerSettings& settings, std::string_view name,
                                   const ServiceRecord& record);
// Removes a record; removing one that is not there succeeds.
[[nodiscard]] Status delete_service(const ServiceManagerSettings& settings, std::string_view name);

// "Stopped", "StartPending", ... for the codes 1 to 7; nothing for others.
[[nodiscard]] std::optional<std::string_view> state_display_name(std::uint32_t state);

}  // namespace tolvane::platform::service_manager
