/*
 * Checks how the application data root is put back into the current user's hands when it, or a
 * private entry in it, belongs to another account. Each repair test lays out a home folder, gives
 * parts of it away with a real chown, runs the repair, then looks at the files, the owner and the
 * captured log. Refusals and half-way failures are injected through the operations struct passed
 * to the repair, while the other operations stay real. The last test covers the access-denied
 * check on its own.
 */
#include "src/main/data-root-owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libs/logging/capture.h"
#include "src/main/os-error.h"
#include "src/main/tests/life-fixture.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kOther = 65534;  // nobody

uid_t owner(const fs::path& p) {
  // lstat reports on a link itself, so a link's owner is never mistaken for its target's.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

class OwnerRepairTest : public LifeTest {
 protected:
  void give_away(const fs::path& p) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    // A group of -1 leaves the group unchanged, and lchown changes a link rather than what it
    // points to.
    ASSERT_EQ(::lchown(p.c_str(), kOther, static_cast<gid_t>(-1)), 0) << p;
  }
  // The take-over refused as an ordinary user's chown is.
  OwnerRepairOps refusing() {
    // Only set_owner is replaced; the remaining operations still act on the real file system, so a
    // rebuild really moves files.
    auto ops = system_owner_repair_ops();
    ops.set_owner = [](const fs::path&, uid_t) -> Status {
      return fail(os_error(EPERM, "failed to set the application data root owner"));
    };
    return ops;
  }
  logging::ScopedCapture capture;
};

TEST_F(OwnerRepairTest, AMissingRootIsCreatedAndNeedsNothingElse) {
  ASSERT_FALSE(fs::exists(home));
  auto r = repair_app_data_root_owner();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(owner(home), ::geteuid());
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(OwnerRepairTest, PrivateEntriesOfAnotherAccountAreDropped) {
  write(home / "singleton-instance.json", "{}");
  write(home / "singleton-instance.lock", "");
  write(home / "zelto.yaml", "x");
  give_away(home / "singleton-instance.json");
  // The settings file is given away too, to show that a foreign owner alone does not get an entry
  // dropped.
  give_away(home / "zelto.yaml");
  auto r = repair_app_data_root_owner();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(fs::exists(home / "singleton-instance.json"));
  EXPECT_TRUE(fs::exists(home / "singleton-instance.lock"));
  EXPECT_TRUE(fs::exists(home / "zelto.yaml"));  // only the private entries are checked
  EXPECT_TRUE(capture->contains("[Setup] 已丢弃属于其它账户的 singleton-instance.json"));
  EXPECT_FALSE(capture->contains("singleton-instance.lock"));
}

TEST_F(OwnerRepairTest, PrivateEntriesThatAreNotFiles) {
  // The owner token as a folder cannot be dropped as a file.
  fs::create_directories(home / ".clash-zelto-service-owner-token");
  auto r = repair_app_data_root_owner();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to drop the stale .clash-zelto-service-owner-token: Is a directory (os error 21)");
  // The folder has to go first, or the next repair would stop at it again instead of reaching the
  // lock.
  fs::remove(home / ".clash-zelto-service-owner-token");

  // A link in place of the lock fails the repair and stays for the instance check to refuse.
  write(root / "elsewhere", "");
  fs::create_symlink(root / "elsewhere", home / "singleton-instance.lock");
  r = repair_app_data_root_owner();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            (home / "singleton-instance.lock").string() + " is not the kind of object the owner repair expects");
  EXPECT_TRUE(fs::is_symlink(home / "singleton-instance.lock"));

  // A link in place of the record is dropped, not followed.
  fs::remove(home / "singleton-instance.lock");
  fs::create_symlink(root / "elsewhere", home / "singleton-instance.json");
  // The link was made by this process, so it is dropped for being a link and not for its owner.
  ASSERT_TRUE(repair_app_data_root_owner());
  EXPECT_FALSE(fs::is_symlink(home / "singleton-instance.json"));
  EXPECT_TRUE(fs::exists(root / "elsewhere"));
}

