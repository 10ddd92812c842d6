// The folders of its own that a program run as the test user (scripts/as-test-user.sh) needs beside
// its home, in the test's folder `root`, handed to it through the environment for as long as this
// lives: the core-execution lock, the temporary folder and the process list (given to the user),
// and an empty service manager that is root's, so the service reads as not installed. The runtime
// folder is the user's default one, and the desktop's proxy settings are GSettings' keyfile below
// the user's configuration folder, which the user's other programs read too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "libs/test-support/test-user.h"

namespace tolvane::test_support {

class TestUserFolders {
 public:
  explicit TestUserFolders(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::permissions(root, fs::perms(0755));
    for (const auto& [name, dir] : {std::pair{"TOLVANE_LOCK_DIR", root / "lock"}, {"TOLVANE_TEMP_DIR", root / "tmp"},
                                    {"TOLVANE_PROC_DIR", root / "proc"}}) {
      fs::create_directories(dir);
      give_to_test_user(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    fs::create_directories(root / "service-manager");
    ::setenv("TOLVANE_SERVICE_MANAGER_DIR", (root / "service-manager").c_str(), 1);
    ::unsetenv("TOLVANE_RUNTIME_DIR");
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("TOLVANE_CORE_TEST_VERDICT");
  }
  ~TestUserFolders() {
    for (const char* k : {"TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR", "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR",
                          "GSETTINGS_BACKEND"})
      ::unsetenv(k);
  }
  TestUserFolders(const TestUserFolders&) = delete;
  TestUserFolders& operator=(const TestUserFolders&) = delete;
};

}  // namespace tolvane::test_support
