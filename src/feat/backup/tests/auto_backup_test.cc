// Automatic backups on the manual clock: names, the one-minute gap, the scheduler's countdown and
// the pruning of the local folder.
#include <gtest/gtest.h>
#include <utime.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/backup/auto-backup.h"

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
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    put(home_ / "config.yaml", "mixed-port: 7000\n");
    put(home_ / "profiles.yaml", "items: []\n");
    put(home_ / "zelto.yaml", "theme_mode: dark\n");
  }
  ~AutoBackupTest() override { ::unsetenv("TMPDIR"); }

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

TEST_F(AutoBackupTest, AutoBackupSchedulerCountsDownFromEachChange) {
  runtime::ScopedManualClock clock;
  auto manager = AutoBackupManager::create();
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
  clock->advance(std::chrono::minutes(119));
  EXPECT_EQ(created_lines(), 1u);
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(wait_created(2));
  EXPECT_EQ(backups().size(), 2u);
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

}  // namespace
}  // namespace tolvane::feat::backup
