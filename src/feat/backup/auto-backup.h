// Automatic backups: on a schedule of 1 to 168 hours and after the global merge or script item is
// saved, at most one a minute, the newest 20 kept in the local backup folder.
//
// `AutoBackupManager` holds the settings that gate a run, a latest-value channel the one scheduler
// task follows (every settings refresh restarts its countdown from a full interval), the run lock
// that keeps runs apart, and the time of the last automatic backup. The countdown and the one-minute
// gap run on the process clock, so tests drive hours in virtual time. Pruning counts only names of
// the automatic form; a user's own file that merely holds "-auto-" stays.
#pragma once

#include <atomic>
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
  // schedule is on and it runs not yet.
  [[nodiscard]] runtime::Task<void> refresh_settings();
  // Starts one run for `trigger` as a task of its own; never waits for it.
  void trigger_backup(AutoBackupTrigger trigger);
  // One run: the gate, the gap, the run lock, the archive, the pruning. A refused run is success.
  [[nodiscard]] runtime::Task<Status> create_auto_backup(AutoBackupTrigger trigger);

  [[nodiscard]] AutoBackupSettings settings() const;
  [[nodiscard]] bool scheduler_started() const { return scheduler_started_.load(); }

 private:
  AutoBackupManager(SettingsReader read, Creator make);
  void start_scheduler(const AutoBackupSettings& settings);
  runtime::Task<void> scheduler_task();
  [[nodiscard]] bool within_gap() const;
  // The channel: the latest value and its version, and the ticket a waiting listener holds.
  void publish(const AutoBackupSettings& settings);
  [[nodiscard]] runtime::Task<AutoBackupSettings> next_settings(std::uint64_t& seen);

  SettingsReader read_;
  Creator make_;
  mutable std::shared_mutex settings_mu_;
  AutoBackupSettings settings_;
  std::mutex channel_mu_;
  AutoBackupSettings channel_value_;
  std::uint64_t channel_version_ = 0;
  std::shared_ptr<runtime::OneShot<bool>> channel_ticket_;
  std::shared_ptr<draft::EditGate> run_lock_;
  std::atomic<std::int64_t> last_backup_at_{0};
  std::atomic<bool> scheduler_started_{false};
};

}  // namespace tolvane::feat::backup
