#include "libs/runtime/task.h"
#include "src/utils/help-atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "libs/files/temporary-name.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/held-file.h"
#include "libs/test-support/held-pool.h"
#include "libs/test-support/process-gone.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::utils::help {
namespace {

namespace fs = std::filesystem;
using files::random_file_id;
using files::temporary_path_for;

class WriteAtomicTest : public ::testing::Test {
 protected:
  // A test may leave the folder unwritable; it is made removable again.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  static std::string read(const fs::path& p) { return test_support::read_file(p); }
  // Every entry of the folder but the named ones: temporary files left behind.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }
  // Runs `check` in a child whose file-size limit is 4096 bytes (a full disk, root included) and
  // answers whether it held.
  static bool holds_with_a_tiny_file_limit(const std::function<bool()>& check) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  test_support::TempDir tmp_{"tvn-atomic"};
  const fs::path dir_ = tmp_.path;
};

TEST_F(WriteAtomicTest, TemporaryNamesReplaceTheExtension) {
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_path_for("/d/zelto.yaml", "ID").string(), "/d/zelto.tmp-" + pid + "-ID");
  EXPECT_EQ(temporary_path_for("/d/a.b.c", "ID").string(), "/d/a.b.tmp-" + pid + "-ID");
  EXPECT_EQ(temporary_path_for("/d/noext", "ID").string(), "/d/noext.tmp-" + pid + "-ID");
  EXPECT_EQ(temporary_path_for("/d/.encryption_key", "ID").string(), "/d/.encryption_key.tmp-" + pid + "-ID");
  auto id = random_file_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 21u);
  EXPECT_EQ(id->find_first_not_of("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_NE(*id, *random_file_id());
}

TEST_F(WriteAtomicTest, CreatesAndReplacesKeepingPermissions) {
  fs::path target = dir_ / "zelto.yaml";
  ASSERT_TRUE(write_atomic_sync(target, "first"));
  EXPECT_EQ(read(target), "first");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_atomic_sync(target, ""));
  EXPECT_EQ(read(target), "");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(write_atomic_sync(target, big));
  EXPECT_EQ(read(target), big);
  EXPECT_TRUE(others({"zelto.yaml"}).empty());
}

TEST_F(WriteAtomicTest, SymlinkIsReplacedAndItsFileKept) {
  fs::path real = dir_ / "real.yaml";
  fs::path link = dir_ / "link.yaml";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_atomic_sync(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read(link), "new");
  EXPECT_EQ(read(real), "old");
  EXPECT_TRUE(others({"real.yaml", "link.yaml"}).empty());
}

TEST_F(WriteAtomicTest, FailuresLeaveNoTemporaryFileAndTheTargetUntouched) {
  fs::path folder = dir_ / "folder.yaml";
  fs::create_directories(folder / "inside");
  auto r = write_atomic_sync(folder, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to replace file \"" + folder.string() + "\"");
  EXPECT_EQ(r.error().chain().size(), 2u);  // the system error as cause
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(others({"folder.yaml"}).empty());

  fs::path missing = dir_ / "no-such-dir" / "zelto.yaml";
  auto m = write_atomic_sync(missing, "x");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("failed to create temporary file \"" + (dir_ / "no-such-dir").string() +
                                              "/zelto.tmp-"));
  EXPECT_TRUE(m.error().message().ends_with("\" for \"" + missing.string() + "\""));
}

// The write step fails in a child whose file-size limit is tiny.
TEST_F(WriteAtomicTest, WriteFailureRemovesTheTemporaryFile) {
  fs::path target = dir_ / "zelto.yaml";
  std::ofstream(target) << "old";
  EXPECT_TRUE(holds_with_a_tiny_file_limit([&] {
    auto r = write_atomic_sync(target, std::string(1 << 20, 'y'));
    return !r && r.error().message() == "failed to write temporary file for \"" + target.string() + "\"";
  }));
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(others({"zelto.yaml"}).empty());
}

// A saver killed at an arbitrary moment leaves the old or the new content, never a mix.
TEST_F(WriteAtomicTest, KilledSaverLeavesOldOrNewFile) {
  fs::path target = dir_ / "zelto.yaml";
  const std::string a(2 << 20, 'a'), b(2 << 20, 'b');
  ASSERT_TRUE(write_atomic_sync(target, a));
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_atomic_sync(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string now = read(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// A copy lands whole over the old file, in pieces, keeping the old file's bits; a source that cannot
// be read (missing, a FIFO that no one writes) and a full disk (a file-size limit in a child) leave
// the old file and no temporary one.
class WholeCopyAtomic : public WriteAtomicTest {};

TEST_F(WholeCopyAtomic, WholeOrNotAtAll) {
  const fs::path source = dir_ / "source.dat", target = dir_ / "Country.mmdb", fresh = dir_ / "fresh.dat";
  std::string bytes;
  for (int i = 0; bytes.size() < (1 << 20) + 12345; ++i) bytes += std::to_string(i) + ",";
  std::ofstream(source, std::ios::binary) << bytes;
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0640));
  ASSERT_TRUE(copy_atomic_sync(source, target));
  EXPECT_TRUE(read(target) == bytes) << fs::file_size(target);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(copy_atomic_sync(source, fresh));
  ::umask(previous);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
  fs::remove(fresh);

  std::ofstream(target) << "old";
  auto missing = copy_atomic_sync(dir_ / "absent", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), std::strerror(ENOENT));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = copy_atomic_sync(dir_ / "fifo", target);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().full(), std::strerror(ENOTSUP));
  fs::remove(dir_ / "fifo");

  EXPECT_TRUE(holds_with_a_tiny_file_limit([&] {
    auto r = copy_atomic_sync(source, target);
    return !r && r.error().root_cause() == std::strerror(EFBIG);
  }));
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(others({"Country.mmdb", "source.dat"}).empty());
}

