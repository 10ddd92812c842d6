/*
 * Checks the text rules and the ordering through the public functions: accepted texts must come
 * back unchanged, refused ones must give an error, and a ranked list pins the order.
 */
#include "libs/semver/semver.h"

#include <gtest/gtest.h>

namespace tolvane::semver {
namespace {

// Text that doesn't parse records a failure and yields 0.0.0, so the test carries on without
// reading a missing value.
Version v(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Version{};
}

TEST(UpdaterSemver, StrictTextAndCanonicalForm) {
  for (auto ok : {"0.0.0", "2.0.2", "2.0.3-beta.1", "2.0.2+7", "1.0.0-alpha-1.x+build.007"})
    EXPECT_EQ(to_string(v(ok)), ok);
  // The last text is one above the largest 64-bit number, so it is refused for its size although
  // its form is valid.
  for (auto bad : {"", "2", "2.0", "2.0.2.1", "02.0.2", "2.0.02", "2.0.2-", "2.0.2+", "2.0.2-01", "2.0.2-a..b",
                   "v2.0.2", "2.0.2-be_ta", " 2.0.2", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(UpdaterSemver, PrecedenceThenBuildMetadata) {
  // Each row ranks strictly below the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",      "2.0.2",
                           "2.0.2+7",     "2.0.3-beta.1",  "2.0.3",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(compare(v(ordered[i]), v(ordered[i + 1])), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    // The swapped pair must give the opposite answer.
    EXPECT_EQ(compare(v(ordered[i + 1]), v(ordered[i])), std::strong_ordering::greater);
  }
  EXPECT_EQ(precedence(v("2.0.2+7"), v("2.0.2")), std::strong_ordering::equal);
  // Build texts by their bytes: "10" before "9".
  EXPECT_EQ(compare(v("2.0.2+10"), v("2.0.2+9")), std::strong_ordering::less);
  EXPECT_EQ(compare(v("2.0.2+7"), v("2.0.2+7")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tolvane::semver
