// Whether a Sidecar core may take the core over: the service must have given it up, and no core
// executable may be running anywhere on the machine.
//
// The service gets one second to say, through its installation status, that it speaks this
// client's protocol and holds no core session; a service that cannot be asked or stays silent must
// at least be stopped or absent in the service manager. Then the process list is scanned for the
// core's two executables, by the file name of each process's executable compared without regard to
// ASCII case: an earlier run's core, or another user's, is refused by name and pid.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "service-client/core-execution-lock.h"
#include "service-client/service-queries.h"

namespace tolvane::service_client {

// The core's executables, and the service's, under their file names on this platform.
inline constexpr std::array<std::string_view, 2> kCoreExecutableNames = {"zelto-mihomo", "zelto-mihomo-alpha"};
inline constexpr std::string_view kServiceExecutableName = "clash-zelto-service";

// Nothing when no listed executable runs under `proc_dir`; "process <name> (PID <pid>) is still
// running; refusing a second core" for the first that does (the name as the process has it);
// "cannot inspect existing core processes" or "core process enumeration did not complete" over the
// system error when the list cannot be read. The service's executable counts only when asked for.
[[nodiscard]] Status inspect_core_processes(bool include_service_process,
                                            const std::filesystem::path& proc_dir = "/proc");

// The blocking half of the takeover check: when the service did not confirm that it gave the core
// up, the service manager must report it stopped or absent (its error is returned and no process
// list is read); then the process scan.
[[nodiscard]] Status inspect_core_processes_blocking(bool service_unconfirmed, const ServiceQueries& queries,
                                                     const std::filesystem::path& proc_dir);

// The takeover check. Errors: "service upgrade is required before Sidecar handoff" (an
// incompatible protocol, checked first); "the service has an active or recovering core session";
// "core process inspection failed" over a blocking task that panicked; otherwise the blocking
// half's error. The queries are shared because a started scan runs to its end even when the check
// is dropped.
runtime::Task<Status> verify_sidecar_takeover(std::shared_ptr<const ServiceQueries> queries,
                                              CoreExecutionSettings settings);

}  // namespace tolvane::service_client
