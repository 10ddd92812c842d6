/*
 * Checks the decision whether Sidecar may start a core of its own. Three tests call
 * inspect_core_processes directly, on a made-up process folder, a missing one and the real /proc,
 * to see which executables count as a running core. The other two run the whole check through
 * verify_sidecar_takeover: the service's answer comes first, the service manager is asked only
 * when there is no answer, and the process list is read last. The final test uses a manual clock
 * to measure how long a silent service is waited for.
 */
#include "service-client/core-takeover.h"

#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "platform/process-snapshot/process-snapshot.h"
#include "service-client/tests/core-fixture.h"

namespace tolvane::service_client {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::QueriesDouble;
using namespace std::string_literals;

class CoreTakeoverTest : public ::testing::Test {
 protected:
  testing::RuntimeScope runtime;
  Machine machine;
  // Shared because the takeover check receives it as a shared pointer. The table test puts in a
  // new one for each row, so that its count of stop queries starts at zero.
  std::shared_ptr<QueriesDouble> queries = std::make_shared<QueriesDouble>();

  runtime::Runtime& rt() { return *runtime.rt; }
  Status verify() { return runtime::block_on(rt(), verify_sidecar_takeover(queries, machine.settings)); }
};

TEST_F(CoreTakeoverTest, ProcessesAreKnownByTheFileNameOfTheirExecutable) {
  struct Case {
    const char* what;
    // No value stands for an exe link that cannot be read; the name then has to come from the
    // command line.
    std::optional<std::string> exe;
    // The arguments are separated by NUL bytes as in /proc. The rows use the "s" suffix because a
    // plain literal converted to a string would end at the first NUL.
    std::optional<std::string> cmdline;
    std::optional<std::string> refused_as;  // with the service's executable left out
  } cases[] = {
      {"the core", "/usr/lib/tolvane/zelto-mihomo", {}, "zelto-mihomo"},
      {"the alpha core", "/opt/x/zelto-mihomo-alpha", {}, "zelto-mihomo-alpha"},
      {"capitals, shown as they are", "/opt/x/ZELTO-MIHOMO", {}, "ZELTO-MIHOMO"},
      {"a core whose file was replaced while it runs", "/opt/x/zelto-mihomo (deleted)", {}, "zelto-mihomo"},
      {"an exe link we may not read: argv[0]", {}, "/usr/local/bin/zelto-mihomo\0-d\0/x\0"s,
       "zelto-mihomo"},
      {"the link wins over argv[0]", "/usr/bin/sleep", "zelto-mihomo\0"s, {}},
      {"a suffix", "/opt/x/zelto-mihomo.old", {}, {}},
      {"a prefix", "/opt/x/my-zelto-mihomo", {}, {}},
      {"the Windows name", "/opt/x/zelto-mihomo.exe", {}, {}},
      {"a folder of that name", "/opt/zelto-mihomo/sleep", {}, {}},
      {"the service's executable", "/usr/bin/clash-zelto-service", {}, {}},
      {"a kernel thread", {}, std::string(), {}},
  };
  // Raised before each use, so the first row gets PID 101 and its expected text reads "process
  // zelto-mihomo (PID 101) is still running; refusing a second core".
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts every row with an empty process folder; a core left by an earlier row would otherwise
    // be found again and refuse the rows that must pass.
    fs::remove_all(machine.settings.proc_dir);
    fs::create_directory(machine.settings.proc_dir);
    // A process that never counts, so the folder always holds something besides the one under
    // test.
    machine.add_process(7, "/usr/lib/systemd/systemd");
    machine.add_process(++pid, c.exe, c.cmdline);
    auto status = inspect_core_processes(false, machine.settings.proc_dir);
    if (c.refused_as) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().full(), "process " + *c.refused_as + " (PID " + std::to_string(pid) +
                                           ") is still running; refusing a second core");
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().full();
    }
  }
  // Counted only when asked for.
  machine.add_process(++pid, "/usr/bin/clash-zelto-service");
  // The same executable passed as a row of the table, where the first argument was false; with
  // true it is refused like a core.
  auto service = inspect_core_processes(true, machine.settings.proc_dir);
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().full(), "process clash-zelto-service (PID " + std::to_string(pid) +
                                        ") is still running; refusing a second core");
}

TEST_F(CoreTakeoverTest, AProcessListThatCannotBeReadIsAFailureNotASuccess) {
  auto status = inspect_core_processes(false, machine.root.path / "no-proc");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full(), "cannot inspect existing core processes: No such file or directory (os error 2)");
}

