/*
 * Makes backups on a schedule and on triggers, and prunes old ones. refresh_settings reads the
 * settings, publishes them on a small versioned channel and starts the scheduler once; the
 * scheduler sleeps until a backup is due or the channel changes. Scheduled and triggered runs meet
 * in run_auto_backup, where a gate lets one run at a time and a short gap drops those that follow
 * too closely. The moment the schedule counts from is cached in memory and kept in a record across
 * restarts.
 */
#include "src/feat/backup/auto-backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/draft/draft.h"
#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/feat/backup/schedule-record.h"
#include "src/utils/dirs.h"

namespace tolvane::feat::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinimumGapSecs = 60;
constexpr std::size_t kKeptAutoBackups = 20;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
}

}  // namespace

std::string_view trigger_name(AutoBackupTrigger trigger) {
  switch (trigger) {
    case AutoBackupTrigger::Scheduled: return "Scheduled";
    case AutoBackupTrigger::GlobalMerge: return "GlobalMerge";
    case AutoBackupTrigger::GlobalScript: return "GlobalScript";
  }
  return "Scheduled";
}

// The tag goes into the file name, and is_automatic_backup_name accepts only names with one of
// these tags. After a change here, files with the old tag would no longer be pruned.
std::string_view trigger_tag(AutoBackupTrigger trigger) {
  switch (trigger) {
    case AutoBackupTrigger::Scheduled: return "scheduled";
    case AutoBackupTrigger::GlobalMerge: return "merge";
    case AutoBackupTrigger::GlobalScript: return "script";
  }
  return "scheduled";
}

std::optional<AutoBackupTrigger> trigger_for_item(std::string_view uid) {
  if (uid == "Merge") return AutoBackupTrigger::GlobalMerge;
  if (uid == "Script") return AutoBackupTrigger::GlobalScript;
  return std::nullopt;
}

AutoBackupSettings AutoBackupSettings::from(const config::IZelto& settings) {
  // Unset hours mean 24, and the value is held between one hour and a week: 0 becomes 1 and 500
  // becomes 168. Unset, the schedule is off and backups on change are on.
  std::uint64_t hours = settings.auto_backup_interval_hours.value_or(24);
  return AutoBackupSettings{std::clamp<std::uint64_t>(hours, 1, 168), settings.enable_auto_backup_schedule.value_or(false),
                            settings.auto_backup_on_change.value_or(true)};
}

runtime::Task<AutoBackupSettings> AutoBackupSettings::from_config() {
  auto store = co_await config::Config::global();
  co_return from(*store->settings()->latest());
}

// The tag goes before the last dot: "a.b.zip" with "merge" gives "a.b-auto-merge.zip". Without a
// dot it is put at the end.
std::string auto_backup_file_name(std::string_view file_name, std::string_view tag) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}-auto-{}", file_name, tag);
  return fmt::format("{}-auto-{}.{}", file_name.substr(0, dot), tag, file_name.substr(dot + 1));
}

// Decides what the cleanup may delete, so the whole name has to match: prefix, 19-character stamp
// and one known ending. "windows-backup-2024-01-02_03-04-05-auto-merge.zip" passes; the same name
// without "-auto-merge" does not, which keeps other backups out of the pruning.
bool is_automatic_backup_name(std::string_view name) {
  constexpr std::string_view kPrefix = "windows-backup-";
  constexpr std::size_t kStamp = 19;  // "%Y-%m-%d_%H-%M-%S"
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kStamp) return false;
  std::string_view stamp = name.substr(kPrefix.size(), kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // Separators stand at 4, 7, 13 and 16 as dashes and at 10 as an underscore; the remaining
    // places must be digits. The digits are not checked as a real date.
    char sep = i == 10 ? '_' : (i == 4 || i == 7 || i == 13 || i == 16) ? '-' : '\0';
    if (sep ? stamp[i] != sep : !digit) return false;
  }
  std::string_view rest = name.substr(kPrefix.size() + kStamp);
  for (auto t : {AutoBackupTrigger::Scheduled, AutoBackupTrigger::GlobalMerge, AutoBackupTrigger::GlobalScript})
    if (rest == fmt::format("-auto-{}.zip", trigger_tag(t))) return true;
  return false;
}

