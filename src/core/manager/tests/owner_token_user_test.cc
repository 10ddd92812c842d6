// The owner token as an ordinary user meets it: a probe program runs the token routine as the test
// user against a home of that user's. A valid token is read wherever nothing can be written (a
// folder the user may not write, a read-only mount, a full disk); only a missing one is made.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "src/core/manager/owner-session.h"

namespace tolvane::core::manager {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

// Runs `script` as root in a mount namespace of its own with the home as $1, then the probe as the
// test user: the mounts it makes end with it.
ts::Ran probe_after(const std::string& script, const fs::path& base, const fs::path& home) {
  std::vector<std::string> line{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-ec",
                                script + "\nshift\nexec \"$@\"", "bash", home.string()};
  auto probe = ts::as_test_user(base, fs::path(TOLVANE_BINARY_DIR) / "tests" / "owner-token-probe", {home.string()});
  line.insert(line.end(), probe.begin(), probe.end());
  return ts::run_to_end(line);
}

TEST(RealDesktopUserOwnerToken, AValidTokenIsReadWhereNothingCanBeWritten) {
  auto user = ts::test_user();
  ASSERT_TRUE(user) << "no test user: scripts/install-deps.sh makes it";
  ts::TempDir root("tvn-user-token");
  fs::permissions(root.path, fs::perms(0755));
  const fs::path home = root.path / "home", base = root.path / "user", file = home / kOwnerTokenFile;
  fs::create_directories(home);
  ts::give_to_test_user(home);
  const auto probe = ts::as_test_user(base, fs::path(TOLVANE_BINARY_DIR) / "tests" / "owner-token-probe", {home.string()});

  const ts::Ran made = ts::run_to_end(probe);
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_EQ(made.out.size(), 65u) << made.out;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::permissions(home, fs::perms(0555));
  const ts::Ran unwritable = ts::run_to_end(probe);
  EXPECT_EQ(unwritable.code, 0) << unwritable.out;
  EXPECT_EQ(unwritable.out, made.out) << "a home the user cannot write";
  fs::permissions(home, fs::perms(0755));

  if (::geteuid() != 0) GTEST_SKIP() << "the read-only mount and the full disk need root to mount them";
  const ts::Ran read_only = probe_after(R"(mount --bind "$1" "$1"; mount -o remount,bind,ro "$1")", base, home);
  EXPECT_EQ(read_only.code, 0) << read_only.out;
  EXPECT_EQ(read_only.out, made.out) << "a read-only mount";
  // A small memory file system with the token on it, filled until a write of one byte fails.
  const ts::Ran full = probe_after(R"(keep=$(mktemp -d); cp -a "$1"/. "$keep"/
mount -t tmpfs -o size=64k tmpfs "$1"; chown --reference="$keep" "$1"; chmod 0755 "$1"; cp -a "$keep"/. "$1"/
head -c 1M /dev/zero > "$1/fill" 2>/dev/null || true
if echo x > "$1/one-more" 2>/dev/null; then echo "the disk is not full"; exit 3; fi)",
                                   base, home);
  EXPECT_EQ(full.code, 0) << full.out;
  EXPECT_EQ(full.out, made.out) << "a full disk";

  // Without a token, a home the user cannot write stays an error: nothing is made up.
  fs::remove(file);
  fs::permissions(home, fs::perms(0555));
  const ts::Ran missing = ts::run_to_end(probe);
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("failed to create owner token")) << missing.out;
  fs::permissions(home, fs::perms(0755));
}

}  // namespace
}  // namespace tolvane::core::manager
