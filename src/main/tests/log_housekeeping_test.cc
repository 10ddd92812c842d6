#include "libs/runtime/task.h"
#include "src/main/log-housekeeping.h"

#include <time.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "src/main/tests/life-fixture.h"
#include "src/utils/dirs.h"

namespace tolvane::main {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The housekeeping reads local time: the zone is fixed per test and the clock is the manual one.
class HousekeepingTest : public LifeTest {
 protected:
  HousekeepingTest() {
    zone("Europe/Berlin");
    previous_clock = set_clock(manual);
  }
  ~HousekeepingTest() override { set_clock(previous_clock); }
  static void zone(const char* name) {
    ::setenv("TZ", name, 1);
    ::tzset();
  }
  // Local wall time in the fixed zone (Berlin is UTC+1 in winter and early March).
  void now_local(sys_seconds utc) { manual->set_system_now(utc); }
  Status pass(std::optional<std::int32_t> auto_log_clean) {
    return runtime::block_on(*rt, clean_old_logs_pass([auto_log_clean]() -> runtime::Task<std::optional<std::int32_t>> {
      co_return auto_log_clean;
    }));
  }
  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Clock> previous_clock;
};

TEST(LogRetention, SettingToDays) {
  EXPECT_EQ(log_retention_days(1), 1);
  EXPECT_EQ(log_retention_days(2), 7);
  EXPECT_EQ(log_retention_days(3), 30);
  EXPECT_EQ(log_retention_days(4), 90);
  for (auto none : {std::optional<std::int32_t>(), std::optional<std::int32_t>(0), std::optional<std::int32_t>(5),
                    std::optional<std::int32_t>(-1)})
    EXPECT_EQ(log_retention_days(none), std::nullopt);
}

// With one day kept, a file dated the day before yesterday goes at any time of day, yesterday's stays;
// names that are not exactly year-month-day-rest with a real date stay.
TEST_F(HousekeepingTest, DatedFilesOlderThanTheRetentionGoOthersStay) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"2026-03-08-app.log", true},         // the day before yesterday
      {"+2026-+03-+08-app.log", true},      // signs before the numbers are read
      {"2025-12-31-old.log", true},
      {"2026-03-09-app.log", false},        // yesterday: fewer than two whole days
      {"2026-03-10-app.log", false},        // today
      {"2026-03-11-app.log", false},        // the future
      {"2026-03-08.log", false},            // three pieces
      {"2026-03-08-a-b.log", false},        // five pieces
      {"2026-03-08_10-00-00.log", false},   // the rotation's own stamp
      {"2026-13-01-app.log", false},        // month 13
      {"2025-04-31-app.log", false},        // day 31 of a 30-day month
      {"2025-02-29-app.log", false},        // not a leap year
      {"x-03-08-app.log", false},           // no number
      {"2026-03-08-app.txt", false},        // not a log file
      {"latest.log", false},
      {"startup.log", false},
  };
  // Just after local midnight and just before the next one on 2026-03-10 (UTC+1).
  for (sys_seconds at : {sys_seconds(sys_days{2026y / 3 / 9} + 23h + 1s), sys_seconds(sys_days{2026y / 3 / 10} + 22h + 59min)}) {
    for (const auto& c : cases) write(home / "logs" / c.name);
    write(home / "logs" / "service" / "2026-03-01-svc.log");
    write(home / "logs" / "service" / "2026-03-09-svc.log");
    now_local(at);
    auto done = pass(1);
    ASSERT_TRUE(done) << done.error().full();
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(home / "logs" / c.name), c.removed) << c.name;
    EXPECT_FALSE(fs::exists(home / "logs" / "service" / "2026-03-01-svc.log"));
    EXPECT_TRUE(fs::exists(home / "logs" / "service" / "2026-03-09-svc.log"));
  }
}

