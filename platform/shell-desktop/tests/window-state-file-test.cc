// The window-state file read as what it may be: missing, damaged, or no file at all (a FIFO, a
// folder, an oversize file), each of which reads as no saved windows at once, and a save replaces it.
#include "platform/shell-desktop/window-state-file.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/fifo.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::shell::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateFile, AuditAFileThatCannotBeReadIsNoSavedWindows) {
  test_support::TempDir tmp("tvn-window-state");
  const fs::path file = tmp.path / "shell" / "window_state.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* logged;  // nothing for a missing or damaged file
  };
  const Case cases[] = {
      {"missing", [] {}, nullptr},
      {"damaged", [&] { std::ofstream(file) << "{\"main\": [1, 2"; }, nullptr},
      {"fifo", [&] { test_support::make_fifo(file); }, "is not a regular file"},
      {"folder", [&] { fs::create_directories(file); }, "is not a regular file"},
      {"oversize", [&] {
         std::ofstream(file) << "{}";
         fs::resize_file(file, kWindowStateRule.max_bytes + 1);
       }, "is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make();
    logging::ScopedCapture capture;
    const SavedWindows read = test_support::read_without_waiting(file, [&] { return read_window_states(file); });
    EXPECT_TRUE(read.empty());
    if (c.logged) {
      EXPECT_TRUE(capture->contains("the window state is not read"));
      EXPECT_TRUE(capture->contains(c.logged));
    }
    if (fs::is_directory(file)) continue;
    // The next save puts a regular file in its place.
    ASSERT_TRUE(write_window_states(file, {{"main", SavedWindow{.width = 800, .height = 600}}}));
    EXPECT_EQ(read_window_states(file).at("main").width, 800);
  }
}

}  // namespace
}  // namespace tolvane::platform::shell::desktop
