// A stuck writer thread: every control call gives up within its bound, logging never waits, and the
// writer catches up once it is free again.
#include <gtest/gtest.h>

#include "trace-sink/tests/child-process.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::trace_sink {
namespace {
namespace fs = std::filesystem;

TEST(SinkProcess, AStuckWriterBoundsEveryWaitAndNeverBlocksLogging) {
  test_support::TempDir tmp("tvn-sink");
  const fs::path& home = tmp.path;
  auto ran = testing::run_program({SINK_PROBE, home.string()}, home, std::nullopt);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.err,
            "reset: timed out waiting for log writer reset!\n"
            "flush: false\n"
            "logged: 3000\n"
            "flush full: false\n"
            "reset full: log writer channel unavailable for reset\n"
            "flush after: true\n");
}

}  // namespace
}  // namespace tolvane::trace_sink
