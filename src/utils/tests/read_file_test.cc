/*
 * Checks that reading a whole file gives its exact bytes, or the system's own text when it cannot
 * be read.
 */
#include "src/utils/read-file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "libs/test-support/temp-dir.h"

namespace tolvane::utils::help {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, BytesOrTheSystemsText) {
  test_support::TempDir tmp("tvn-read");
  const fs::path& dir = tmp.path;
  std::string big(200000, 'x');
  big[0] = '\0';  // bytes, not text: a NUL and more than one read's worth
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty");
  struct Row {
    fs::path path;
    std::optional<std::string> bytes;
    const char* error;
  } rows[] = {
      {dir / "big", big, ""},
      {dir / "empty", std::string(), ""},
      {dir / "missing", std::nullopt, "No such file or directory"},
      {dir, std::nullopt, "Is a directory"},
  };
  for (const auto& r : rows) {
    auto got = read_whole_file(r.path);
    // The empty file's row holds an empty string, not nullopt, so it takes this branch and must
    // succeed.
    if (r.bytes) {
      ASSERT_TRUE(got) << r.path;
      EXPECT_EQ(*got, *r.bytes) << r.path;
    } else {
      ASSERT_FALSE(got) << r.path;
      // The full chain is compared, so a layer of context added to the error would fail the test.
      EXPECT_EQ(got.error().full(), r.error) << r.path;
    }
  }
}

}  // namespace
}  // namespace tolvane::utils::help
