// The runtime configuration before the first core start: generated from the profiles, checked by the
// core and written to "clash-zelto.yaml", or, when any of that fails, the base configuration in its
// place and a notice that says why (sent at once and again two seconds later, for a front end that
// was not listening yet); then a bounded re-check that the runtime layer holds a configuration at all.
//
// Every wait is on the process clock. The generation holds the configuration-update lock, which
// keeps a settings change of the front end from generating beside it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/notify/contract.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::main::startup {

inline constexpr std::chrono::seconds kNoticeRepeatDelay{2};
inline constexpr std::chrono::milliseconds kVerifyFirstDelay{100};
inline constexpr std::chrono::milliseconds kVerifyLongestDelay{2000};
inline constexpr int kVerifyRetries = 10;

// What the front end is told when the start-up fell back to the base configuration.
struct StartupNotice {
  notify::NoticeStatus status;
  std::string message;
  friend bool operator==(const StartupNotice&, const StartupNotice&) = default;
};

// The mixed port checked (a failed move is recorded and ends it), the runtime configuration
// generated, checked and committed unless the move already did that, then the profiles' DNS switch
// reconciled (its failure only logged).
[[nodiscard]] runtime::Task<Status> prepare_runtime_config(std::shared_ptr<StartupServices> services);

// One generation, write and check; any failure falls back to the base configuration and answers the
// notice that fallback sent. Only a failed fallback is an error.
[[nodiscard]] runtime::Task<Result<std::optional<StartupNotice>>> generate_startup_runtime(
    std::shared_ptr<StartupServices> services);

// Nothing after a failed mixed-port move; else, while the runtime layer holds no configuration, a
// generation, retried 10 times after 100, 200, 400, 800, 1600 ms and then 2 s each. Logs its last
// failure; never fails.
[[nodiscard]] runtime::Task<void> verify_runtime_config();

}  // namespace tolvane::main::startup
