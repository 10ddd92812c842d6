#include "libs/base/same-secret.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "libs/base/random-bytes.h"

namespace tolvane {
namespace {

TEST(OneHomeSameSecret, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  using namespace std::string_literals;
  struct Row {
    std::string given, expected;
    bool same;
  } rows[] = {
      {"", "", true},
      {"0123abcd", "0123abcd", true},
      {"0123abcd", "0123abce", false},   // the last byte
      {"1123abcd", "0123abcd", false},   // the first
      {"0123abc", "0123abcd", false},    // a prefix
      {"0123abcd\0x"s, "0123abcd\0y"s, false},  // past a NUL
      {"\xff"s, "\x7f"s, false},         // the high bit alone
  };
  for (const auto& r : rows) EXPECT_EQ(same_secret(r.given, r.expected), r.same) << r.given << " / " << r.expected;
}

// More than one call of getrandom gives at a time, into buffers of either kind.
TEST(OneHomeRandomBytes, FillsTheWholeBuffer) {
  std::string big(1 << 20, '\0'), other(1 << 20, '\0');
  ASSERT_TRUE(fill_random(std::span(big)));
  ASSERT_TRUE(fill_random(std::span(other)));
  EXPECT_NE(big, other);
  // A megabyte of zeros at the end would be a short read taken for a whole one.
  EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
  std::array<unsigned char, 32> key{};
  ASSERT_TRUE(fill_random(key));
  EXPECT_NE(key, (std::array<unsigned char, 32>{}));
}

}  // namespace
}  // namespace tolvane
