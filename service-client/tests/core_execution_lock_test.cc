/*
 * Exercises the core-execution lock on real files in a scratch machine: who gets it, what each
 * refusal says, and that both the mutex file and the legacy file come free again. The base fixture
 * supplies the runtime, the folders and the service queries; acquire() takes the lock in the
 * test's own process, while probe() takes it in a child under another uid. The hold tests hand the
 * guard to a task that keeps it until a stop arrives or the watched pid is gone. They run on a
 * manual clock, so a test has to see the task's timer registered before it advances the time.
 */
#include "service-client/core-execution-lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/process-gone.h"
#include "service-client/tests/core-fixture.h"

namespace tolvane::service_client {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::QueriesDouble;

// A taken mutex file, a taken legacy file and a second acquisition in the same process all give
// this one text, so the message alone does not tell which of them was in the way.
constexpr const char* kOccupied = "another Service or Sidecar owns core execution";

class CoreExecutionLockTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the machine and the queries, and the clock of the
  // derived hold fixture, go before the runtime does.
  testing::RuntimeScope runtime;
  Machine machine;
  QueriesDouble queries;

  runtime::Runtime& rt() { return *runtime.rt; }
  // Reads machine.settings at the time of the call, so a test may change a folder first and then
  // acquire.
  Result<CoreExecutionLock> acquire() { return acquire_core_execution_lock(machine.settings, queries); }
  // Stops at the first file that is held; a false result does not say which of the two it was.
  bool both_free() { return testing::lock_free(rt(), machine.mutex_file()) && testing::lock_free(rt(), machine.legacy_file()); }
};

TEST_F(CoreExecutionLockTest, HeldLeavesAnEmptySharedLegacyFileThatOutlivesTheRelease) {
  ::mode_t old_mask = ::umask(077);
  // A umask of 077 would cut a file created with mode 0644 down to 0600. Finding 0644 below shows
  // that the mode does not depend on the caller's umask.
  auto lock = acquire();
  ::umask(old_mask);
  // The umask belongs to the whole process, so it is put back before this check: a failing ASSERT
  // leaves the function at once and would pass 077 on to later tests.
  ASSERT_TRUE(lock.has_value()) << lock.error().full();
  EXPECT_TRUE(lock->legacy_held());
  EXPECT_FALSE(testing::lock_free(rt(), machine.mutex_file()));
  EXPECT_FALSE(testing::lock_free(rt(), machine.legacy_file()));
  for (const auto& file : {machine.mutex_file(), machine.legacy_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << file << ": every user must be able to open it, whatever the umask";
  }

  // Moving the guard keeps the lock; only the last owner's end lets it go.
  auto moved = std::move(*lock);
  { auto gone = std::move(*lock); }
  // "gone" was built from a guard that had already been moved from, so its end must release
  // nothing; the lock now belongs to "moved".
  EXPECT_FALSE(testing::lock_free(rt(), machine.mutex_file()));
  { auto end = std::move(moved); }
  EXPECT_TRUE(both_free()) << "the release returns only once the owner thread let both files go";
  // Deleting a lock file on release can let two holders in: one locks the old file it already had
  // open, the other creates and locks a new file under the same path.
  EXPECT_TRUE(fs::exists(machine.legacy_file()));
  EXPECT_EQ(fs::file_size(machine.legacy_file()), 0u);
}

TEST_F(CoreExecutionLockTest, AnyOtherHolderIsOccupiedAndNothingStaysHeld) {
  {
    // Each holder lives in a block of its own and is gone before the next block starts; otherwise
    // the later cases would be refused for the wrong reason.
    auto holder = testing::hold_with_flock(rt(), machine.mutex_file());
    auto lock = acquire();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().full(), kOccupied);
    EXPECT_TRUE(testing::lock_free(rt(), machine.legacy_file())) << "the owner never got as far as the file";
  }
  {
    // The mutex is free here and is taken first, so the refusal comes at the second step and the
    // first one has to be undone.
    auto holder = testing::hold_with_flock(rt(), machine.legacy_file());
    auto lock = acquire();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().full(), kOccupied);
    EXPECT_TRUE(testing::lock_free(rt(), machine.mutex_file())) << "the mutex is given back before the report";
  }
  {
    auto first = acquire();
    ASSERT_TRUE(first.has_value()) << first.error().full();
    // Classic POSIX record locks belong to the process and would let this second call through, so
    // the lock has to conflict between two attempts inside one process as well.
    auto second = acquire();
    ASSERT_FALSE(second.has_value()) << "a second acquisition in the same process";
    EXPECT_EQ(second.error().full(), kOccupied);
    EXPECT_FALSE(testing::lock_free(rt(), machine.mutex_file())) << "the first guard still holds it";
  }
  EXPECT_TRUE(both_free());
}

