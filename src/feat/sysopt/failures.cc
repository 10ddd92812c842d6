/*
 * Connects error chains to the pending-failure registry by their system-proxy code, and takes the
 * operation to file them under from the task's notification scope.
 */
#include "src/feat/sysopt/failures.h"

#include <algorithm>
#include <string>

#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::sysopt {

SysproxyOperation task_operation() {
  return notify::current_notification_scope().value_or(SysproxyOperation::SystemProxyRestore);
}

bool record_sysproxy_failure(PendingFailures& registry, SysproxyOperation operation, const Error& error) {
  auto code = utils::sysproxy_code_of(error);
  if (!code) return false;
  registry.record(std::string(*code), error.full(), operation);
  return true;
}

bool is_sysproxy_failure_pending(const PendingFailures& registry, const Error& error) {
  auto code = utils::sysproxy_code_of(error);
  if (!code) return false;
  const auto entries = registry.list();
  // Only the code is compared, so an entry recorded under another operation counts as pending too.
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.code == *code; });
}

}  // namespace tolvane::feat::sysopt
