// Per-test state of the program-life tests: a temporary home (XDG_DATA_HOME), a runtime installed
// as the shared one, and a clean application handle, exiting flag and ready flag. Each test runs in
// its own process (CTest runs one case per process), so the environment is the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "src/notify/handle.h"
#include "trace-sink/log-pipeline.h"
#include "src/main/run-events.h"

namespace tolvane::main {

class LifeTest : public ::testing::Test {
 protected:
  LifeTest() {
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    // The registry stand-in (the URL scheme the start-up registers) lives in the test's folder too.
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  ~LifeTest() override { end_runtime(); }
  // Ends the test's runtime, and with it every task still waiting. A fixture that owns a `Program`
  // calls it first, as `run_to_end` does: those tasks refer to the program's parts.
  void end_runtime() {
    runtime::install_shared(previous_runtime);
    rt->shutdown();
    // A set-up that started logging in this case's home ends it with the case: the next case's
    // logging starts in its own home.
    EXPECT_TRUE(trace_sink::end_logging());
  }
  void write(const std::filesystem::path& path, const std::string& text = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  test_support::TempDir tmp{"tvn-life"};
  // The test's own; a test that builds a `Program` ends it first, since the program owns one.
  std::optional<notify::HandleRoot> handle_root{std::in_place};
  const std::filesystem::path root = tmp.path;
  const std::filesystem::path home = root / "net.tolvane.vpn.desktop";
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  std::shared_ptr<runtime::Runtime> previous_runtime = runtime::install_shared(rt);
};

}  // namespace tolvane::main
