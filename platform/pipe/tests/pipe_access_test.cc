/*
 * Checks the SID text of a user both ways, then the uids read from whole descriptors, and last the
 * exact error text for descriptors that cannot be used.
 */
#include "platform/pipe/pipe-access.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvane::platform::pipe {
namespace {

TEST(Sid, UserSidRoundTrips) {
  EXPECT_EQ(user_sid(1000), "S-1-22-1-1000");
  EXPECT_EQ(uid_of_sid(current_user_sid()), ::geteuid());
  EXPECT_EQ(uid_of_sid("SY"), 0u);
  EXPECT_EQ(uid_of_sid("BA"), 0u);
  EXPECT_EQ(uid_of_sid("S-1-5-18"), 0u);
  // The last one has eleven digits, one more than a uid can need.
  for (std::string_view bad : {"WD", "S-1-22-1-", "S-1-22-1-x", "S-1-22-1-12a", "S-1-5-21-1-2-3-1001",
                               "S-1-22-1-99999999999"})
    EXPECT_FALSE(uid_of_sid(bad).has_value()) << bad;
}

TEST(Sddl, TheSidecarDescriptorGrantsTheUserAndRoot) {
  auto uids = sddl_allowed_uids("D:P(A;;GA;;;S-1-22-1-1234)(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(uids.has_value()) << uids.error().full();
  // SY and BA both stand for uid 0, which appears once and sorts before 1234.
  EXPECT_EQ(*uids, (std::vector<uid_t>{0, 1234}));
}

TEST(Sddl, DenyEntriesNeverGrantAndUnknownTrusteesAreRefused) {
  // The owner part names SY, yet 0 is not in the result: only the allow entry for 7 counts.
  auto uids = sddl_allowed_uids("O:SYD:(D;;GA;;;S-1-22-1-5)(A;;GA;;;S-1-22-1-7)");
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(*uids, (std::vector<uid_t>{7}));

  // Each descriptor fails at a different check, so the messages tell the causes apart.
  struct Case {
    const char* sddl;
    const char* error;
  } cases[] = {
      {"D:P(A;;GA;;;WD)", "unsupported trustee in security descriptor: WD"},
      {"O:BA", "security descriptor has no DACL: O:BA"},
      {"D:P(A;;GA;;;SY", "unterminated entry in security descriptor: D:P(A;;GA;;;SY"},
      {"D:P(A;GA;SY)", "malformed entry in security descriptor: (A;GA;SY)"},
      {"D:P", "security descriptor grants access to nobody: D:P"},
  };
  for (const auto& c : cases) {
    auto r = sddl_allowed_uids(c.sddl);
    ASSERT_FALSE(r.has_value()) << c.sddl;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tolvane::platform::pipe