TEST_F(HousekeepingTest, SnapshotCopiesGoWhateverTheRetention) {
  for (auto setting : {std::optional<std::int32_t>(), std::optional<std::int32_t>(0)}) {
    for (auto dir : {"temp", "service/temp", "sidecar/temp"}) {
      write(home / "logs" / dir / "latest-20260310.log");
      write(home / "logs" / dir / "notes.txt");
      write(home / "logs" / dir / "upper.LOG");
      write(home / "logs" / dir / ".log");
    }
    write(home / "logs" / "2020-01-01-old.log");
    now_local(sys_days{2026y / 3 / 10} + 12h + 0s);
    ASSERT_TRUE(pass(setting));
    for (auto dir : {"temp", "service/temp", "sidecar/temp"}) {
      EXPECT_FALSE(fs::exists(home / "logs" / dir / "latest-20260310.log")) << dir;
      EXPECT_TRUE(fs::exists(home / "logs" / dir / "notes.txt")) << dir;
      EXPECT_TRUE(fs::exists(home / "logs" / dir / "upper.LOG")) << dir;
      EXPECT_TRUE(fs::exists(home / "logs" / dir / ".log")) << dir;
    }
    EXPECT_TRUE(fs::exists(home / "logs" / "2020-01-01-old.log"));
  }
}

// A snapshot folder that cannot be listed ends the pass: the dated files are not looked at.
TEST_F(HousekeepingTest, AListingFailureEndsThePassWithTheFolderNamed) {
  write(home / "logs" / "temp");  // a file where the folder should be
  write(home / "logs" / "2020-01-01-old.log");
  logging::ScopedCapture capture;
  auto done = pass(1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(),
            "failed to read log snapshot directory " + (home / "logs" / "temp").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(home / "logs" / "2020-01-01-old.log"));

  EXPECT_TRUE(runtime::block_on(*rt, clean_old_logs([]() -> runtime::Task<std::optional<std::int32_t>> { co_return 1; })));
  EXPECT_TRUE(capture->contains("[Setup] Failed to clean old logs: failed to read log snapshot directory "));
  EXPECT_TRUE(capture->contains("[Setup] 后台日志清理任务完成"));
}

// Local midnight that a zone skips or passes twice is no single instant: the file is kept.
TEST_F(HousekeepingTest, MidnightThatIsNotOneInstantKeepsTheFile) {
  zone("America/Havana");  // 2024-03-10 00:00 is skipped, 2024-11-03 00:00 happens twice
  now_local(sys_seconds(sys_days{2026y / 1 / 1}));
  for (auto name : {"2024-03-10-app.log", "2024-11-03-app.log"}) {
    write(home / "logs" / name);
    auto r = runtime::block_on(*rt, delete_expired_log_file(home / "logs" / name, 1));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "invalid local datetime");
    EXPECT_TRUE(fs::exists(home / "logs" / name));
  }
  write(home / "logs" / "2024-03-11-app.log");
  EXPECT_TRUE(runtime::block_on(*rt, delete_expired_log_file(home / "logs" / "2024-03-11-app.log", 1)));
  EXPECT_FALSE(fs::exists(home / "logs" / "2024-03-11-app.log"));
}

// A name that is no valid UTF-8 (a stray byte, an overlong form) is no log file's name: it stays.
TEST_F(HousekeepingTest, ANameThatIsNoUtf8IsLeftAlone) {
  now_local(sys_seconds(sys_days{2026y / 1 / 1}));
  for (auto name : {"2020-01-01-\xFF.log", "2020-01-01-\xC0\xAF.log"}) {
    write(home / "logs" / name);
    EXPECT_TRUE(runtime::block_on(*rt, delete_expired_log_file(home / "logs" / name, 1))) << name;
    EXPECT_TRUE(fs::exists(home / "logs" / name)) << name;
  }
}

TEST_F(HousekeepingTest, ErrorsOfOneEntry) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"2024-03.log", "invalid time str"},
      {"2024-02-30-x.log", "invalid time str"},
      {"2024-x-01-x.log", "invalid digit found in string"},
      {"-03-01-x.log", "cannot parse integer from empty string"},
      {"2024-99999999999-01-x.log", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = runtime::block_on(*rt, delete_expired_log_file(home / "logs" / c.name, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST_F(HousekeepingTest, RemovingAMissingFileSucceeds) {
  EXPECT_TRUE(runtime::block_on(*rt, utils::dirs::remove_file_if_exists(home / "nothing-here")));
  write(home / "here");
  logging::ScopedCapture capture;
  EXPECT_TRUE(runtime::block_on(*rt, utils::dirs::remove_file_if_exists(home / "here")));
  EXPECT_FALSE(fs::exists(home / "here"));
  EXPECT_TRUE(capture->contains("[File] Removed file: " + (home / "here").string()));
  fs::create_directories(home / "folder");
  EXPECT_FALSE(runtime::block_on(*rt, utils::dirs::remove_file_if_exists(home / "folder")));
}

}  // namespace
}  // namespace tolvane::main