TEST_F(CoreExecutionLockTest, AHolderThatDiedLeavesNothingBehind) {
  auto holder = testing::hold_with_flock(rt(), machine.mutex_file());
  pid_t pid = holder.pid();
  ASSERT_TRUE(holder.child->kill().has_value());
  // The kernel drops a flock only when the last descriptor for it is closed, which for a killed
  // process happens as it exits. Acquiring before the process is gone could still find the file
  // occupied.
  ASSERT_TRUE(test_support::process_gone_within(pid));
  (void)runtime::block_on(rt(), holder.child->wait());
  auto lock = acquire();
  ASSERT_TRUE(lock.has_value()) << lock.error().full();
  EXPECT_TRUE(lock->legacy_held());
}

TEST_F(CoreExecutionLockTest, EntriesThatAreNoRegularFileAreRefusedAndTheMutexGivenBack) {
  auto target = machine.root.path / "target";
  std::ofstream(target) << "";
  // Only a refusal at the mutex names the path; the same refusal at the legacy file is the bare
  // text, and the table tells the two apart by that.
  const auto mutex_prefix = "could not open core execution mutex " + machine.mutex_file().string() + ": ";
  struct Case {
    const char* what;
    fs::path entry;
    bool as_link;  // else a folder
    std::string expected;
  } cases[] = {
      {"legacy file a link to a file", machine.legacy_file(), true, "coordination entry is not a regular file"},
      {"legacy file a folder", machine.legacy_file(), false, "coordination entry is not a regular file"},
      {"mutex a link to a file", machine.mutex_file(), true, mutex_prefix + "coordination entry is not a regular file"},
      {"mutex a folder", machine.mutex_file(), false, mutex_prefix + "coordination entry is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(c.entry);  // the mutex file an earlier case left
    if (c.as_link) {
      fs::create_symlink(target, c.entry);
    } else {
      fs::create_directory(c.entry);
    }
    auto lock = acquire();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().full(), c.expected);
    if (c.entry == machine.legacy_file()) {
      // Checked for the legacy cases only: in the other two the mutex path itself is the link or
      // folder, so there is no lock file to try.
      EXPECT_TRUE(testing::lock_free(rt(), machine.mutex_file()));
    }
    // Removes the link itself and not its target, which the check after the loop still reads.
    fs::remove(c.entry);
  }
  EXPECT_EQ(test_support::read_file(target), "") << "a link's target is never opened for the lock";
}

TEST_F(CoreExecutionLockTest, AMissingTempFolderFailsAndIsNeverCreated) {
  // Only the legacy file's folder is changed. The mutex can still be taken, so the failure comes
  // at the second step and the mutex must be free again at the end.
  machine.settings.dirs.temp_dir = machine.root.path / "no-temp";
  auto lock = acquire();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().full(), "could not open or create legacy core execution lock " +
                                     (machine.root.path / "no-temp" / "clash-zelto-service.core-execution.lock").string() +
                                     ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(machine.settings.dirs.temp_dir));
  EXPECT_TRUE(testing::lock_free(rt(), machine.mutex_file()));
}

TEST_F(CoreExecutionLockTest, ARunningCoreIsRefusedAfterBothFilesWereTakenAndBothAreFreeAgain) {
  // Process 31 goes into the machine's own process folder and stays there for the second
  // acquisition too, so the refusal below comes from process 4242 alone.
  machine.add_process(31, "/usr/bin/clash-zelto-service");
  auto alone = acquire();
  ASSERT_TRUE(alone.has_value()) << "the service's executable alone: " << alone.error().full();
  { auto end = std::move(*alone); }

  // The first guard has ended by now; were it still alive, the next acquire would report the lock
  // as occupied instead of naming the process.
  machine.add_process(4242, "/opt/zelto/zelto-mihomo-alpha");
  auto lock = acquire();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().full(), "process zelto-mihomo-alpha (PID 4242) is still running; refusing a second core");
  EXPECT_TRUE(both_free());
}

