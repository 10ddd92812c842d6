// The system-proxy failures the user must see. A failure whose chain carries one of the six
// system-proxy errors is kept in the pending-failure registry under that error's code until an
// operation of the same kind succeeds; any other failure is its caller's alone.
//
// Which operation a failure belongs to is the task's: the notification scope of a settings change
// says whether it turned the proxy on or off, and a write outside one restores a setting.
#pragma once

#include "libs/base/error.h"
#include "src/core/manager/pending-failures.h"
#include "src/notify/notification.h"

namespace tolvane::feat::sysopt {

using SysproxyOperation = notify::SystemProxyOperation;
using core::manager::PendingFailures;

// The calling task's operation: its notification scope, else `SystemProxyRestore`.
[[nodiscard]] SysproxyOperation task_operation();

// Records the chain's system-proxy error under its code with the whole chain's text, and answers
// true; a chain without one changes nothing and answers false.
bool record_sysproxy_failure(PendingFailures& registry, SysproxyOperation operation, const Error& error);

// True when the chain's system-proxy error has an entry in the registry.
[[nodiscard]] bool is_sysproxy_failure_pending(const PendingFailures& registry, const Error& error);

}  // namespace tolvane::feat::sysopt
