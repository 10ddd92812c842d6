/*
 * Queries the service manager by name and turns the one record it gets into a verdict. All three
 * functions begin with that query and differ in how they take a NotFound error: verifying a pipe's
 * server treats it as a failure, confirming a stop treats it as success, and the registration
 * check answers false. Any other query error goes back to the caller with context added.
 */
#include "service-client/registered-service.h"

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "service-client/core-execution-lock.h"

namespace tolvane::service_client {

namespace sm = platform::service_manager;

namespace {

constexpr std::string_view kMismatch = "Windows named-pipe server does not match the registered LocalSystem service process";

Error invalid_status(std::uint32_t code) {
  return Error(fmt::format("invalid unsigned integer for the target type: {}", code)).context("invalid service status value");
}

}  // namespace

Status verify_registered_service(const ServiceManagerSettings& settings, pid_t server_pid, uid_t server_uid) {
  auto record = sm::query_service(settings, kServiceName);
  if (!record)
    return fail(std::move(record).error().context(fmt::format("failed to query registered service {}", kServiceName)));
  // The code is checked before it is compared, so an unknown state is reported as such and not as
  // a mismatch.
  if (!sm::state_display_name(record->state))
    return fail(invalid_status(record->state).context(fmt::format("failed to query status for service {}", kServiceName)));
  // The account as text, cases folded in A to Z only.
  std::string account = record->account ? ascii_lower(utf8_lossy(*record->account)) : std::string();
  bool running = record->state == static_cast<std::uint32_t>(sm::ServiceStateCode::Running);
  // "LocalSystem" and "NT AUTHORITY\SYSTEM" both match after folding; an absent account never
  // does.
  bool local_system = record->account && (account == "localsystem" || account == "nt authority\\system");
  // The zero test comes first because a pid of 0 would otherwise equal a record that holds pid 0.
  if (server_pid == 0 || !running || record->pid != static_cast<std::uint32_t>(server_pid) || !local_system ||
      server_uid != 0)
    return fail(std::string(kMismatch));
  return {};
}

Status ensure_service_stopped(const ServiceManagerSettings& settings) {
  auto record = sm::query_service(settings, kServiceName);
  if (!record) {
    if (record.error().is(ErrorKind::NotFound)) return {};
    return fail(std::move(record).error().context("cannot confirm that the service has stopped"));
  }
  auto name = sm::state_display_name(record->state);
  if (!name) return fail(invalid_status(record->state));
  // Every other state that has a name, Running among them, blocks the fallback.
  if (record->state != static_cast<std::uint32_t>(sm::ServiceStateCode::Stopped))
    return fail(fmt::format("service is {}; Sidecar fallback requires a stopped service", *name));
  return {};
}

Result<bool> is_service_registered(const ServiceManagerSettings& settings, std::string_view name) {
  auto record = sm::query_service(settings, name);
  if (record) return true;
  if (record.error().is(ErrorKind::NotFound)) return false;
  return fail(std::move(record).error().context("IO error in winapi call"));
}

}  // namespace tolvane::service_client