// A second user of the machine: the probe takes the lock as uid 65534.
class CoreExecutionLockOtherUserTest : public CoreExecutionLockTest {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running. Without root, setpriv could not
    // switch to uid 65534 and each probe would fail for that reason.
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  }
  // Returns everything the probe printed as one string, lines joined without a separator. Standard
  // error is marked, and a failed spawn comes back as text too, so an exact comparison fails on
  // any surprise and shows it.
  std::string probe(const std::vector<std::string>& registered = {}) {
    platform::process::Command c{"setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             std::string(TOLVANE_BINARY_DIR) + "/tests/core-lock-probe",
                                             machine.settings.dirs.lock_dir.string(),
                                             machine.settings.dirs.temp_dir.string(), machine.settings.proc_dir.string()}};
    // These follow the three folders, where the probe expects service names; "--unreadable"
    // travels the same way.
    for (const auto& name : registered) c.args.push_back(name);
    auto r = runtime::block_on(rt(), platform::process::output(std::move(c)));
    if (!r) return "spawn failed: " + r.error().full();
    std::string out;
    for (const auto& line : r->stdout_lines) out += line;
    for (const auto& line : r->stderr_lines) out += "[stderr] " + line;
    return out;
  }
};

// The second user cannot get the legacy file in any of the four runs. With no service registered
// the mutex alone is enough and the result is legacy=0. With either service name registered, or
// with a registration query that fails, the lock is refused, since a service might be relying on
// the legacy file alone.
TEST_F(CoreExecutionLockOtherUserTest, ACreateDeniedLegacyFileLeavesTheMutexAloneUnlessAServiceMayRelyOnIt) {
  // A temp folder only root may write: the second user can neither find nor create the file.
  fs::permissions(machine.settings.dirs.temp_dir, fs::perms(0755));
  EXPECT_EQ(probe(), "held legacy=0");
  EXPECT_EQ(probe({"clash_zelto_service"}),
            "error: legacy core execution lock is unavailable while service clash_zelto_service is registered; start "
            "or upgrade the service before Sidecar fallback");
  EXPECT_EQ(probe({"clash_zelto_service_dev"}),
            "error: legacy core execution lock is unavailable while service clash_zelto_service_dev is registered; "
            "start or upgrade the service before Sidecar fallback");
  EXPECT_EQ(probe({"--unreadable"}),
            "error: cannot rule out a registered service using the legacy core execution lock: IO error in winapi call");
  EXPECT_TRUE(testing::lock_free(rt(), machine.mutex_file())) << "the refusal gave the mutex back";
  EXPECT_FALSE(fs::exists(machine.legacy_file()));
}

TEST_F(CoreExecutionLockOtherUserTest, AFileAnotherUserCreatedIsTakenAndOneItMayNotOpenIsRefused) {
  {
    // The block ends the guard before the probe starts, so the probe meets existing files that
    // nobody holds.
    auto lock = acquire();  // root creates both files, as the service would
    ASSERT_TRUE(lock.has_value()) << lock.error().full();
  }
  // A registered service is no obstacle once the legacy file itself can be locked; the
  // registration matters only when it cannot be created.
  EXPECT_EQ(probe({"clash_zelto_service"}), "held legacy=1");

  // The file now exists but is closed to uid 65534. Unlike the denied creation above, this is
  // refused even with no service registered, because an existing file may be held by someone.
  fs::permissions(machine.legacy_file(), fs::perms(0600));
  EXPECT_EQ(probe(), "error: could not open or create legacy core execution lock " + machine.legacy_file().string() +
                         ": Permission denied (os error 13)");
  EXPECT_TRUE(testing::lock_free(rt(), machine.mutex_file()));
}

// The hold task on the manual clock: it checks the core at once and then every 50 ms.
class CoreExecutionLockHoldTest : public CoreExecutionLockTest {
 protected:
  runtime::ScopedManualClock clock;

