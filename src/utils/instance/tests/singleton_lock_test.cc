/*
 * Tests the single-instance lock against real files, descriptors and a child process. Each test
 * opens the lock file in a fresh temporary folder and, where locking matters, opens it a second
 * time to play the part of another process. This works because flock belongs to the open file
 * description, so two separate opens compete even inside one process.
 */
#include "src/utils/instance/singleton-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "src/utils/instance/instance-record.h"

namespace tolvane::utils::instance {
namespace {

namespace fs = std::filesystem;

class SingletonLockTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"tvn-lock"};
  const fs::path dir_ = tmp_.path;
  const fs::path path_ = dir_ / kInstanceLockName;
};

TEST_F(SingletonLockTest, CreatesPrivateCloseOnExecFileAndLocksIt) {
  // The folder "new" does not exist yet, so this also covers creating the parent.
  auto fd = open_current_user_lock_file(dir_ / "new" / kInstanceLockName);
  ASSERT_TRUE(fd) << fd.error().full();
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(*try_lock_singleton(fd->get()), LockAttempt::Acquired);

  // Another open file description, as another process has, finds it held.
  auto other = open_current_user_lock_file(dir_ / "new" / kInstanceLockName);
  ASSERT_TRUE(other);
  EXPECT_EQ(*try_lock_singleton(other->get()), LockAttempt::Held);
  // Closing the only descriptor of the first description frees the lock, so the same attempt on
  // `other` now succeeds.
  fd->reset();
  EXPECT_EQ(*try_lock_singleton(other->get()), LockAttempt::Acquired);
}

// A forked child shares the open file description, and the lock would last as long as its copy
// stayed open. Close-on-exec ends that copy when the child becomes sleep.
TEST_F(SingletonLockTest, ChildProcessesDoNotInheritTheLock) {
  auto fd = open_current_user_lock_file(path_);
  ASSERT_TRUE(fd);
  ASSERT_EQ(*try_lock_singleton(fd->get()), LockAttempt::Acquired);
  // A child that execs keeps running after we drop the lock; the lock must not live on in it.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Wait (bounded) until the child has exec'd: its command line then reads "sleep".
  for (int i = 0; i < 2000; ++i) {
    // Arguments in cmdline are separated by NUL bytes, so reading up to the first NUL gives the
    // program name alone. Until the exec it is still the test program's own name.
    std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
    std::string text;
    std::getline(cmd, text, '\0');
    if (text == "sleep" || text == "/bin/sleep") break;
    ::usleep(1000);
  }
  // Dropping the lock before the exec would leave the child's copy holding it, and the attempt
  // below would report Held.
  fd->reset();
  auto again = open_current_user_lock_file(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*try_lock_singleton(again->get()), LockAttempt::Acquired);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SingletonLockTest, RefusesWhatIsNotAnOrdinarySingleLinkFile) {
  const std::string not_single = "current-user lock is not an ordinary, single-link file";
  std::ofstream(dir_ / "elsewhere") << "";
  fs::create_symlink(dir_ / "elsewhere", path_);
  EXPECT_EQ(open_current_user_lock_file(path_).error().full(), not_single);
  fs::remove(path_);

  fs::create_symlink(dir_ / "missing-target", path_);  // dangling: not followed, not created
  EXPECT_EQ(open_current_user_lock_file(path_).error().full(), not_single);
  EXPECT_FALSE(fs::exists(dir_ / "missing-target"));
  fs::remove(path_);

  // The file itself is ordinary; only the link count of 2 makes it unacceptable.
  std::ofstream(path_) << "";
  fs::create_hard_link(path_, dir_ / "second-link");
  EXPECT_EQ(open_current_user_lock_file(path_).error().full(), not_single);
  fs::remove(dir_ / "second-link");
  fs::remove(path_);

  // No writer ever opens this pipe, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(open_current_user_lock_file(path_).error().full(), not_single);
  fs::remove(path_);

  fs::create_directory(path_);
  // A folder already fails in open, before the file type is examined, so it gets the general open
  // error.
  auto dir = open_current_user_lock_file(path_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to open current-user lock file");

  EXPECT_EQ(open_current_user_lock_file(kInstanceLockName).error().full(), "singleton lock has no parent");
}

TEST_F(SingletonLockTest, ForeignOwnerRefusedAndBroadModeRestricted) {
  std::ofstream(path_) << "";
  fs::permissions(path_, fs::perms::all);
  auto fd = open_current_user_lock_file(path_);
  ASSERT_TRUE(fd) << fd.error().full();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fd->reset();

  // The skip comes after the mode check, so that half runs for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_current_user_lock_file(path_).error().full(),
            "current-user lock belongs to a different Windows user");
}

TEST_F(SingletonLockTest, SlotHoldsOneDescriptor) {
  SingletonLockSlot slot;
  EXPECT_FALSE(slot.stored());
  auto first = open_current_user_lock_file(path_);
  ASSERT_TRUE(first);
  ASSERT_EQ(*try_lock_singleton(first->get()), LockAttempt::Acquired);
  EXPECT_TRUE(slot.store(std::move(*first)));
  EXPECT_TRUE(slot.stored());
  auto second = open_current_user_lock_file(path_);
  ASSERT_TRUE(second);
  // The number is noted before the move, which empties `second`.
  int offered = second->get();
  auto refused = slot.store(std::move(*second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "singleton lock is already initialized");
  // This must come before the third open, which could be given the same descriptor number again.
  EXPECT_EQ(::fcntl(offered, F_GETFD), -1);  // the offered descriptor was closed
  // The stored one still holds the lock.
  auto third = open_current_user_lock_file(path_);
  EXPECT_EQ(*try_lock_singleton(third->get()), LockAttempt::Held);
}

}  // namespace
}  // namespace tolvane::utils::instance