TEST_F(OwnerRepairTest, ARootOfAnotherOwnerIsTakenOver) {
  fs::create_directories(home);
  give_away(home);
  ASSERT_TRUE(repair_app_data_root_owner());
  EXPECT_EQ(owner(home), ::geteuid());
  EXPECT_TRUE(capture->contains("的所有者不是当前用户，尝试接管"));
  EXPECT_TRUE(capture->contains("[Setup] 已接管应用数据目录所有权"));
}

// The take-over refused: the root is rebuilt by this user with everything but the private entries.
TEST_F(OwnerRepairTest, ARefusedTakeOverRebuildsTheRoot) {
  write(home / "zelto.yaml", "settings");
  write(home / "profiles" / "a.yaml", "profile");
  write(home / "singleton-instance.lock", "");
  write(home / "singleton-instance.json", "{}");
  write(home / ".clash-zelto-service-owner-token", std::string(32, 'k'));
  give_away(home);
  auto r = repair_app_data_root_owner(refusing());
  ASSERT_TRUE(r) << r.error().full();
  // The chown was refused, so the right owner can only come from a newly created folder.
  EXPECT_EQ(owner(home), ::geteuid());
  EXPECT_TRUE(fs::exists(home / "zelto.yaml"));
  EXPECT_TRUE(fs::exists(home / "profiles" / "a.yaml"));
  for (auto entry : kPrivateEntries) EXPECT_FALSE(fs::exists(home / entry)) << entry;
  // The old root is set aside under the process id, e.g. ".stale-4321" for pid 4321; the repair
  // runs in this process, so getpid() gives the same number.
  EXPECT_FALSE(fs::exists(fs::path(home.string() + ".stale-" + std::to_string(::getpid()))));
  EXPECT_TRUE(capture->contains("接管所有权被拒绝，改为重建目录: failed to set the application data root owner: "
                                "Operation not permitted (os error 1)"));
  EXPECT_TRUE(capture->contains("[Setup] 已重建应用数据目录"));
}

// A move that fails half-way: what was moved goes back, the stale folder gets its name back.
TEST_F(OwnerRepairTest, AFailedRebuildIsUndone) {
  for (auto name : {"a", "b", "c", "d"}) write(home / name, name);
  write(home / "singleton-instance.json", "{}");
  give_away(home);
  auto ops = refusing();
  // The real move is copied out before ops.move is replaced, so the lambda calls it and not
  // itself.
  auto move = ops.move;
  ops.move = [move](const fs::path& from, const fs::path& to) -> Status {
    // Directory order is not fixed, so any of the other names may or may not have been moved
    // before "c" fails; the checks below hold for every order.
    if (from.filename() == "c") return fail(os_error(EACCES));
    return move(from, to);
  };
  auto r = repair_app_data_root_owner(ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to move c into the recreated root: Permission denied (os error 13)");
  for (auto name : {"a", "b", "c", "d", "singleton-instance.json"}) EXPECT_TRUE(fs::exists(home / name)) << name;
  // A recreated root would belong to this user, so the foreign owner proves the original folder is
  // back.
  EXPECT_EQ(owner(home), kOther);
  EXPECT_FALSE(fs::exists(fs::path(home.string() + ".stale-" + std::to_string(::getpid()))));
}

TEST(AccessDenied, FoundAnywhereInTheChain) {
  EXPECT_TRUE(is_access_denied(os_error(EACCES, "inner").context("outer")));
  EXPECT_TRUE(is_access_denied(os_error(EPERM)));
  EXPECT_FALSE(is_access_denied(os_error(EBUSY, "sharing")));
  // The text alone does not count: without an OS error code the same words are not an access
  // denial.
  EXPECT_FALSE(is_access_denied(Error("Permission denied")));
}

}  // namespace
}  // namespace tolvane::main