// Counts from the later of the two moments and returns 0 when a backup is due. Moments after now
// are ignored, so a clock set back cannot postpone the backup; with no usable moment it is due at
// once. With since 1000, interval 1 and now 2800, 1800 seconds have passed and 1800 remain.
std::int64_t seconds_until_scheduled_backup(std::optional<std::int64_t> since, std::optional<std::int64_t> retry_from,
                                            std::uint64_t interval_hours, std::int64_t now) {
  std::optional<std::int64_t> base;
  for (auto moment : {since, retry_from})
    if (moment && *moment <= now && (!base || *moment > *base)) base = moment;
  if (!base) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The hours are capped before the multiplication so that the seconds fit the signed type.
  const std::int64_t interval =
      static_cast<std::int64_t>(std::min<std::uint64_t>(interval_hours, static_cast<std::uint64_t>(kMax / 3600))) * 3600;
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, *base, &elapsed)) elapsed = kMax;
  return elapsed >= interval ? 0 : interval - elapsed;
}

runtime::Task<Status> cleanup_old_auto_backups() {
  // The directory work runs as a blocking task, so it does not hold up a thread that drives
  // coroutines.
  auto op = runtime::spawn_blocking([]() -> Status {
    fs::path dir = TVN_TRY(utils::dirs::local_backup_dir());
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    fs::directory_iterator it(dir, ec);
    if (ec) {
      LOG_WARN(LogType::Backup, "Failed to read backup directory: {}", ec.message());
      return {};
    }
    std::vector<std::pair<fs::path, std::int64_t>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code st;
      if (!fs::is_regular_file(it->path(), st)) continue;
      if (!is_automatic_backup_name(it->path().filename().string())) continue;
      struct stat meta{};
      // A file whose time cannot be read gets 0 and therefore sorts as the oldest, first in line
      // for removal.
      std::int64_t key = ::stat(it->path().c_str(), &meta) == 0 && meta.st_mtime > 0 ? meta.st_mtime : 0;
      found.emplace_back(it->path(), key);
    }
    // An error while stepping also ends the loop. It is returned before anything is deleted, so a
    // partial listing is not pruned.
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    if (found.size() <= kKeptAutoBackups) return {};
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // The oldest come first, so this leaves the newest kKeptAutoBackups: with 23 found, indexes 0
    // to 2 are removed. One failed removal is logged and the others go on.
    for (std::size_t i = 0; i + kKeptAutoBackups < found.size(); ++i) {
      std::error_code rm;
      fs::remove(found[i].first, rm);
      if (rm) LOG_WARN(LogType::Backup, "Failed to remove auto backup {}: {}", found[i].first.string(), rm.message());
    }
    return {};
  });
  co_return co_await std::move(op);
}

std::shared_ptr<AutoBackupManager> AutoBackupManager::create(SettingsReader read, Creator make) {
  return std::shared_ptr<AutoBackupManager>(new AutoBackupManager(std::move(read), std::move(make)));
}

AutoBackupManager::AutoBackupManager(SettingsReader read, Creator make)
    : read_(std::move(read)), make_(std::move(make)), channel_ticket_(std::make_shared<runtime::OneShot<bool>>()),
      settled_(std::make_shared<runtime::OneShot<bool>>()), run_lock_(std::make_shared<draft::EditGate>()) {}

AutoBackupManager::~AutoBackupManager() = default;

AutoBackupSettings AutoBackupManager::settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

void AutoBackupManager::publish(const AutoBackupSettings& settings) {
  std::shared_ptr<runtime::OneShot<bool>> woken;
  {
    std::lock_guard lock(channel_mu_);
    channel_value_ = settings;
    ++channel_version_;
    // The old ticket is taken out and replaced under the same lock that raises the version. A
    // waiter thus either sees the new version or holds the ticket that is set below, after the
    // lock is released.
    woken = std::exchange(channel_ticket_, std::make_shared<runtime::OneShot<bool>>());
  }
  woken->set(true);
}

// Returns at once if the channel has moved past seen, otherwise waits. Only the latest value is
// kept, so several publishes in a row are seen as one change. No value means the channel is
// closed.
runtime::Task<std::optional<AutoBackupSettings>> AutoBackupManager::next_settings(std::uint64_t& seen) {
  for (;;) {
    std::shared_ptr<runtime::OneShot<bool>> ticket;
    {
      std::lock_guard lock(channel_mu_);
      if (channel_closed_) co_return std::nullopt;
      if (channel_version_ != seen) {
        seen = channel_version_;
        co_return channel_value_;
      }
      ticket = channel_ticket_;
    }
    co_await ticket->wait();  // the version tells what changed
  }
}

