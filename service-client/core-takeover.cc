/*
 * Decides whether a second core may start by asking the service first and scanning the process
 * list second. The asynchronous check reduces the service's answer to one flag,
 * service_unconfirmed, and a blocking task uses that flag to choose whether the service manager
 * must be consulted before the scan. A refusal at one step ends the check there, so the first
 * objection is the one returned.
 */
#include "service-client/core-takeover.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "platform/process-snapshot/process-snapshot.h"

namespace tolvane::service_client {

namespace {

namespace snapshot = platform::process_snapshot;

constexpr std::chrono::seconds kInspectionLimit{1};

bool listed(std::string_view name, bool include_service_process) {
  for (auto core : kCoreExecutableNames)
    if (ascii_iequals(name, core)) return true;
  return include_service_process && ascii_iequals(name, kServiceExecutableName);
}

// The coroutine holds its own shared pointer, so the queries stay alive while the timed call is
// pending. The empty list asks about no particular core.
runtime::Task<Result<records::InstallationStatus>> inspect(std::shared_ptr<const ServiceQueries> queries) {
  co_return co_await queries->inspect_installation({});
}

}  // namespace

Status inspect_core_processes(bool include_service_process, const std::filesystem::path& proc_dir) {
  std::optional<snapshot::ProcessEntry> found;
  auto walked = snapshot::walk_processes(proc_dir, [&](const snapshot::ProcessEntry& entry) {
    if (!listed(entry.name, include_service_process)) return true;
    found = entry;
    return false;
  });
  if (!walked) {
    auto error = std::move(walked).error();
    if (error.is(ErrorKind::Unavailable)) return fail(std::move(error).context("cannot inspect existing core processes"));
    return fail(std::move(error).context("core process enumeration did not complete"));
  }
  if (found)
    return fail(fmt::format("process {} (PID {}) is still running; refusing a second core", found->name, found->pid));
  return {};
}

Status inspect_core_processes_blocking(bool service_unconfirmed, const ServiceQueries& queries,
                                       const std::filesystem::path& proc_dir) {
  if (service_unconfirmed) TVN_TRY(queries.ensure_service_stopped());
  // The service's own executable is left out of the scan, because a service that answered and
  // holds no core may go on running.
  return inspect_core_processes(false, proc_dir);
}

runtime::Task<Status> verify_sidecar_takeover(std::shared_ptr<const ServiceQueries> queries,
                                              CoreExecutionSettings settings) {
  // A service that does not answer within the limit is treated as one that cannot be asked.
  auto op = runtime::timeout(kInspectionLimit, inspect(queries));
  auto inspected = co_await std::move(op);
  bool service_unconfirmed = true;
  if (inspected) {
    // With the client at 2.5, a service at 2.7 that accepts revision 4 passes. One at 2.4 or 3.5
    // fails, and so does 2.7 with a minimum of 6.
    if (!records::protocol_compatible(inspected->protocol))
      co_return fail("service upgrade is required before Sidecar handoff");
    if (inspected->core_busy) co_return fail("the service has an active or recovering core session");
    service_unconfirmed = false;
  }
  // The directory is copied into the closure, so the task needs nothing from this coroutine's
  // frame.
  auto scan = runtime::spawn_blocking([queries, service_unconfirmed, proc_dir = settings.proc_dir] {
    return inspect_core_processes_blocking(service_unconfirmed, *queries, proc_dir);
  });
  auto scanned = co_await std::move(scan);
  if (!scanned && scanned.error().is(ErrorKind::JoinError))
    co_return fail(std::move(scanned).error().context("core process inspection failed"));
  co_return scanned;
}

}  // namespace tolvane::service_client
