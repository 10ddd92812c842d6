// Automatic backups on the manual clock: names, the one-minute gap, the scheduler's countdown and
// the pruning of the local folder.
#include <gtest/gtest.h>
#include <utime.h>

#include "libs/logging/capture.h"
#include "libs/test-support/scoped-env.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/backup/auto-backup.h"
#include "src/feat/backup/schedule-record.h"

namespace tolvane::feat::backup {
namespace {

namespace fs = std::filesystem;

TEST(AutoBackupNames, NamesTriggersAndSettings) {
  struct Name {
    const char* in;
    const char* tag;
    const char* out;
  };
  for (auto c : {Name{"backup.zip", "scheduled", "backup-auto-scheduled.zip"}, Name{"a.b.zip", "merge", "a.b-auto-merge.zip"},
                 Name{"archive", "script", "archive-auto-script"}, Name{"name.", "script", "name-auto-script."},
                 Name{".zip", "scheduled", "-auto-scheduled.zip"}, Name{"", "merge", "-auto-merge"}})
    EXPECT_EQ(auto_backup_file_name(c.in, c.tag), c.out) << c.in;
  EXPECT_TRUE(is_automatic_backup_name("windows-backup-2026-12-16_14-05-09-auto-merge.zip"));
  EXPECT_TRUE(is_automatic_backup_name("windows-backup-2026-12-16_14-05-09-auto-scheduled.zip"));
  for (const char* theirs : {"my-auto-x.zip", "windows-backup-2026-12-16_14-05-09.zip",
                             "windows-backup-2026-12-16_14-05-09-auto-mine.zip", "x-windows-backup-2026-12-16_14-05-09-auto-merge.zip",
                             "windows-backup-2026-12-16_14-05-0x-auto-merge.zip"})
    EXPECT_FALSE(is_automatic_backup_name(theirs)) << theirs;
  EXPECT_EQ(trigger_for_item("Merge"), AutoBackupTrigger::GlobalMerge);
  EXPECT_EQ(trigger_for_item("Script"), AutoBackupTrigger::GlobalScript);
  EXPECT_EQ(trigger_for_item("merge"), std::nullopt);
  EXPECT_EQ(trigger_for_item("rAbc"), std::nullopt);

  struct Interval {
    std::optional<std::uint64_t> in;
    std::uint64_t out;
  };
  for (auto c : {Interval{std::nullopt, 24}, Interval{0, 1}, Interval{1, 1}, Interval{168, 168}, Interval{169, 168},
                 Interval{1000, 168}}) {
    config::IZelto z;
    z.auto_backup_interval_hours = c.in;
    EXPECT_EQ(AutoBackupSettings::from(z).interval_hours, c.out);
  }
  EXPECT_EQ(AutoBackupSettings::from(config::IZelto{}), (AutoBackupSettings{24, false, true}));
}

class AutoBackupTest : public config::testing::StoreTest {
 protected:
  AutoBackupTest() {
    fs::create_directories(root_ / "tmp");
    put(home_ / "config.yaml", "mixed-port: 7000\n");
    put(home_ / "profiles.yaml", "items: []\n");
    put(home_ / "zelto.yaml", "theme_mode: dark\n");
  }

