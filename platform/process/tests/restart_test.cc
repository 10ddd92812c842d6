#include "platform/process/restart-in-place.h"

#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/process/process.h"

namespace tolvane::platform::process {
namespace {

// The program starts again with its arguments as they were, and with no descriptor of the first run:
// the lock that run held through a descriptor without close-on-exec is free for the second.
TEST(ProcessRestartInPlace, TheNewRunKeepsTheArgumentsAndNoDescriptorOrLock) {
  test_support::TempDir dir("tvn-reexec");
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  const std::string lock = (dir.path / "instance.lock").string();
  Command c{std::string(TOLVANE_BINARY_DIR) + "/tests/process-reexec-probe", {lock, "two words", "", "ünï"}};
  auto r = runtime::block_on(*rt, output(std::move(c)));
  rt->shutdown();
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(r->stdout_lines,
            (std::vector<std::string>{"args: " + lock + "|two words||ünï", "fds: ", "lock: free",
                                      // the program's own name (of 15 bytes, as the kernel keeps it), not "exe"
                                      "name: process-reexec-"}));
}

}  // namespace
}  // namespace tolvane::platform::process
