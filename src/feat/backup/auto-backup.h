// Automatic backups: on a schedule of 1 to 168 hours and after the global merge or script item is
// saved, at most one a minute, the newest 20 kept in the local backup folder.
//
// `AutoBackupManager` holds the settings that gate a run, a latest-value channel the one scheduler
// task follows, the run lock that keeps runs apart, and the time of the last automatic backup. A
// scheduled backup falls due one interval after the moment in the schedule record
// (schedule-record.h): the newest scheduled backup, or the schedule's switch-on. So neither a start
// nor a settings patch puts it off, a changed interval counts from that moment, and a start past it
// makes one backup, once the start-up has settled. The waits and the one-minute gap run on the
// process clock, so tests drive hours in virtual time. Pruning counts only names of the automatic
// form; a user's own file that merely holds "-auto-" stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/zelto.h"
#include "src/feat/backup/backup-files.h"

namespace tolvane::draft {
class EditGate;
}
namespace tolvane::runtime {
template <class V>
class OneShot;
}

namespace tolvane::feat::backup {

enum class AutoBackupTrigger : std::uint8_t {
  Scheduled = 0,     // the scheduler's countdown ended; gated by `schedule_enabled`
  GlobalMerge = 1,   // the global merge item was saved; gated by `on_change`
  GlobalScript = 2,  // the global script item was saved; gated by `on_change`
};
// "Scheduled", "GlobalMerge", "GlobalScript" (log lines) and "scheduled", "merge", "script" (names).
[[nodiscard]] std::string_view trigger_name(AutoBackupTrigger trigger);
[[nodiscard]] std::string_view trigger_tag(AutoBackupTrigger trigger);
// The trigger of a saved profile item: "Merge" and "Script" exactly, else none.
[[nodiscard]] std::optional<AutoBackupTrigger> trigger_for_item(std::string_view uid);

struct AutoBackupSettings {
  std::uint64_t interval_hours = 24;
  bool schedule_enabled = false;
  bool on_change = true;
  friend bool operator==(const AutoBackupSettings&, const AutoBackupSettings&) = default;

  // From the settings record: interval absent → 24, 0 → 1, above 168 → 168.
  [[nodiscard]] static AutoBackupSettings from(const config::IZelto& settings);
  // From the store's latest settings view.
  [[nodiscard]] static runtime::Task<AutoBackupSettings> from_config();
};

// "a.b.zip" + "merge" → "a.b-auto-merge.zip"; "name." + "script" → "name-auto-script."; no dot →
// the name, "-auto-" and the tag.
[[nodiscard]] std::string auto_backup_file_name(std::string_view file_name, std::string_view tag);
// True for the names automatic backups get: "windows-backup-", the stamp, "-auto-", a trigger's
// tag, ".zip".
[[nodiscard]] bool is_automatic_backup_name(std::string_view file_name);

// Seconds from `now` until the next scheduled backup, 0 when it is due: one interval after the later
// of `since` (the record) and `retry_from` (this run's last scheduled run that made none). A moment
// after `now` is not believed (the clock was set back), and with no moment left the backup is due.
[[nodiscard]] std::int64_t seconds_until_scheduled_backup(std::optional<std::int64_t> since,
                                                          std::optional<std::int64_t> retry_from,
                                                          std::uint64_t interval_hours, std::int64_t now);

// Deletes the oldest automatic backups (by modification time, ties in listing order) so that at
// most 20 remain.
[[nodiscard]] runtime::Task<Status> cleanup_old_auto_backups();

class AutoBackupManager : public std::enable_shared_from_this<AutoBackupManager> {
 public:
  using SettingsReader = std::function<runtime::Task<AutoBackupSettings>()>;
  // Makes the archive under the given name: `create_local_backup_with_namer` by default.
  using Creator = std::function<runtime::Task<Result<std::string>>(BackupNamer)>;

  [[nodiscard]] static std::shared_ptr<AutoBackupManager> create(SettingsReader read = AutoBackupSettings::from_config,
                                                                 Creator make = create_local_backup_with_namer);
  AutoBackupManager(const AutoBackupManager&) = delete;
  AutoBackupManager& operator=(const AutoBackupManager&) = delete;
  ~AutoBackupManager();

  // Reads the settings, stores them, publishes them to the scheduler and starts it when the
  // schedule is on and it runs not yet. A refresh after the first that switches the schedule on
  // records the moment, so the first scheduled backup comes one interval later, restarts or not.
  [[nodiscard]] runtime::Task<void> refresh_settings();
  // The start-up has settled: a scheduled backup that fell due before the start may run now (it
  // runs anyway once kSettleLimit has passed).
  void mark_settled();
  // Ends the scheduler task (the program's end, or a restart in a test).
  void close();
  // Starts one run for `trigger` as a task of its own; never waits for it.
  void trigger_backup(AutoBackupTrigger trigger);
  // One run: the gate, the gap, the run lock, the archive, the pruning. A refused run is success.
  [[nodiscard]] runtime::Task<Status> create_auto_backup(AutoBackupTrigger trigger);

  [[nodiscard]] AutoBackupSettings settings() const;
  [[nodiscard]] bool scheduler_started() const { return scheduler_started_.load(); }
  [[nodiscard]] bool settled() const { return settled_flag_.load(); }

  // How long a scheduler that started with the program waits for the start-up to settle.
  static constexpr std::chrono::minutes kSettleLimit{5};
  // The longest single wait: the due time is on the wall clock, which moves on while a suspended
  // machine's steady clock stands still, so the scheduler looks again at least this often.
  static constexpr std::chrono::hours kLongestWait{1};

 private:
  AutoBackupManager(SettingsReader read, Creator make);
  void start_scheduler(const AutoBackupSettings& settings);
  runtime::Task<void> scheduler_task();
  [[nodiscard]] bool within_gap() const;
  // One run; true when it stored a backup, false when its gate or the gap refused it.
  [[nodiscard]] runtime::Task<Result<bool>> run_auto_backup(AutoBackupTrigger trigger);
  // The channel: the latest value and its version, and the ticket a waiting listener holds. The
  // next value is nothing once the channel is closed.
  void publish(const AutoBackupSettings& settings);
  [[nodiscard]] runtime::Task<std::optional<AutoBackupSettings>> next_settings(std::uint64_t& seen);
  [[nodiscard]] bool channel_closed();
  // The schedule record, read once from the home, then kept here and written through.
  [[nodiscard]] runtime::Task<std::optional<std::int64_t>> schedule_since();
  [[nodiscard]] runtime::Task<void> count_schedule_from(std::int64_t since);

  SettingsReader read_;
  Creator make_;
  mutable std::shared_mutex settings_mu_;
  AutoBackupSettings settings_;
  std::mutex channel_mu_;
  AutoBackupSettings channel_value_;
  std::uint64_t channel_version_ = 0;
  std::shared_ptr<runtime::OneShot<bool>> channel_ticket_;
  bool channel_closed_ = false;
  std::mutex since_mu_;
  std::optional<std::int64_t> since_;
  bool since_known_ = false;
  std::mutex record_mu_;  // one write of the record at a time, each of the latest moment
  std::atomic<bool> refreshed_{false};
  std::shared_ptr<runtime::OneShot<bool>> settled_;
  std::atomic<bool> settled_flag_{false};
  std::shared_ptr<draft::EditGate> run_lock_;
  std::atomic<std::int64_t> last_backup_at_{0};
  std::atomic<bool> scheduler_started_{false};
};

}  // namespace tolvane::feat::backup