TEST_F(CoreTakeoverTest, RealProcessesAreNamedByTheirExecutableNotTheirCutShortName) {
  auto dir = machine.root.path / "bin";
  fs::create_directory(dir);
  auto capitals = testing::run_copy_of_sleep(rt(), dir, "ZELTO-MIHOMO");
  // Linux keeps only 15 characters of a process's short name and this one has 18, so the full name
  // can come only from the executable or the command line.
  auto alpha = testing::run_copy_of_sleep(rt(), dir, "zelto-mihomo-alpha");  // comm reads "zelto-mihomo-al"
  auto old = testing::run_copy_of_sleep(rt(), dir, "zelto-mihomo.old");
  auto removed = testing::run_copy_of_sleep(rt(), dir, "zelto-mihomo");
  // The copy keeps running without its file, and its exe link in /proc then ends in " (deleted)";
  // the name must come out without that ending.
  fs::remove(dir / "zelto-mihomo");

  std::map<pid_t, std::string> names;
  // Collects every process rather than stopping at the first, because the names of five different
  // pids are looked up below.
  auto walked = platform::process_snapshot::walk_processes("/proc", [&](const auto& entry) {
    names[static_cast<pid_t>(entry.pid)] = entry.name;
    return true;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().full();
  // Indexing the map adds an empty name for a pid the walk did not report, so a missing process
  // shows up as a mismatch and not as a crash.
  EXPECT_EQ(names[capitals.pid()], "ZELTO-MIHOMO");
  EXPECT_EQ(names[alpha.pid()], "zelto-mihomo-alpha");
  EXPECT_EQ(names[old.pid()], "zelto-mihomo.old");
  EXPECT_EQ(names[removed.pid()], "zelto-mihomo");
  EXPECT_EQ(names[::getpid()], fs::read_symlink("/proc/self/exe").filename().string());

  // Without a folder argument the real process list is read. Three of the four copies count as
  // cores and any of them may be met first, so only the end of the message is compared.
  auto status = inspect_core_processes(false);
  ASSERT_FALSE(status.has_value()) << "the machine's own process list refuses while a copy runs";
  EXPECT_TRUE(status.error().message().ends_with(") is still running; refusing a second core"));
}

// Each row fixes what the service answers, what the service manager would say and whether a core
// runs. Epoch 2 passes with revision 5 or 9 and a lowest client revision of 5 or 3; revision 4, or
// a lowest client revision of 6, asks for an upgrade. An upgrade outranks a busy core, and a
// running service outranks a running core.
TEST_F(CoreTakeoverTest, TheServiceAnswerDecidesBeforeTheProcessList) {
  using Inspection = QueriesDouble::Inspection;
  const std::string upgrade = "service upgrade is required before Sidecar handoff";
  const std::string busy = "the service has an active or recovering core session";
  const std::string running = "service is Running; Sidecar fallback requires a stopped service";
  const std::string core = "process zelto-mihomo (PID 900) is still running; refusing a second core";
  struct Case {
    const char* what;
    Inspection inspection;
    records::InstallationStatus status;
    bool service_running;
    bool core_running;
    std::string expected;  // "" for success
    int stop_queries;
  } cases[] = {
      {"compatible and idle", Inspection::Answers, testing::installation(2, 5, 5, false), true, false, "", 0},
      {"a newer revision", Inspection::Answers, testing::installation(2, 9, 3, false), false, false, "", 0},
      {"epoch 3, also busy", Inspection::Answers, testing::installation(3, 5, 5, true), false, false, upgrade, 0},
      {"revision 4", Inspection::Answers, testing::installation(2, 4, 4, false), false, false, upgrade, 0},
      {"lowest client revision 6", Inspection::Answers, testing::installation(2, 6, 6, false), false, false, upgrade,
       0},
      {"busy", Inspection::Answers, testing::installation(2, 5, 5, true), false, false, busy, 0},
      {"idle, and an earlier core still runs", Inspection::Answers, testing::installation(2, 5, 5, false), false, true,
       core, 0},
      {"no pipe, nothing registered", Inspection::Fails, {}, false, false, "", 1},
      {"no pipe, the service running", Inspection::Fails, {}, true, true, running, 1},
      {"no pipe, nothing registered, a core runs", Inspection::Fails, {}, false, true, core, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    queries = std::make_shared<QueriesDouble>();
    queries->inspection = c.inspection;
    queries->status = c.status;
    // Set even in the first row, where the service answers: that row succeeds with no stop query,
    // which shows that this error is not consulted there.
    if (c.service_running) queries->stopped_error = Error(running);
    fs::remove_all(machine.settings.proc_dir);
    fs::create_directory(machine.settings.proc_dir);
    if (c.core_running) machine.add_process(900, "/usr/bin/zelto-mihomo");
    auto status = verify();
    if (c.expected.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().full();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().full(), c.expected);
    }
    EXPECT_EQ(queries->stop_queries.load(), c.stop_queries) << "the service manager is asked only without an answer";
  }
}

TEST_F(CoreTakeoverTest, ASilentServiceGetsOneSecondThenMustBeStopped) {
  runtime::ScopedManualClock clock;
  queries->inspection = QueriesDouble::Inspection::Silent;
  queries->stopped_error = Error("service is Running; Sidecar fallback requires a stopped service");
  machine.add_process(900, "/usr/bin/zelto-mihomo");
  // Spawned rather than awaited, since the test itself has to advance the clock while the check is
  // pending.
  auto task = runtime::spawn(rt(), verify_sidecar_takeover(queries, machine.settings));
  // Both timers must exist before the clock moves; a limit registered after the first advance
  // would run out later than the 1000 ms measured here.
  ASSERT_TRUE(clock->wait_for_timers(2));  // the limit, and the silent service's own wait
  // One millisecond short of the limit: nothing is decided yet and the service manager has not
  // been asked. The next single millisecond makes it 1000.
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(queries->stop_queries.load(), 0);
  clock->advance(std::chrono::milliseconds(1));
  auto status = runtime::block_on(rt(), task.join());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full(), "service is Running; Sidecar fallback requires a stopped service")
      << "no process list is read for a service that may still run the core";
  EXPECT_EQ(queries->stop_queries.load(), 1);
}

}  // namespace
}  // namespace tolvane::service_client