  // Acquires on the calling thread, then moves the guard into the task, which is its only owner
  // from then on. It throws because ASSERT macros work only in functions that return void.
  runtime::JoinHandle<void> hold(pid_t pid, StopReceiver stop) {
    auto lock = acquire();
    if (!lock) throw std::runtime_error(lock.error().full());
    return runtime::spawn(rt(), hold_core_execution_lock(std::move(*lock), static_cast<std::uint32_t>(pid), std::move(stop)));
  }
  // A failed ASSERT marks the test as failed but returns only from this helper; the caller carries
  // on.
  void finish(runtime::JoinHandle<void>& task) { ASSERT_TRUE(runtime::block_on(rt(), task.join()).has_value()); }
  bool held() { return !testing::lock_free(rt(), machine.mutex_file()); }
  // Waits until the process is really gone, so that the task's next look at the pid cannot still
  // find it alive.
  void end_core(testing::Running& core) {
    pid_t pid = core.pid();
    ASSERT_TRUE(core.child->kill().has_value());
    ASSERT_TRUE(test_support::process_gone_within(pid));
  }
};

TEST_F(CoreExecutionLockHoldTest, ACoreThatExitsIsNoticedOnTheNextWake) {
  auto core = testing::run_copy_of_sleep(rt(), machine.root.path, "core");
  auto [sender, receiver] = make_stop_signal();
  auto task = hold(core.pid(), std::move(receiver));
  // A registered timer means the task has finished its first check and is asleep. Ending the core
  // earlier could let that first check see it and release at once.
  ASSERT_TRUE(clock->wait_for_timers(1));
  end_core(core);
  EXPECT_TRUE(held()) << "nothing looks before the 50 ms are up";
  clock->advance(std::chrono::milliseconds(50));
  finish(task);
  EXPECT_TRUE(both_free());
}

TEST_F(CoreExecutionLockHoldTest, AStopReleasesWithoutWaitingForTheCore) {
  auto core = testing::run_copy_of_sleep(rt(), machine.root.path, "core");
  auto [sender, receiver] = make_stop_signal();
  auto task = hold(core.pid(), std::move(receiver));
  ASSERT_TRUE(clock->wait_for_timers(1));
  // The clock is not advanced after this, so the stop itself has to wake the task out of its 50 ms
  // sleep.
  sender.send();
  finish(task);
  EXPECT_TRUE(both_free());
  EXPECT_FALSE(test_support::process_gone(core.pid())) << "the hold never touches the core";
}

TEST_F(CoreExecutionLockHoldTest, ADroppedSenderLeavesTheCoreToDecide) {
  auto core = testing::run_copy_of_sleep(rt(), machine.root.path, "core");
  auto task = [&] {
    auto [sender, receiver] = make_stop_signal();
    return hold(core.pid(), std::move(receiver));
  }();  // the sender is gone here, without a stop
  // Three wakes, 150 ms in all, with the core alive. Each round waits for a newly registered timer
  // first; advancing before the task sleeps again would not count towards its next 50 ms.
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(held());
  end_core(core);
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::milliseconds(50));
  finish(task);
  EXPECT_TRUE(both_free());
}

TEST_F(CoreExecutionLockHoldTest, APidOfNoProcessReleasesOnTheFirstPass) {
  // A pid beyond the kernel's range names no process at all.
  auto [sender, receiver] = make_stop_signal();
  // 0x3fffffff is 1,073,741,823, while Linux allows pids up to 4,194,304 at most. The sender is
  // still alive and the clock never moves, so only the check made before the first sleep can end
  // the task.
  auto task = hold(0x3fffffff, std::move(receiver));
  finish(task);
  EXPECT_TRUE(both_free());
}

TEST_F(CoreExecutionLockHoldTest, DestroyingTheTaskReleasesTheLock) {
  auto core = testing::run_copy_of_sleep(rt(), machine.root.path, "core");
  auto [sender, receiver] = make_stop_signal();
  auto task = hold(core.pid(), std::move(receiver));
  ASSERT_TRUE(clock->wait_for_timers(1));
  // The task is asleep at this point, with the guard inside its coroutine frame. Nothing signals a
  // stop and the core still runs, so the release can come only from destroying that frame.
  task.abort();
  auto joined = runtime::block_on(rt(), task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(both_free());
}

}  // namespace
}  // namespace tolvane::service_client
