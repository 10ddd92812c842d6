/*
 * Takes snapshots of the three settings files in a private home, changes the files, and checks
 * what a restore brings back. An entry's contents are optional: a value, even an empty one, is
 * written back, while no value means the file was absent and is removed. Failures are covered too:
 * a missing home, an unreadable file, writes that cannot succeed, and a restore whose awaiter was
 * aborted.
 */
#include "src/config/snapshot.h"

#include <gtest/gtest.h>

#include "libs/test-support/held-pool.h"
#include "src/config/tests/home-fixture.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

using testing::HomeTest;

class SnapshotTest : public HomeTest {
 protected:
  SnapshotTest() { make_home(); }
};

TEST_F(SnapshotTest, RestoreBringsBackBytesPresenceAndAbsence) {
  put(home_ / "config.yaml", "mixed-port: 1\n");
  put(home_ / "zelto.yaml", "");  // empty counts as present
  auto snap = run(take_config_snapshot());
  ASSERT_TRUE(snap) << snap.error().full();
  ASSERT_EQ(snap->entries.size(), 3u);
  EXPECT_EQ(snap->entries[0].path, home_ / "config.yaml");
  EXPECT_EQ(snap->entries[0].contents, "mixed-port: 1\n");
  EXPECT_EQ(snap->entries[1].contents, "");
  EXPECT_EQ(snap->entries[2].path, home_ / "clash-zelto.yaml");
  // The absent file still gets an entry, because the restore has to know that it must delete it.
  EXPECT_EQ(snap->entries[2].contents, std::nullopt);

  // The failed change: rewrote one, deleted one, created one.
  put(home_ / "config.yaml", "mixed-port: 2\n");
  fs::remove(home_ / "zelto.yaml");
  put(home_ / "clash-zelto.yaml", "new");
  for (int round = 0; round < 2; ++round) {  // restoring twice gives the same files
    ASSERT_TRUE(run(restore_config_snapshot(*snap)));
    EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 1\n");
    EXPECT_TRUE(fs::exists(home_ / "zelto.yaml"));
    EXPECT_EQ(fs::file_size(home_ / "zelto.yaml"), 0u);
    EXPECT_FALSE(fs::exists(home_ / "clash-zelto.yaml"));
  }
}

TEST_F(SnapshotTest, NothingThereAndNoHome) {
  auto snap = run(take_config_snapshot());
  ASSERT_TRUE(snap);
  for (const auto& e : snap->entries) EXPECT_FALSE(e.contents) << e.path;
  put(home_ / "zelto.yaml", "x");
  ASSERT_TRUE(run(restore_config_snapshot(*snap)));
  EXPECT_FALSE(fs::exists(home_ / "zelto.yaml"));

  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The value is copied first, since the pointer from getenv may no longer be valid once the
  // variable is removed.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto none = run(take_config_snapshot());
  // HOME comes back before the assertions, because a failed ASSERT would leave the later tests
  // without it.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to get the app home directory");
}

TEST_F(SnapshotTest, UnreadableFileFailsTheSnapshot) {
  const std::string shown = (home_ / "zelto.yaml").string();
  // A folder in the file's place is not taken for an absent file: the whole snapshot fails, so no
  // restore can later act on a wrong absence.
  fs::create_directories(home_ / "zelto.yaml");
  auto snap = run(take_config_snapshot());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().full(), "failed to snapshot " + shown + ": \"" + shown + "\" is not a regular file (a folder)");
}

TEST_F(SnapshotTest, EveryFailedWriteIsListedInOrder) {
  // The snapshot is built by hand, as taking one would already fail on these folders.
  ConfigSnapshot snap;
  for (const char* name : {"config.yaml", "zelto.yaml", "clash-zelto.yaml"}) {
    fs::create_directories(home_ / name);  // a folder: the write cannot open it
    snap.entries.push_back({home_ / name, std::string("x")});
  }
  auto r = run(restore_config_snapshot(snap));
  ASSERT_FALSE(r);
  const std::string err = "Is a directory";
  // One failed write does not stop the next: all three are tried, and their errors are joined with
  // semicolons in entry order.
  EXPECT_EQ(r.error().full(), (home_ / "config.yaml").string() + ": " + err + "; " + (home_ / "zelto.yaml").string() +
                                  ": " + err + "; " + (home_ / "clash-zelto.yaml").string() + ": " + err);
}

// The restore's job owns the snapshot: it writes every file back after its awaiter, which held
// the snapshot in its frame, was aborted.
TEST_F(SnapshotTest, ReviewCancelledSaveRestoreOwnsTheSnapshot) {
  put(home_ / "config.yaml", "mixed-port: 1\n");
  auto snap = run(take_config_snapshot());
  ASSERT_TRUE(snap);
  put(home_ / "config.yaml", "mixed-port: 2\n");
  put(home_ / "clash-zelto.yaml", "new");
  // The parameter lives in the coroutine's frame and goes away with it on the abort. A restore job
  // that merely referred to it would read freed memory.
  auto change = [](ConfigSnapshot held) -> runtime::Task<Status> { co_return co_await restore_config_snapshot(held); };
  test_support::HeldPool pool;
  Error seen = pool.abandon(test_support::Abandon::Abort, change(std::move(*snap)));
  EXPECT_TRUE(seen.is(ErrorKind::Cancelled)) << seen.full();
  // The files are read right after the abandon call, so the job must have finished its writes by
  // then.
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 1\n");
  EXPECT_FALSE(fs::exists(home_ / "clash-zelto.yaml"));
}

}  // namespace
}  // namespace tolvane::config