runtime::Task<void> AutoBackupManager::refresh_settings() {
  auto self = shared_from_this();  // the manager outlives this refresh, whoever awaits it
  auto read = read_();
  AutoBackupSettings fresh = co_await std::move(read);
  AutoBackupSettings before;
  {
    std::unique_lock lock(settings_mu_);
    // The old settings are taken in the same step that stores the new, so the switch from off to
    // on is judged against exactly what was replaced.
    before = std::exchange(settings_, fresh);
  }
  // The start-up's refresh takes the schedule as the last run left it; switched on later, it counts
  // from now, and the record keeps that across restarts.
  const bool first = !refreshed_.exchange(true);
  if (!first && !before.schedule_enabled && fresh.schedule_enabled) {
    auto record = count_schedule_from(now_secs());
    co_await std::move(record);
  }
  // Publishing comes before the start, so a new scheduler finds these settings in the channel. The
  // schedule's new starting moment is recorded before both; otherwise the scheduler could see an
  // old or empty one and back up at once.
  publish(fresh);
  start_scheduler(fresh);
}

void AutoBackupManager::mark_settled() {
  settled_flag_.store(true);
  settled_->set(true);
}

void AutoBackupManager::close() {
  std::shared_ptr<runtime::OneShot<bool>> woken;
  {
    std::lock_guard lock(channel_mu_);
    channel_closed_ = true;
    // The ticket is set but not replaced, as later callers see the closed flag before they would
    // wait.
    woken = channel_ticket_;
  }
  woken->set(true);
  settled_->set(true);  // a scheduler still waiting for the start-up ends too
}

bool AutoBackupManager::channel_closed() {
  std::lock_guard lock(channel_mu_);
  return channel_closed_;
}

// Reads the record on first use and answers from memory afterwards. The lock is not held over the
// file read, which is why the known flag is checked again. A failed read counts as no record and
// is not tried again.
runtime::Task<std::optional<std::int64_t>> AutoBackupManager::schedule_since() {
  {
    std::lock_guard lock(since_mu_);
    if (since_known_) co_return since_;
  }
  auto read = runtime::spawn_blocking([] { return read_schedule_record(); });
  auto loaded = co_await std::move(read);
  std::lock_guard lock(since_mu_);
  // A switch-on or a backup recorded while the file was read is newer than what it held.
  if (!since_known_) {
    since_known_ = true;
    if (loaded && *loaded) since_ = **loaded;
  }
  co_return since_;
}

runtime::Task<void> AutoBackupManager::count_schedule_from(std::int64_t since) {
  {
    std::lock_guard lock(since_mu_);
    // Memory is updated before the write, so the scheduler uses the new moment even if saving
    // fails.
    since_known_ = true;
    since_ = since;
  }
  // Each write puts down the latest moment, so writes that overtake each other still end right.
  auto write = runtime::spawn_blocking([self = shared_from_this()]() -> Status {
    // This lock keeps the file writes apart, and the value is read only once it is held. If
    // moments 100 and 200 are recorded in quick succession, whichever write comes last finds 200.
    std::lock_guard writing(self->record_mu_);
    std::optional<std::int64_t> latest;
    {
      std::lock_guard lock(self->since_mu_);
      latest = self->since_;
    }
    return latest ? write_schedule_record(*latest) : Status{};
  });
  if (Status written = co_await std::move(write); !written)
    LOG_WARN(LogType::Backup, "Failed to save the backup schedule: {}", written.error().full());
}

void AutoBackupManager::start_scheduler(const AutoBackupSettings& settings) {
  if (!settings.schedule_enabled) return;
  // The exchange lets only the first caller spawn. Switching the schedule off does not end that
  // task; it waits on the channel, so switching on again needs no second one.
  if (scheduler_started_.exchange(true)) return;
  auto handle = runtime::spawn(scheduler_task());
  static_cast<void>(handle);  // detached: it follows the channel for the life of the manager
}

