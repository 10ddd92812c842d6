/*
 * Looks for updates in the background and leaves a downloaded package in the cache for a later
 * start. After a first delay the task runs one cycle after another, each passing through the
 * setting, the pending flag, the endpoint check, the release notes and the cache or download.
 * `UpdaterState` links it to the switch-off, which cancels the cycle's token and clears the
 * pending flag. A cycle sets that flag only after checking token and setting again under the
 * update lock.
 */
#include "src/core/updater/silent-updater.h"

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/logging/log.h"
#include "libs/runtime/cancellation-token.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/notify/notification.h"
#include "src/core/updater/check.h"
#include "src/core/updater/package-download.h"
#include "src/core/updater/update-cache.h"

namespace tolvane::core::updater {

namespace {

// Only an explicit false switches automatic checks off.
runtime::Task<bool> auto_check_enabled() {
  auto store = co_await config::Config::global();
  // An unset optional is unequal to false, so a missing setting counts as enabled.
  co_return store->settings()->latest()->auto_check_update != false;
}

// "break change" anywhere in the lower-cased notes.
bool announces_break(const std::optional<std::string>& notes) {
  if (!notes) return false;
  // Of the letters outside ASCII, full Unicode lower-casing turns only the Kelvin sign into one of
  // the marker's letters ("k"); every other letter of the marker lower-cases as ASCII does.
  std::string lower;
  for (std::size_t i = 0; i < notes->size(); ++i) {
    // The Kelvin sign takes three bytes in UTF-8: `i += 2` skips two and the loop's increment the
    // third, so "brea" followed by that sign becomes "break". Near the end of the notes `compare`
    // clips its range, so it cannot read past them.
    if (notes->compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower += 'k';
      i += 2;
      continue;
    }
    lower += ascii_lower((*notes)[i]);
  }
  return lower.find("break change") != std::string::npos;
}

void notify_info(const UpdaterParts& parts, std::string text) {
  if (parts.notice_info) parts.notice_info(std::move(text));
  else notify::notice_message(notify::NoticeStatus::Info, std::move(text));
}

runtime::Task<Result<std::string>> fetch_package(UpdaterParts parts, AvailableUpdate update) {
  auto op = download_update_package(parts, update, ProgressHandler{});
  co_return co_await std::move(op);
}

}  // namespace

runtime::Task<Status> silent_update_cycle(UpdaterState& state, UpdaterParts parts) {
  runtime::CancellationToken token;
  // Registered before the first wait, so a switch-off at any later point of the cycle is seen by
  // the race or by the check under the lock.
  state.silent_cancel.put(token);
  const bool enabled = co_await auto_check_enabled();
  if (!enabled) {
    LOG_DEBUG(LogType::System, "Silent update skipped: auto_check_update is false");
    co_return Status{};
  }
  // Once a package is pending, later cycles stop here without asking the endpoint, until the flag
  // is cleared.
  if (state.update_pending.load()) {
    LOG_DEBUG(LogType::System, "Silent update skipped: update already pending");
    co_return Status{};
  }
  LOG_INFO(LogType::System, "Silent updater: checking for updates...");
  auto updater = plain_updater(parts);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto check = updater->check();
  auto checked = co_await std::move(check);
  if (!checked) {
    LOG_WARN(LogType::System, "Silent updater: check failed: {}", checked.error().message());
    co_return std::unexpected(std::move(checked.error()));
  }
  if (!*checked) {
    LOG_INFO(LogType::System, "Silent updater: no update available");
    co_return Status{};
  }
  AvailableUpdate update = std::move(**checked);
  const std::string version = update.version;
  LOG_INFO(LogType::System, "Silent updater: update available: v{}", version);

  // Decided before the cache and the download, so a release announced as breaking is neither
  // fetched nor marked pending; the user only gets a notice.
  if (announces_break(update.notes)) {
    LOG_INFO(LogType::System, "Silent updater: breaking change detected in v{}, notifying frontend", version);
    notify_info(parts, fmt::format("New version v{} contains breaking changes. Please update manually.", version));
    co_return Status{};
  }

  if (load_cached_update(parts, update)) {
    LOG_INFO(LogType::System, "Silent updater: v{} already cached", version);
  } else {
    LOG_INFO(LogType::System, "Silent updater: downloading v{}...", version);
    // Only the download is raced against the token. A cancel during the endpoint check does not
    // interrupt it, but takes effect here or at the check under the lock.
    auto download = runtime::until_cancelled(token, fetch_package(parts, update));
    auto raced = co_await std::move(download);
    if (!raced) {
      LOG_INFO(LogType::System, "Silent updater: download cancelled");
      co_return Status{};
    }
    if (!*raced) co_return std::unexpected(std::move(raced->error()));
    LOG_INFO(LogType::System, "Silent updater: download complete");
    std::string package = std::move(**raced);
    // A failed write ends the cycle with its error, so the pending flag is never set for a package
    // that was not stored.
    auto written = write_update_cache(package, version);
    if (!written) co_return written;
  }

  // Held until the function returns, so the last checks and the setting of the flag happen under
  // one hold of the lock.
  auto guard = co_await config::Config::acquire_update_lock();
  // Needed even after a finished download: the cancel may have come during the cache write, or a
  // cache hit may have skipped the race altogether. The setting is then read afresh, since it may
  // have changed during a long transfer.
  bool keep = !token.is_cancelled();
  if (keep) keep = co_await auto_check_enabled();
  if (!keep) {
    LOG_INFO(LogType::System, "Silent updater: auto check was disabled, discarding v{}", version);
    clean_update_cache();
    co_return Status{};
  }
  state.update_pending.store(true);
  LOG_INFO(LogType::System, "Silent updater: v{} ready for startup install on next launch", version);
  co_return Status{};
}

runtime::Task<void> silent_updater_task(std::shared_ptr<UpdaterState> state, UpdaterParts parts) {
  LOG_INFO(LogType::System, "Silent updater: background task started");
  co_await runtime::sleep(kSilentFirstDelay);
  for (;;) {
    // The cycle takes the state by reference; the shared pointer in this task's frame keeps it
    // alive across the waits.
    auto cycle = silent_update_cycle(*state, parts);
    auto done = co_await std::move(cycle);
    // An error ends only this cycle; the loop goes on and tries again after the daily delay.
    if (!done) LOG_WARN(LogType::System, "Silent updater: cycle error: {}", done.error().message());
    co_await runtime::sleep(kSilentDailyDelay);
  }
}

void start_silent_updater(std::shared_ptr<UpdaterState> state, UpdaterParts parts) {
  runtime::spawn(runtime::shared(), silent_updater_task(std::move(state), std::move(parts)));
}

void switch_off_silent_updates(UpdaterState& state) {
  // The token is cancelled first, so that a cycle still downloading stops before the flag and the
  // cache are cleared.
  state.silent_cancel.cancel();
  state.update_pending.store(false);
  clean_update_cache();
}

}  // namespace tolvane::core::updater
