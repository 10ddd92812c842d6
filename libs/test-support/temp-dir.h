// A temporary folder for one test, made by mkdtemp so tests running side by side never share
// one, and removed with everything in it when the test ends; and reading a file back whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::test_support {

struct TempDir {
  // The folder is "<prefix>-XXXXXX" in the system's temporary folder.
  explicit TempDir(std::string_view prefix = "tvn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// The whole content of `p`, or "" when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& p);

}  // namespace tolvane::test_support
