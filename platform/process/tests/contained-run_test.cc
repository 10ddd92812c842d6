// The contained helper's edges that the script host seldom shows: a helper that leaves its request
// unread, one that ends before its request, one that answers without end, one that outlives its
// time, and one that answers in frames and is kept for the next request.
#include "platform/process/contained-run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::process {
namespace {

std::string helper(const test_support::TempDir& dir, const char* name, const char* body) {
  const auto path = (dir.path / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

std::unique_ptr<ContainedProcess> started(const std::string& path) {
  auto p = ContainedProcess::start(path);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(SurvivesContainedRun, UnreadInputEndlessOutputAndLateAnswer) {
  test_support::TempDir dir("tvn-contained");
  const ContainedBounds bounds{1024, 256u << 20, std::chrono::seconds(30)};
  // Far more input than a pipe holds, to a helper that never reads it: this process lives on.
  auto quiet = started(helper(dir, "quiet", "head -c 1 >/dev/null; exit 0"));
  ASSERT_TRUE(quiet);
  auto ran = quiet->exchange(std::string(8u << 20, 'x'), bounds);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->end, ContainedOutcome::End::Exited);
  EXPECT_EQ(ran->status.code, 0);
  EXPECT_FALSE(quiet->running());
  EXPECT_EQ(quiet->exit_status(), (ExitStatus{0, std::nullopt}));
  EXPECT_FALSE(quiet->exchange("again", bounds));  // an ended helper takes no request

  // One that ends before its first request is told by how it ended.
  auto gone = started(helper(dir, "gone", "exit 3"));
  ASSERT_TRUE(gone);
  for (int i = 0; i < 10000 && gone->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gone->exit_status(), (ExitStatus{3, std::nullopt}));
  EXPECT_FALSE(gone->exchange("late", bounds));

  auto endless = started(helper(dir, "endless", "exec yes y"));
  ASSERT_TRUE(endless);
  auto flooded = endless->exchange("", bounds);
  ASSERT_TRUE(flooded) << flooded.error().message();
  EXPECT_EQ(flooded->end, ContainedOutcome::End::OverOutput);
  EXPECT_EQ(flooded->status.signal, SIGKILL);
  EXPECT_TRUE(flooded->output.empty());

  auto idle = started(helper(dir, "idle", "exec sleep 60"));
  ASSERT_TRUE(idle);
  auto timed = idle->exchange("", ContainedBounds{1024, 256u << 20, std::chrono::milliseconds(200)});
  ASSERT_TRUE(timed) << timed.error().message();
  EXPECT_EQ(timed->end, ContainedOutcome::End::OverTime);
  EXPECT_EQ(timed->status.signal, SIGKILL);
}

// A helper that answers each request with the same frame stays for the next one; a path that
// cannot be run answers the system's reason.
TEST(WholeContainedRun, FramedAnswersKeepTheHelperAndAMissingFileSaysWhy) {
  test_support::TempDir dir("tvn-contained");
  // Each request of four bytes ("ping") is answered "pong", both framed by an eight-byte length.
  auto echo = started(helper(dir, "echo",
                             "while head -c 12 >/dev/null; do printf '\\004\\000\\000\\000\\000\\000\\000\\000pong'; "
                             "done"));
  ASSERT_TRUE(echo);
  const ContainedBounds bounds{1024, 256u << 20, std::chrono::seconds(30)};
  for (int i = 0; i < 3; ++i) {
    auto answer = echo->exchange("ping", bounds);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->end, ContainedOutcome::End::Answered);
    EXPECT_EQ(answer->output, "pong");
    EXPECT_TRUE(echo->running());
  }
  auto missing = ContainedProcess::start((dir.path / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace tolvane::platform::process
