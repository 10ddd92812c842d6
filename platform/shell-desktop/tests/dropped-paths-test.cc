/*
 * Checks how a null-terminated list of dropped URIs becomes local file paths, and that a missing
 * or empty list gives none.
 */
#include "platform/shell-desktop/dropped-paths.h"

#include <gtest/gtest.h>

namespace tolvane::platform::shell::desktop {
namespace {

TEST(DroppedPaths, LocalFilesOnlyDecodedAndInOrder) {
  const char* uris[] = {
      "file:///home/u/My%20Profile.yaml",
      "https://example.com/sub.yaml",  // a link, not a file
      "file://localhost/tmp/b.yml",
      "file://other-host/tmp/c.yml",   // another machine's file
      "file:///tmp/%E6%B5%8B%E8%AF%95.txt",
      nullptr,
  };
  // The host localhost counts as this machine, so b.yml stays. %20 becomes a space and %E6%B5%8B
  // three raw bytes.
  EXPECT_EQ(dropped_paths(uris), (std::vector<std::string>{"/home/u/My Profile.yaml", "/tmp/b.yml", "/tmp/\xE6\xB5\x8B\xE8\xAF\x95.txt"}));
}

TEST(DroppedPaths, NoListGivesNoPaths) {
  EXPECT_TRUE(dropped_paths(nullptr).empty());
  const char* none[] = {nullptr};
  EXPECT_TRUE(dropped_paths(none).empty());
}

}  // namespace
}  // namespace tolvane::platform::shell::desktop
