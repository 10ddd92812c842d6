// The contained run's edges that the script host seldom shows: a child that leaves its input
// unread, one that answers without end, and one that outlives its time.
#include "platform/process/contained-run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace tolvane::platform::process {
namespace {

ExecutableImage image_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = ExecutableImage::from_bytes(bytes, "contained-test");
  EXPECT_TRUE(image) << image.error().message();
  return std::move(*image);
}

TEST(SurvivesContainedRun, UnreadInputAndEndlessOutput) {
  const auto quiet = image_of("/bin/true");
  // Far more input than a pipe holds, to a child that never reads it: this process lives on.
  ContainedCommand unread{&quiet, {}, std::string(8u << 20, 'x'), 1024, 256u << 20, std::chrono::seconds(30)};
  auto ran = run_contained(std::move(unread));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->end, ContainedOutcome::End::Exited);
  EXPECT_EQ(ran->status.code, 0);
  EXPECT_TRUE(ran->output.empty());

  const auto endless = image_of("/usr/bin/yes");
  ContainedCommand flood{&endless, {"y"}, {}, 1u << 20, 256u << 20, std::chrono::seconds(30)};
  auto flooded = run_contained(std::move(flood));
  ASSERT_TRUE(flooded) << flooded.error().message();
  EXPECT_EQ(flooded->end, ContainedOutcome::End::OverOutput);
  EXPECT_EQ(flooded->status.signal, SIGKILL);
  EXPECT_TRUE(flooded->output.empty());

  const auto idle = image_of("/bin/sleep");
  ContainedCommand late{&idle, {"60"}, {}, 1024, 256u << 20, std::chrono::milliseconds(200)};
  auto timed = run_contained(std::move(late));
  ASSERT_TRUE(timed) << timed.error().message();
  EXPECT_EQ(timed->end, ContainedOutcome::End::OverTime);
  EXPECT_EQ(timed->status.signal, SIGKILL);
}

}  // namespace
}  // namespace tolvane::platform::process
