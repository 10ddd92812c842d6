// A stuck writer thread: every control call gives up within its bound, logging never waits, and the
// writer catches up once it is free again.
#include <gtest/gtest.h>

#include "libs/logging/tests/process.h"

namespace tolvane::trace_sink {
namespace {
namespace fs = std::filesystem;

TEST(SinkProcess, AStuckWriterBoundsEveryWaitAndNeverBlocksLogging) {
  std::string tmpl = (fs::temp_directory_path() / "tvn-sink-XXXXXX").string();
  fs::path home = ::mkdtemp(tmpl.data());
  auto ran = testing::run_program({SINK_PROBE, home.string()}, home, std::nullopt);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.err,
            "reset: timed out waiting for log writer reset!\n"
            "flush: false\n"
            "logged: 3000\n"
            "flush full: false\n"
            "reset full: log writer channel unavailable for reset\n"
            "flush after: true\n");
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace tolvane::trace_sink
