/*
 * Checks that lowercasing and case-blind comparison change ASCII letters alone, and that texts of
 * unequal length differ.
 */
#include "libs/base/ascii.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(AsciiLowercase, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(ascii_lower("MiXeD-Case_09.!"), "mixed-case_09.!");
  EXPECT_EQ(ascii_lower("ÄÖÜ äBC"), "ÄÖÜ äbc");
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

}  // namespace
}  // namespace tolvane