runtime::Task<void> AutoBackupManager::scheduler_task() {
  auto self = shared_from_this();
  // A backup due since before the start waits for the start-up to settle rather than run amid it.
  if (!settled_flag_.load()) {
    auto settle = runtime::timeout(kSettleLimit, settled_->wait());
    discard(co_await std::move(settle), "past the limit the schedule goes on without the start-up");
  }
  std::uint64_t seen = 0;
  AutoBackupSettings current;
  {
    std::lock_guard lock(channel_mu_);
    // Version and value are taken under one lock. Read apart, a publish in between could be marked
    // as seen while its value was missed.
    seen = channel_version_;
    current = channel_value_;
  }
  std::optional<std::int64_t> retry_from;
  while (!channel_closed()) {
    // While the schedule is off there is no due time, so only a change or the closing of the
    // channel wakes the loop.
    if (!current.schedule_enabled) {
      auto next = next_settings(seen);
      auto changed = co_await std::move(next);
      if (!changed) break;
      current = *changed;
      continue;
    }
    auto since_op = schedule_since();
    const std::optional<std::int64_t> since = co_await std::move(since_op);
    const std::int64_t wait = seconds_until_scheduled_backup(since, retry_from, current.interval_hours, now_secs());
    if (wait > 0) {
      // One sleep is limited to kLongestWait even if the backup is due much later, so a change of
      // the wall clock is noticed within that time.
      const auto limit = std::min<std::chrono::seconds>(std::chrono::seconds(wait), kLongestWait);
      auto next = runtime::timeout(limit, next_settings(seen));
      auto changed = co_await std::move(next);
      // No outer value means the time ran out; an outer value without an inner one means the
      // channel was closed.
      if (changed) {
        if (!*changed) break;
        current = **changed;
      }
      continue;  // the due time is looked at again, from the record and the wall clock
    }
    auto run = run_auto_backup(AutoBackupTrigger::Scheduled);
    auto made = co_await std::move(run);
    // Without a new starting point the failed backup would still be due, and the loop would try
    // again at once. retry_from holds it back and is dropped after the next success.
    if (!made) LOG_WARN(LogType::Backup, "Scheduled auto backup failed: {}", made.error().log_text());
    // A run that made none (failed, or refused for a backup just made) waits a full interval.
    if (made && *made) retry_from.reset();
    else retry_from = now_secs();
  }
}

void AutoBackupManager::trigger_backup(AutoBackupTrigger trigger) {
  auto run = [](std::shared_ptr<AutoBackupManager> self, AutoBackupTrigger t) -> runtime::Task<void> {
    auto op = self->create_auto_backup(t);
    if (Status made = co_await std::move(op); !made)
      LOG_WARN(LogType::Backup, "Auto backup execution failed ({}): {}", trigger_name(t), made.error().log_text());
  };
  // The coroutine gets the manager as a shared pointer parameter, which keeps it alive until the
  // run is over.
  auto handle = runtime::spawn(run(shared_from_this(), trigger));
  static_cast<void>(handle);  // nobody waits for a triggered run; its failure is logged
}

bool AutoBackupManager::within_gap() const {
  std::int64_t last = last_backup_at_.load();
  // 0 stands for no backup since the manager was created, as this moment is not read from the
  // record. With a last backup at 1000, a run at 1059 is refused and one at 1060 may go on.
  if (last == 0) return false;
  std::int64_t since = 0;
  // Saturating: a clock set far back reads as "too soon", never as an overflow.
  if (__builtin_sub_overflow(now_secs(), last, &since)) since = std::numeric_limits<std::int64_t>::min();
  return since < kMinimumGapSecs;
}

// A run that was skipped counts as success here; only a real failure becomes an error.
runtime::Task<Status> AutoBackupManager::create_auto_backup(AutoBackupTrigger trigger) {
  auto run = run_auto_backup(trigger);
  auto made = co_await std::move(run);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return Status{};
}

// Gives true when a backup was made, false when the settings or the gap ruled it out, and an error
// when making it failed.
runtime::Task<Result<bool>> AutoBackupManager::run_auto_backup(AutoBackupTrigger trigger) {
  AutoBackupSettings gate = settings();
  if (!(trigger == AutoBackupTrigger::Scheduled ? gate.schedule_enabled : gate.on_change)) co_return false;
  if (within_gap()) co_return false;
  auto lock = draft::wait_gate(run_lock_);
  draft::DraftEditGuard held = co_await std::move(lock);
  // The run that held the gate may have just finished a backup, so the gap is checked again. The
  // first check spares a needless wait for the gate.
  if (within_gap()) co_return false;
  std::string tag(trigger_tag(trigger));
  auto make = make_([tag](const std::string& name) { return auto_backup_file_name(name, tag); });
  auto stored = co_await std::move(make);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  const std::int64_t made_at = now_secs();
  // Set only after success and while the gate is held, so a failed attempt does not block the next
  // one and a waiting run sees the new moment.
  last_backup_at_.store(made_at);
  // Only scheduled backups move the schedule; one made on a change leaves the next due time as it
  // was.
  if (trigger == AutoBackupTrigger::Scheduled) {
    auto record = count_schedule_from(made_at);
    co_await std::move(record);
  }
  auto prune = cleanup_old_auto_backups();
  // The backup already exists at this point, so a failed cleanup is logged and the run still
  // counts as made.
  if (Status pruned = co_await std::move(prune); !pruned)
    LOG_WARN(LogType::Backup, "Failed to cleanup old auto backups: {}", pruned.error().log_text());
  LOG_INFO(LogType::Backup, "Auto backup created ({}): {}", trigger_name(trigger), *stored);
  co_return true;
}

}  // namespace tolvane::feat::backup