  void set_settings(std::function<void(config::IZelto&)> change) {
    auto layer = store()->settings();
    layer->edit_draft([&](config::IZelto& v) { change(v); });
    layer->apply();
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home_ / "clash-zelto-tam-backup", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t created_lines(std::string_view text = "[Backup] Auto backup created (") {
    std::size_t n = 0;
    for (const auto& l : log_->lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }
  // Waits, in real time and bounded, for a run that a task makes in the background.
  bool wait_created(std::size_t n) {
    for (int i = 0; i < 1000 && created_lines() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return created_lines() >= n;
  }

  test_support::ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
  logging::ScopedCapture log_;
};

TEST_F(AutoBackupTest, AutoBackupAtMostOneAMinute) {
  runtime::ScopedManualClock clock;
  auto manager = AutoBackupManager::create();
  ASSERT_TRUE(run(manager->refresh_settings()));
  std::vector<runtime::JoinHandle<Status>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(runtime::spawn(*rt_, manager->create_auto_backup(AutoBackupTrigger::GlobalMerge)));
  for (auto& r : runs) EXPECT_TRUE(run(r.join()));
  EXPECT_TRUE(run(manager->create_auto_backup(AutoBackupTrigger::GlobalScript)));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(is_automatic_backup_name(backups()[0])) << backups()[0];
  EXPECT_TRUE(backups()[0].ends_with("-auto-merge.zip"));
  EXPECT_EQ(created_lines("[Backup] Auto backup created (GlobalMerge): " + backups()[0]), 1u);
  EXPECT_EQ(created_lines(), 1u);

  clock->advance(std::chrono::seconds(60));
  manager->trigger_backup(AutoBackupTrigger::GlobalScript);
  ASSERT_TRUE(wait_created(2));
  EXPECT_EQ(created_lines("[Backup] Auto backup created (GlobalScript): "), 1u);
  EXPECT_EQ(backups().size(), 2u);

  // With on_change off, saves make nothing and say nothing; the schedule's gate is its own.
  set_settings([](config::IZelto& z) { z.auto_backup_on_change = false; });
  ASSERT_TRUE(run(manager->refresh_settings()));
  clock->advance(std::chrono::seconds(120));
  EXPECT_TRUE(run(manager->create_auto_backup(AutoBackupTrigger::GlobalMerge)));
  EXPECT_TRUE(run(manager->create_auto_backup(AutoBackupTrigger::Scheduled)));
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_FALSE(manager->scheduler_started());

  // A clock set back behind the last backup refuses until it passes it by a minute again.
  set_settings([](config::IZelto& z) { z.auto_backup_on_change = true; });
  ASSERT_TRUE(run(manager->refresh_settings()));
  clock->set_system_now(clock->system_now() - std::chrono::hours(5));
  EXPECT_TRUE(run(manager->create_auto_backup(AutoBackupTrigger::GlobalMerge)));
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(AutoBackupTest, AutoBackupSchedulerCountsFromTheSwitchOn) {
  runtime::ScopedManualClock clock;
  auto manager = AutoBackupManager::create();
  ASSERT_TRUE(run(manager->refresh_settings()));  // the start-up's, with the schedule off
  manager->mark_settled();
  EXPECT_FALSE(manager->scheduler_started());
  set_settings([](config::IZelto& z) {
    z.enable_auto_backup_schedule = true;
    z.auto_backup_interval_hours = 0;  // one hour
  });
  ASSERT_TRUE(run(manager->refresh_settings()));
  EXPECT_TRUE(manager->scheduler_started());
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::minutes(59));
  EXPECT_EQ(created_lines(), 0u);
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(wait_created(1));
  EXPECT_EQ(created_lines("[Backup] Auto backup created (Scheduled): "), 1u);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(backups()[0].ends_with("-auto-scheduled.zip"));

  // Switched off, the task idles with no countdown; switched on again, a full interval follows.
  set_settings([](config::IZelto& z) { z.enable_auto_backup_schedule = false; });
  ASSERT_TRUE(run(manager->refresh_settings()));
  for (int i = 0; i < 1000 && clock->pending_timers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(clock->pending_timers(), 0u);
  clock->advance(std::chrono::hours(3));
  set_settings([](config::IZelto& z) {
    z.enable_auto_backup_schedule = true;
    z.auto_backup_interval_hours = 2;
  });
  ASSERT_TRUE(run(manager->refresh_settings()));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::minutes(59));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::minutes(60));
  EXPECT_EQ(created_lines(), 1u);
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(wait_created(2));
  EXPECT_EQ(backups().size(), 2u);
  manager->close();
}

TEST_F(AutoBackupTest, AutoBackupPruningKeepsTheNewestTwentyOfItsOwn) {
  fs::path dir = home_ / "clash-zelto-tam-backup";
  fs::create_directories(dir);
  auto file_at = [&](const std::string& name, std::time_t mtime) {
    put(dir / name, "zip");
    utimbuf times{mtime, mtime};
    ::utime((dir / name).c_str(), &times);
  };
  file_at("my-auto-x.zip", 1000);               // the user's, older than all
  file_at("windows-backup-2026-01-01_00-00-00.zip", 1001);  // a manual backup
  for (int i = 0; i < 21; ++i) file_at(fmt::format("windows-backup-2026-01-01_00-00-{:02}-auto-merge.zip", 40 - i), 2000 + i);
  fs::create_directories(dir / "windows-backup-2026-01-01_00-00-59-auto-merge.zip");  // a folder is no backup
  ASSERT_TRUE(run(cleanup_old_auto_backups()));
  auto left = backups();
  EXPECT_EQ(left.size(), 23u);
  EXPECT_FALSE(fs::exists(dir / "windows-backup-2026-01-01_00-00-40-auto-merge.zip"));  // mtime 2000, the oldest
  EXPECT_TRUE(fs::exists(dir / "my-auto-x.zip"));
  EXPECT_TRUE(fs::exists(dir / "windows-backup-2026-01-01_00-00-00.zip"));
  ASSERT_TRUE(run(cleanup_old_auto_backups()));
  EXPECT_EQ(backups().size(), 23u);
}

TEST(KeptScheduleDue, CountsFromTheLaterMomentAndDoubtsTheFuture) {
  constexpr std::int64_t now = 1'767'225'600;
  constexpr std::int64_t h = 3600;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    std::optional<std::int64_t> since, retry_from;
    std::uint64_t hours;
    std::int64_t wait;
  };
  for (auto c : {Case{"never made, never switched on", std::nullopt, std::nullopt, 24, 0},
                 Case{"an hour after the last", now - h, std::nullopt, 24, 23 * h},
                 Case{"exactly due", now - 24 * h, std::nullopt, 24, 0},
                 Case{"long past: due once, not once per interval", now - 240 * h, std::nullopt, 24, 0},
                 Case{"a record in the future (clock set back)", now + 10, std::nullopt, 24, 0},
                 Case{"a failed run after the last backup", now - 20 * h, now - h, 24, 23 * h},
                 Case{"a failed run, the record in the future", now + 5 * h, now - h, 24, 23 * h},
                 Case{"the retry older than the record", now - h, now - 20 * h, 24, 23 * h},
                 Case{"an interval of the largest value", now - h, std::nullopt, std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::int64_t>::max() / 3600 * 3600 - h},
                 Case{"a record at the earliest time", kMin, std::nullopt, 24, 0}})
    EXPECT_EQ(seconds_until_scheduled_backup(c.since, c.retry_from, c.hours, now), c.wait) << c.what;
}

// The schedule as the user meets it, one run of the program at a time on the manual clock.
class KeptSchedule : public AutoBackupTest {
 protected:
  // A start: a manager of its own and the start-up's refresh. Settled unless told otherwise, and
  // then before the refresh, so that no wait for the start-up is parked beside the schedule's.
  std::shared_ptr<AutoBackupManager> start(bool settle = true,
                                           AutoBackupManager::Creator make = create_local_backup_with_namer) {
    auto manager = AutoBackupManager::create(AutoBackupSettings::from_config, std::move(make));
    if (settle) manager->mark_settled();
    EXPECT_TRUE(run(manager->refresh_settings()));
    return manager;
  }
  // The program ends: its scheduler with it, and the wait it had parked.
  void end(std::shared_ptr<AutoBackupManager>& manager) {
    manager->close();
    manager.reset();
    for (int i = 0; i < 1000 && clock_->pending_timers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(clock_->pending_timers(), 0u);
  }
  // Moves the clock on in steps of at most an hour, each once the scheduler has parked its wait;
  // at the end the wait after any run a step woke is parked again, so that run has ended.
  void pass(std::chrono::seconds by) {
    while (by.count() > 0) {
      ASSERT_TRUE(clock_->wait_for_timers(1));
      auto step = std::min<std::chrono::seconds>(by, std::chrono::hours(1));
      clock_->advance(step);
      by -= step;
    }
    ASSERT_TRUE(clock_->wait_for_timers(1));
  }
  void patch(std::function<void(config::IZelto&)> change, AutoBackupManager& manager) {
    set_settings(std::move(change));
    ASSERT_TRUE(run(manager.refresh_settings()));
  }
  std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  }
  std::size_t scheduled() { return created_lines("[Backup] Auto backup created (Scheduled): "); }

