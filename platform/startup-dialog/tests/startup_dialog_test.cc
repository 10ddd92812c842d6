#include "platform/startup-dialog/startup-dialog.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvane::platform::startup_dialog {
namespace {

// Without a display the box must not block: the text goes to standard error at once.
TEST(StartupDialog, WithoutADisplayTheTextGoesToStandardError) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::testing::internal::CaptureStderr();
  auto shown = show_startup_error("Clash Zelto startup failed", "Clash Zelto could not start.\n\nboom");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, Shown::Stderr);
  EXPECT_EQ(err, "Clash Zelto startup failed\nClash Zelto could not start.\n\nboom\n");
}

}  // namespace
}  // namespace tolvane::platform::startup_dialog
