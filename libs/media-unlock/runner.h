// The check runner: a service index turned into its check, every check under one time limit, and
// the two ways the commands run them.
//
// A full run keeps at most four checks in flight, starts them in index order (each later one when an
// earlier one ends) and hands every record on as soon as it exists; each check's limit counts from
// its own start, on the process clock. A check that passes its limit is dropped at whatever request
// it waits for and reported as "Failed" under its display name. A task that ends abnormally (a
// panic escaped its check) is logged and leaves its service without a record in that run. Dropping a
// run cancels every check still running.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/media-unlock/check-client.h"
#include "libs/media-unlock/unlock-item.h"
#include "libs/runtime/task-type.h"

namespace tolvane::media_unlock {

inline constexpr std::chrono::seconds UNLOCK_CHECK_TIMEOUT{15};
inline constexpr std::size_t UNLOCK_MAX_PARALLEL = 4;

// One service's check. The caller keeps the client alive until the check has answered.
using UnlockCheck = std::function<runtime::Task<UnlockItem>(CheckClient&)>;
// The checks by service index.
using UnlockChecks = std::array<UnlockCheck, 12>;

// The program's table: the twelve services' checks.
[[nodiscard]] const UnlockChecks& default_unlock_checks();

// The check of `index`, its record unchanged.
[[nodiscard]] runtime::Task<UnlockItem> run_unlock_check(std::uint8_t index, CheckClient& client,
                                                         const UnlockChecks& checks = default_unlock_checks());

// The same under `limit` from the check's start; past it, "Failed" under the index's display name.
[[nodiscard]] runtime::Task<UnlockItem> run_unlock_check_with_timeout(
    std::uint8_t index, std::shared_ptr<CheckClient> client, const UnlockChecks& checks = default_unlock_checks(),
    std::chrono::nanoseconds limit = UNLOCK_CHECK_TIMEOUT);

// All twelve checks; `on_complete` sees each record as it ends, before it joins the answer, which
// lists the records in the order their checks ended. The table and the limit are the run's
// (`checks` must outlive the run).
[[nodiscard]] runtime::Task<std::vector<UnlockItem>> check_all_unlock(
    std::shared_ptr<CheckClient> client, std::function<void(const UnlockItem&)> on_complete,
    const UnlockChecks& checks = default_unlock_checks(), std::chrono::nanoseconds limit = UNLOCK_CHECK_TIMEOUT);

// The check of the service named exactly `name`, in the caller's task; "未知的流媒体检测项目: " and
// the name when no service has it, and then nothing is sent.
[[nodiscard]] runtime::Task<Result<UnlockItem>> check_unlock_by_name(
    std::string name, std::shared_ptr<CheckClient> client, const UnlockChecks& checks = default_unlock_checks(),
    std::chrono::nanoseconds limit = UNLOCK_CHECK_TIMEOUT);

}  // namespace tolvane::media_unlock