  runtime::ScopedManualClock clock_;
};

// The record through real files: what the program wrote reads back, anything else counts as none
// and says so, except a record that is simply not there.
TEST_F(KeptSchedule, RecordReadsOnlyItsOwnForm) {
  fs::path record = home_ / std::string(kScheduleRecordName);
  EXPECT_EQ(read_schedule_record(), std::nullopt);
  EXPECT_EQ(created_lines("Ignoring the backup schedule record"), 0u);
  ASSERT_TRUE(write_schedule_record(1'767'225'600));
  EXPECT_EQ(read_schedule_record(), 1'767'225'600);
  put(record, R"({"since": 5, "later": [1, 2]})");
  EXPECT_EQ(read_schedule_record(), 5);

  std::size_t warnings = 0;
  for (std::string bad : std::vector<std::string>{"", "{}", "[1]", "not json", R"({"since": -1})", R"({"since": 1.5})", R"({"since": "1"})",
                          R"({"since": 1} {"since": 2})", R"({"since": 99999999999999999999})",
                          R"({"since": 1})" + std::string(5000, ' ')}) {
    put(record, bad);
    EXPECT_EQ(read_schedule_record(), std::nullopt) << bad.substr(0, 40);
    EXPECT_EQ(created_lines("Ignoring the backup schedule record"), ++warnings) << bad.substr(0, 40);
  }
  put(root_ / "elsewhere.json", R"({"since": 7})");
  fs::remove(record);
  fs::create_symlink(root_ / "elsewhere.json", record);
  EXPECT_EQ(read_schedule_record(), std::nullopt);
  // The atomic write puts a file of its own in place of the link and leaves its target alone.
  ASSERT_TRUE(write_schedule_record(9));
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(read_schedule_record(), 9);
  EXPECT_EQ(slurp(root_ / "elsewhere.json"), R"({"since": 7})");
}

// Switched on once, then a start every hour that runs 59 minutes: a backup a day all the same, one
// interval after the last, whatever became of the files in the folder.
TEST_F(KeptSchedule, HourlyRestartsWithADailyScheduleStillBackUpOnceADay) {
  const std::int64_t t0 = now();
  auto program = start();
  clock_->advance(std::chrono::minutes(30));  // the schedule is off: no scheduler yet
  patch([](config::IZelto& z) { z.enable_auto_backup_schedule = true; }, *program);
  EXPECT_EQ(read_schedule_record(), t0 + 1800) << "the switch-on is where the interval counts from";
  pass(std::chrono::minutes(29));
  end(program);
  for (int hour = 1; hour <= 72; ++hour) {
    clock_->advance(std::chrono::minutes(1));
    program = start();
    pass(std::chrono::minutes(30));
    pass(std::chrono::minutes(29));
    end(program);
    const std::size_t days = hour / 24;
    ASSERT_EQ(scheduled(), days) << "after the start at hour " << hour;
    if (hour % 24 == 0) { EXPECT_EQ(read_schedule_record(), t0 + hour * 3600 + 1800); }
    if (hour == 24) fs::remove_all(home_ / "clash-zelto-tam-backup");  // the user clears the folder
  }
  EXPECT_EQ(backups().size(), 2u);
}

// A changed interval counts from the last backup, and a patch that leaves the schedule's settings
// alone leaves its due time alone.
TEST_F(KeptSchedule, PatchesKeepTheDueTimeAndAChangedIntervalCountsFromTheLastBackup) {
  auto program = start();
  patch([](config::IZelto& z) { z.enable_auto_backup_schedule = true; }, *program);
  pass(std::chrono::hours(5));
  patch([](config::IZelto& z) { z.theme_mode = "light"; }, *program);
  pass(std::chrono::hours(18) + std::chrono::minutes(59));
  EXPECT_EQ(scheduled(), 0u);
  pass(std::chrono::minutes(1));
  ASSERT_EQ(scheduled(), 1u) << "24 hours after the switch-on, not after the theme's patch";
  const std::int64_t last = now();
  EXPECT_EQ(read_schedule_record(), last);

  pass(std::chrono::hours(5));
  patch([](config::IZelto& z) { z.auto_backup_interval_hours = 6; }, *program);
  pass(std::chrono::minutes(59));
  EXPECT_EQ(scheduled(), 1u);
  pass(std::chrono::minutes(1));
  ASSERT_EQ(scheduled(), 2u) << "6 hours after the last backup, not after the change";
  EXPECT_EQ(read_schedule_record(), last + 6 * 3600);

  // Shortened below what has passed already: due at once, and one backup only.
  pass(std::chrono::hours(3));
  patch([](config::IZelto& z) { z.auto_backup_interval_hours = 2; }, *program);
  ASSERT_TRUE(wait_created(3));
  pass(std::chrono::minutes(119));
  EXPECT_EQ(scheduled(), 3u);
  pass(std::chrono::minutes(1));
  EXPECT_EQ(scheduled(), 4u);
  end(program);
}

// A start long past the due time makes one backup once the start-up has settled, and the next one
// interval after it; a start-up that never settles gets it after the limit.
TEST_F(KeptSchedule, AStartLongPastDueRunsExactlyOneOnceSettled) {
  set_settings([](config::IZelto& z) { z.enable_auto_backup_schedule = true; });
  ASSERT_TRUE(write_schedule_record(now() - 10 * 24 * 3600));
  auto program = start(/*settle=*/false);
  ASSERT_TRUE(clock_->wait_for_timers(1));  // the wait for the start-up
  clock_->advance(AutoBackupManager::kSettleLimit - std::chrono::seconds(1));
  EXPECT_EQ(scheduled(), 0u);
  program->mark_settled();
  ASSERT_TRUE(wait_created(1));
  const std::int64_t made = now();
  EXPECT_EQ(read_schedule_record(), made);
  end(program);

  program = start();
  pass(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_EQ(scheduled(), 1u) << "ten missed days make one backup, not ten";
  pass(std::chrono::minutes(1));
  EXPECT_EQ(scheduled(), 2u);
  end(program);

  fs::remove(home_ / std::string(kScheduleRecordName));
  program = start(/*settle=*/false);
  ASSERT_TRUE(clock_->wait_for_timers(1));
  clock_->advance(AutoBackupManager::kSettleLimit);
  ASSERT_TRUE(wait_created(3));
  EXPECT_EQ(scheduled(), 3u);
  end(program);
}

// A scheduled run that makes no backup, failed or refused for a backup just made, waits a full
// interval: it neither runs again at once nor moves the record.
TEST_F(KeptSchedule, ARunThatMakesNoneWaitsAFullInterval) {
  set_settings([](config::IZelto& z) { z.enable_auto_backup_schedule = true; });
  const std::int64_t old = now() - 48 * 3600;
  ASSERT_TRUE(write_schedule_record(old));
  auto failing = std::make_shared<std::atomic<int>>(1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto program = start(true, [failing, calls](BackupNamer name_for) -> runtime::Task<Result<std::string>> {
    ++*calls;
    if (failing->fetch_sub(1) > 0) co_return fail("No space left on device");
    auto make = create_local_backup_with_namer(std::move(name_for));
    co_return co_await std::move(make);
  });
  pass(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(created_lines("[Backup] Scheduled auto backup failed: No space left on device"), 1u);
  EXPECT_EQ(read_schedule_record(), old) << "a failure is no backup: the next start would try again";
  pass(std::chrono::minutes(1));
  EXPECT_EQ(calls->load(), 2);
  ASSERT_EQ(scheduled(), 1u);

  // A merge backup half a minute before the due time: the scheduled run is refused by the gap.
  pass(std::chrono::hours(23) + std::chrono::minutes(59));
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(run(program->create_auto_backup(AutoBackupTrigger::GlobalMerge)));
  pass(std::chrono::seconds(30));
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(scheduled(), 1u);
  pass(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_EQ(scheduled(), 1u);
  pass(std::chrono::minutes(1));
  EXPECT_EQ(scheduled(), 2u);
  end(program);
}

}  // namespace
}  // namespace tolvane::feat::backup
