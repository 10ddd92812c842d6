#include "src/config/startup-update.h"

#include <string>

#include <fmt/format.h>

#include "libs/runtime/sleep.h"

namespace tolvane::config {

ConfigLockGuard begin_startup_update() {
  auto gate = ConfigRoot::current().startup_update_gate();
  if (!gate->try_take()) return ConfigLockGuard(nullptr);
  return ConfigLockGuard(std::move(gate));
}

runtime::Task<Status> wait_for_startup_update(std::chrono::nanoseconds limit) {
  auto gate = ConfigRoot::current().startup_update_gate();
  if (!gate->held()) co_return Status{};
  // The permit is taken only to see it free and handed on at once, waking the next waiter.
  auto waited = co_await runtime::timeout(limit, draft::wait_gate(std::move(gate)));
  if (waited) co_return Status{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  co_return std::unexpected(Error(ErrorKind::Timeout, fmt::format("the start-up's configuration update did not end within {} s", seconds))
                                .context(std::string(kUpdateAlreadyRunning)));
}

}  // namespace tolvane::config
