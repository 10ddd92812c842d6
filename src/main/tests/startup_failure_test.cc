/*
 * Pins down what a failed start leaves behind: one timestamped line in the log, a message box text
 * and lines on standard error. The formatter is checked alone with fixed instants in several time
 * zones. The fixture tests then go through the file and the box, with a manual clock and UTC in
 * place so that whole strings can be compared. Failures to write the log are provoked through the
 * file system and the environment.
 */
#include "src/main/startup-failure.h"

#include <time.h>

#include <fstream>
#include <sstream>

#include "libs/runtime/manual-clock.h"
#include "src/main/tests/life-fixture.h"

namespace tolvane::main {
namespace {

using namespace std::chrono;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The zones make the local date differ from the UTC one: 20:00 UTC plus 5:30 is 01:30 the next day
// in Kolkata, and 03:59:59 UTC minus 5 hours falls in the previous year in New York.
TEST(StartupLogLine, LocalTimeWithMillisecondsThenTheMessage) {
  struct Case {
    const char* zone;
    sys_time<milliseconds> at;
    const char* line;
  } cases[] = {
      {"UTC", sys_days{2024y / 5 / 1} + 8h + 30min + 15s + 42ms, "[2024-05-01 08:30:15.042] ERROR [Startup] boom\n"},
      {"Asia/Kolkata", sys_days{2024y / 5 / 1} + 20h + 0min + 0s + 7ms,
       "[2024-05-02 01:30:00.007] ERROR [Startup] boom\n"},
      {"America/New_York", sys_days{2024y / 1 / 1} + 3h + 59min + 59s + 999ms,
       "[2023-12-31 22:59:59.999] ERROR [Startup] boom\n"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(startup_log_line(c.at, "boom"), c.line) << c.zone;
  }
}

class StartupLogTest : public LifeTest {
 protected:
  StartupLogTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The clock is swapped for the whole process, so the destructor has to put the earlier one
    // back.
    previous_clock = set_clock(manual);
  }
  ~StartupLogTest() override { set_clock(previous_clock); }
  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Clock> previous_clock;
};

// Two failed starts leave two lines, the earlier first, in a "logs" folder that did not exist.
TEST_F(StartupLogTest, EachFailureAppendsOneLineAndCreatesTheFolder) {
  ASSERT_FALSE(std::filesystem::exists(home / "logs"));
  auto first = write_startup_log("failed to initialize singleton lock: first");
  ASSERT_TRUE(first) << first.error().full();
  // Moves the second stamp to 00:00:01.500, which shows that the milliseconds come from the clock.
  manual->advance(1500ms);
  auto second = write_startup_log("failed to initialize singleton lock: second");
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*first, home / "logs" / "startup.log");
  // Comparing the whole file also catches a second write that truncates the first.
  EXPECT_EQ(read_file(*first),
            "[2026-01-01 00:00:00.000] ERROR [Startup] failed to initialize singleton lock: first\n"
            "[2026-01-01 00:00:01.500] ERROR [Startup] failed to initialize singleton lock: second\n");
}

TEST_F(StartupLogTest, TheBoxNamesTheLogOrWhyItCouldNotBeWritten) {
  Error error("failed to initialize singleton lock");
  // Context goes in front of the message, giving "outer: failed to initialize singleton lock".
  error.context("outer");
  std::string title, text;
  ::testing::internal::CaptureStderr();
  report_startup_failure(error, [&](const std::string& t, const std::string& m) { title = t, text = m; });
  auto err = ::testing::internal::GetCapturedStderr();
  auto log = home / "logs" / "startup.log";
  EXPECT_EQ(title, "Clash Zelto startup failed");
  EXPECT_EQ(text, "Clash Zelto could not start.\n\nouter: failed to initialize singleton lock\n\nDiagnostic log:\n" +
                      log.string());
  EXPECT_EQ(err, "[clash-zelto] startup failed: outer: failed to initialize singleton lock\n");

  // A folder where the log should be: the box carries the chained error instead of a path.
  std::filesystem::remove(log);
  // The log file from the first report must be gone before this, as a directory cannot be created
  // over a regular file.
  std::filesystem::create_directories(log);
  ::testing::internal::CaptureStderr();
  report_startup_failure(Error("boom"), [&](const std::string&, const std::string& m) { text = m; });
  err = ::testing::internal::GetCapturedStderr();
  std::string chained = "startup log " + log.string() + ": failed to open startup log: Is a directory (os error 21)";
  EXPECT_EQ(text, "Clash Zelto could not start.\n\nboom\n\nThe diagnostic log could not be written:\n" + chained);
  EXPECT_EQ(err, "[clash-zelto] startup failed: boom\n[clash-zelto] failed to write startup log: " + chained + "\n");
}

// The home lookup fails before there is a log path, so the error has no "startup log" prefix.
TEST_F(StartupLogTest, WithoutAHomeTheHomeErrorIsShownUnwrapped) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto log = write_startup_log("boom");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().full(), "Failed to get the app home directory");
}

}  // namespace
}  // namespace tolvane::main