TEST_F(WriteAtomicTest, AsyncFormRunsOnTheBlockingPool) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  fs::path target = dir_ / "profiles.yaml";
  auto r = runtime::block_on(*rt, write_atomic(target, "items: ~\n"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read(target), "items: ~\n");
  auto bad = runtime::block_on(*rt, write_atomic(dir_, "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to replace file \"" + dir_.string() + "\"");
}

// A save whose awaiter is aborted or times out before the pool runs its job: the job still writes
// the whole file, through a path and bytes of its own (AddressSanitizer sees any use of the freed
// frame).
TEST(ReviewCancelledSave, TheJobWritesWholeAfterTheAwaiterLeft) {
  for (auto how : {test_support::Abandon::Abort, test_support::Abandon::TimeOut}) {
    test_support::TempDir tmp("tvn-cancelled-save");
    const fs::path target = tmp.path / "zelto.yaml";
    const std::string bytes = "# Clash Zelto Config\n\n" + std::string(100000, 'x') + "\n";
    test_support::HeldPool pool;
    Error seen = pool.abandon(how, write_atomic(target, bytes));
    EXPECT_TRUE(seen.is(how == test_support::Abandon::Abort ? ErrorKind::Cancelled : ErrorKind::Timeout)) << seen.full();
    EXPECT_EQ(test_support::read_file(target), bytes);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"zelto.yaml"});
  }
}

// Killed savers' temporary files go, whatever process id their name holds; those a writer still
// holds the lock of, and everything else, stay.
TEST(ReviewStaleTemporaries, OnlyOursOfEndedProcessesAreRemoved) {
  test_support::TempDir tmp("tvn-stale");
  const fs::path& dir = tmp.path;
  const std::string dead = std::to_string(test_support::ended_process());
  const std::string alive = std::to_string(::getpid());
  const std::string id = "aB3_-xYz0123456789QrS";  // 21 characters of the id alphabet
  ASSERT_EQ(id.size(), 21u);
  struct Row {
    std::string name;
    bool removed;
    bool held = false;
  } rows[] = {
      {"zelto.tmp-" + dead + "-" + id, true},
      {"noext.tmp-" + dead + "-" + id, true},
      {".encryption_key.tmp-" + dead + "-" + id, true},
      {"singleton-instance.json.tmp-" + dead + "-0123456789abcdef", true},  // the instance record's form
      {"zelto.tmp-" + alive + "-" + id, false, true},                         // this process still writes
      {"noext.tmp-1-" + id, false, true},                                     // another PID namespace's writer
      {"noext.tmp-" + alive + "-" + id, true},                                // no writer holds it
      {"zelto.tmp-1-" + id, true},                                            // a process id proves nothing
      {"zelto.tmp-" + dead + "-" + id.substr(1), false},                      // 20 characters
      {"zelto.tmp-" + dead + "-0123456789ABCDEF", false},                     // 16, not lower-case hex
      {"zelto.tmp-0" + dead + "-" + id, false},
      {"zelto.tmp--" + id, false},
      {".tmp-" + dead + "-" + id, false},
      {"zelto.yaml", false},
      {"zelto.yaml.bad-20260101-000000", false},
  };
  std::vector<std::unique_ptr<test_support::HeldFile>> writers;
  for (const auto& r : rows) {
    std::ofstream(dir / r.name) << "x";
    if (r.held) writers.push_back(std::make_unique<test_support::HeldFile>(dir / r.name));
  }
  for (const auto& w : writers) ASSERT_TRUE(w->held());
  const std::string folder = "profiles.tmp-" + dead + "-" + id, link = "config.tmp-" + dead + "-" + id;
  fs::create_directory(dir / folder);
  fs::create_symlink(dir / "zelto.yaml", dir / link);

  std::vector<fs::path> removed = remove_stale_temporaries(dir);
  std::vector<fs::path> expected;
  for (const auto& r : rows) {
    EXPECT_EQ(fs::exists(dir / r.name), !r.removed) << r.name;
    if (r.removed) expected.push_back(dir / r.name);
  }
  EXPECT_TRUE(fs::is_directory(dir / folder));
  EXPECT_TRUE(fs::is_symlink(dir / link));
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(remove_stale_temporaries(dir / "missing").empty());
}

}  // namespace
}  // namespace tolvane::utils::help
