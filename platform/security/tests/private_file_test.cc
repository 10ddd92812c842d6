/*
 * Runs the private-file and owner-token checks against real files in a temporary folder, so the
 * kernel's own owner, mode and kind bits decide the results. The fixture hands out open
 * descriptors, since the checks take descriptors and not paths. Failure texts are compared whole,
 * which pins both the wording and which problem is named first. Giving a file to another owner
 * needs root, so that test is skipped for other users.
 */
#include "platform/security/private-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "platform/security/unique-fd.h"

namespace tolvane::platform::security {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  // Creates a file that must not exist yet (O_EXCL), so callers that loop number their names. The
  // bytes are written before the mode is set because a write by an ordinary user clears set-id
  // bits, and fchmod, unlike the mode given to open, is not cut by the umask. The descriptor stays
  // usable even for mode 0000, as access is checked at open.
  UniqueFd make_file(const std::string& name, mode_t mode, std::size_t size = 0) {
    auto path = dir_ / name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    std::string bytes(size, 'x');
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::fchmod(fd.get(), mode), 0);
    return fd;
  }

  test_support::TempDir tmp_{"tvn-private"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path dir_ = tmp_.path;
};

TEST_F(PrivateFileTest, ModeTableNamesTheFirstProblem) {
  struct Case {
    mode_t mode;
    const char* error;  // nullptr: passes
  };
  // Mode 0044 pins the order of the checks: it has no owner access and also group and other read,
  // yet the missing owner access is reported. 0700 passes, so the owner's execute bit is no fault.
  const Case cases[] = {
      {0600, nullptr},
      {0700, nullptr},
      {0644, "current-user file DACL grants access to another SID"},
      {0660, "current-user file DACL grants access to another SID"},
      {0602, "current-user file DACL grants access to another SID"},
      {0400, "current-user file DACL contains an unexpected ACE"},
      {0200, "current-user file DACL contains an unexpected ACE"},
      {04600, "current-user file DACL contains an unexpected ACE"},
      {0000, "current-user file DACL is missing a required principal"},
      {0044, "current-user file DACL is missing a required principal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto fd = make_file("f" + std::to_string(n++), c.mode);
    auto r = verify_private_file_dacl(fd.get(), ::geteuid());
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << std::oct << c.mode << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r.has_value()) << std::oct << c.mode;
      EXPECT_EQ(r.error().full(), c.error) << std::oct << c.mode;
    }
  }
}

TEST_F(PrivateFileTest, ForeignOwnerAndOddFileKindsAreRefused) {
  auto owned = make_file("owned", 0600);
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Past the skip the effective uid is 0, so 65534 is a foreign owner; mode 0600 leaves that as
  // the only fault.
  ASSERT_EQ(::fchown(owned.get(), 65534, 65534), 0);
  auto r = verify_private_file_dacl(owned.get(), ::geteuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "current-user file owner or DACL is invalid");

  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(verify_private_file_dacl(dir.get(), ::geteuid()).error().full(),
            "current-user file is not an ordinary file");

  auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a fifo to read would wait for a writer that never comes.
  UniqueFd pipe(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(pipe.valid());
  EXPECT_EQ(verify_private_file_dacl(pipe.get(), ::geteuid()).error().full(),
            "current-user file is not an ordinary file");
}

TEST_F(PrivateFileTest, RestrictedFileThenPasses) {
  auto fd = make_file("wide", 0666);
  ASSERT_FALSE(verify_private_file_dacl(fd.get(), ::geteuid()));
  auto sid = current_process_sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, "S-1-22-1-" + std::to_string(::geteuid()));
  auto descriptor = build_owner_security_descriptor(*sid);
  ASSERT_TRUE(descriptor);
  ASSERT_TRUE(restrict_file_dacl(*descriptor, fd.get()));
  EXPECT_TRUE(verify_private_file_dacl(fd.get(), *security_descriptor_owner(*descriptor)));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // 07777 drops the file type bits but keeps the set-id and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PrivateFileTest, DescriptorNeedsAUserSid) {
  EXPECT_EQ(build_owner_security_descriptor("S-1-22-1-1000")->owner, 1000u);
  for (const char* sid : {"SY", "BA", "S-1-5-18", "S-1-22-1-", "S-1-22-1-12x", "junk"}) {
    auto r = build_owner_security_descriptor(sid);
    ASSERT_FALSE(r) << sid;
    EXPECT_EQ(r.error().full(), "failed to build owner token security descriptor") << sid;
  }
}

TEST_F(PrivateFileTest, OwnerTokenFileIsExactly32BytesOfThisUser) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  int n = 0;
  for (auto c : {Case{31, false}, Case{32, true}, Case{33, false}, Case{0, false}}) {
    auto fd = make_file("token" + std::to_string(n++), 0600, c.size);
    auto r = check_owner_token_file(fd.get(), ::geteuid());
    EXPECT_EQ(r.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(r.error().full(), "owner token is not an ordinary 32-byte file");
    }
  }
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(check_owner_token_file(dir.get(), ::geteuid()).error().full(),
            "owner token is not an ordinary 32-byte file");
  // Asking for the next uid up gives an owner mismatch without needing root.
  auto other = make_file("other", 0600, 32);
  EXPECT_EQ(check_owner_token_file(other.get(), ::geteuid() + 1).error().full(),
            "owner token belongs to a different Windows user");
}

TEST(OwnerTokenText, HexAndPathForms) {
  std::array<std::uint8_t, 32> bytes{};
  // The largest value is 31 * 8 + 5 = 253, so no byte wraps.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 5);
  bytes[0] = 0x00;
  bytes[1] = 0x0f;
  bytes[2] = 0xab;
  std::string hex = owner_token_hex(bytes);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "000fab");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(*owner_token_wide_path("/tmp/a b"), "/tmp/a b");
  // The explicit length 8 keeps the NUL and the b after it; a plain literal would end at /tmp/a.
  auto bad = owner_token_wide_path(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "owner token path contains NUL");
}

}  // namespace
}  // namespace tolvane::platform::security
