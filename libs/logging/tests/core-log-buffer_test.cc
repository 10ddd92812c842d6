/*
 * Pushes the numbers 1 to 101 into a buffer that keeps 100, so "1" drops out and "2" becomes the
 * oldest line.
 */
#include "libs/logging/core-log-buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane::logging {
namespace {

TEST(CoreLogBuffer, KeepsTheLastHundredLines) {
  CoreLogBuffer buffer;
  for (int i = 1; i <= 101; ++i) buffer.push(std::to_string(i));
  auto lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "101");
  buffer.clear();
  EXPECT_TRUE(buffer.snapshot().empty());
}

}  // namespace
}  // namespace tolvane::logging
