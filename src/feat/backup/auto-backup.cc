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
  std::uint64_t hours = settings.auto_backup_interval_hours.value_or(24);
  return AutoBackupSettings{std::clamp<std::uint64_t>(hours, 1, 168), settings.enable_auto_backup_schedule.value_or(false),
                            settings.auto_backup_on_change.value_or(true)};
}

runtime::Task<AutoBackupSettings> AutoBackupSettings::from_config() {
  auto store = co_await config::Config::global();
  co_return from(*store->settings()->latest());
}

std::string auto_backup_file_name(std::string_view file_name, std::string_view tag) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}-auto-{}", file_name, tag);
  return fmt::format("{}-auto-{}.{}", file_name.substr(0, dot), tag, file_name.substr(dot + 1));
}

bool is_automatic_backup_name(std::string_view name) {
  constexpr std::string_view kPrefix = "windows-backup-";
  constexpr std::size_t kStamp = 19;  // "%Y-%m-%d_%H-%M-%S"
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kStamp) return false;
  std::string_view stamp = name.substr(kPrefix.size(), kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    char sep = i == 10 ? '_' : (i == 4 || i == 7 || i == 13 || i == 16) ? '-' : '\0';
    if (sep ? stamp[i] != sep : !digit) return false;
  }
  std::string_view rest = name.substr(kPrefix.size() + kStamp);
  for (auto t : {AutoBackupTrigger::Scheduled, AutoBackupTrigger::GlobalMerge, AutoBackupTrigger::GlobalScript})
    if (rest == fmt::format("-auto-{}.zip", trigger_tag(t))) return true;
  return false;
}

runtime::Task<Status> cleanup_old_auto_backups() {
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
      std::int64_t key = ::stat(it->path().c_str(), &meta) == 0 && meta.st_mtime > 0 ? meta.st_mtime : 0;
      found.emplace_back(it->path(), key);
    }
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    if (found.size() <= kKeptAutoBackups) return {};
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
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
      run_lock_(std::make_shared<draft::EditGate>()) {}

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
    woken = std::exchange(channel_ticket_, std::make_shared<runtime::OneShot<bool>>());
  }
  woken->set(true);
}

runtime::Task<AutoBackupSettings> AutoBackupManager::next_settings(std::uint64_t& seen) {
  for (;;) {
    std::shared_ptr<runtime::OneShot<bool>> ticket;
    {
      std::lock_guard lock(channel_mu_);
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
  {
    std::unique_lock lock(settings_mu_);
    settings_ = fresh;
  }
  publish(fresh);
  start_scheduler(fresh);
}

void AutoBackupManager::start_scheduler(const AutoBackupSettings& settings) {
  if (!settings.schedule_enabled) return;
  if (scheduler_started_.exchange(true)) return;
  auto handle = runtime::spawn(scheduler_task());
  static_cast<void>(handle);  // detached: it follows the channel for the life of the manager
}

runtime::Task<void> AutoBackupManager::scheduler_task() {
  auto self = shared_from_this();
  std::uint64_t seen = 0;
  AutoBackupSettings current;
  {
    std::lock_guard lock(channel_mu_);
    seen = channel_version_;
    current = channel_value_;
  }
  for (;;) {
    if (!current.schedule_enabled) {
      auto next = next_settings(seen);
      current = co_await std::move(next);
      continue;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max() / 3600 / 1'000'000'000;
    auto countdown = std::chrono::seconds(std::min<std::uint64_t>(current.interval_hours, max) * 3600);
    auto next = runtime::timeout(countdown, next_settings(seen));
    auto changed = co_await std::move(next);
    if (changed) {
      current = *changed;
      continue;
    }
    auto run = create_auto_backup(AutoBackupTrigger::Scheduled);
    if (Status made = co_await std::move(run); !made)
      LOG_WARN(LogType::Backup, "Scheduled auto backup failed: {}", made.error().log_text());
  }
}

void AutoBackupManager::trigger_backup(AutoBackupTrigger trigger) {
  auto run = [](std::shared_ptr<AutoBackupManager> self, AutoBackupTrigger t) -> runtime::Task<void> {
    auto op = self->create_auto_backup(t);
    if (Status made = co_await std::move(op); !made)
      LOG_WARN(LogType::Backup, "Auto backup execution failed ({}): {}", trigger_name(t), made.error().log_text());
  };
  auto handle = runtime::spawn(run(shared_from_this(), trigger));
  static_cast<void>(handle);  // nobody waits for a triggered run; its failure is logged
}

bool AutoBackupManager::within_gap() const {
  std::int64_t last = last_backup_at_.load();
  if (last == 0) return false;
  std::int64_t since = 0;
  // Saturating: a clock set far back reads as "too soon", never as an overflow.
  if (__builtin_sub_overflow(now_secs(), last, &since)) since = std::numeric_limits<std::int64_t>::min();
  return since < kMinimumGapSecs;
}

runtime::Task<Status> AutoBackupManager::create_auto_backup(AutoBackupTrigger trigger) {
  AutoBackupSettings gate = settings();
  if (!(trigger == AutoBackupTrigger::Scheduled ? gate.schedule_enabled : gate.on_change)) co_return Status{};
  if (within_gap()) co_return Status{};
  auto lock = draft::wait_gate(run_lock_);
  draft::DraftEditGuard held = co_await std::move(lock);
  if (within_gap()) co_return Status{};
  std::string tag(trigger_tag(trigger));
  auto make = make_([tag](const std::string& name) { return auto_backup_file_name(name, tag); });
  auto stored = co_await std::move(make);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  last_backup_at_.store(now_secs());
  auto prune = cleanup_old_auto_backups();
  if (Status pruned = co_await std::move(prune); !pruned)
    LOG_WARN(LogType::Backup, "Failed to cleanup old auto backups: {}", pruned.error().log_text());
  LOG_INFO(LogType::Backup, "Auto backup created ({}): {}", trigger_name(trigger), *stored);
  co_return Status{};
}

}  // namespace tolvane::feat::backup
