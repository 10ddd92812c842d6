#include "libs/test-support/own-environment.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "libs/test-support/environment-restore.h"

namespace tolvane::test_support {

namespace fs = std::filesystem;

namespace {

std::filesystem::path& root_slot() {
  static std::filesystem::path root;
  return root;
}

// The folders each owned variable gets, with their modes: the lock and temporary folders are
// shared by every user of a machine (as /run/lock and /var/tmp are), so a program the test runs as
// the test user can use them too; the rest belong to the test program's own user.
struct Folder {
  const char* variable;
  const char* name;  // below the root; nullptr: the variable is removed
  mode_t mode;
};

constexpr Folder kFolders[] = {
    {"HOME", "home", 0700},
    {"XDG_CONFIG_HOME", "home/.config", 0700},
    {"XDG_DATA_HOME", "home/.local/share", 0700},
    {"XDG_STATE_HOME", "home/.local/state", 0700},
    {"XDG_CACHE_HOME", "home/.cache", 0700},
    {"XDG_RUNTIME_DIR", "run", 0700},
    // The program's sockets go below XDG_RUNTIME_DIR once this names nothing.
    {"TOLVANE_RUNTIME_DIR", nullptr, 0},
    {"TOLVANE_LOCK_DIR", "lock", 01777},
    {"TOLVANE_TEMP_DIR", "tmp", 01777},
    // Every library's temporary files (mkstemp, std::filesystem::temp_directory_path) go there too.
    {"TMPDIR", "tmp", 01777},
    // The machine's own process list: a test's programs must see the processes the test starts
    // beside them (a core already running); a test that wants an empty list names a folder of its own.
    {"TOLVANE_PROC_DIR", nullptr, 0},
    // An empty service manager: the service reads as not installed unless a test installs one.
    {"TOLVANE_SERVICE_MANAGER_DIR", "service-manager", 0755},
};

std::set<std::string, std::less<>> given_by_wrapper() {
  std::set<std::string, std::less<>> names;
  const char* list = std::getenv("TOLVANE_TEST_FOLDERS_GIVEN");
  if (list == nullptr) return names;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto name = rest.substr(0, colon);
    if (!name.empty()) names.emplace(name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

// Below the temporary folder, unless that is long: the program's socket paths lie below the
// runtime folder and must fit 107 bytes.
fs::path temporary_base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp == '/' && std::strlen(tmp) <= 40) return tmp;
  return "/tmp";
}

// A program without its own folders would run its tests in the caller's: it stops before the first
// test, with the cause, and leaves nothing of its own behind.
[[noreturn]] void stop_without_own_folders(const std::string& cause) {
  std::fprintf(stderr, "the test program stops before its first test: %s\n", cause.c_str());
  std::fflush(stderr);
  if (!root_slot().empty()) {
    std::error_code ec;
    fs::remove_all(root_slot(), ec);
  }
  std::_Exit(1);
}

class OwnEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs in its parent's environment, which is already the program's own.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    std::string pattern = (temporary_base() / "tvn-env-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      stop_without_own_folders("cannot make its own folder below " + temporary_base().string() + ": " +
                               std::strerror(errno));
    root_slot() = pattern;
    // Others may pass through it to the shared lock and temporary folders.
    if (::chmod(pattern.c_str(), 0755) != 0)
      stop_without_own_folders("cannot open " + pattern + " to other users: " + std::strerror(errno));
    const auto given = given_by_wrapper();
    for (const auto& folder : kFolders) {
      if (given.contains(folder.variable)) continue;
      if (folder.name == nullptr) {
        ::unsetenv(folder.variable);
        continue;
      }
      const fs::path dir = root_slot() / folder.name;
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) stop_without_own_folders("cannot make " + dir.string() + ": " + ec.message());
      if (::chmod(dir.c_str(), folder.mode) != 0)
        stop_without_own_folders("cannot set the mode of " + dir.string() + ": " + std::strerror(errno));
      ::setenv(folder.variable, dir.c_str(), 1);
    }
  }
  void TearDown() override {
    if (root_slot().empty()) return;
    std::error_code ec;
    fs::remove_all(root_slot(), ec);
  }
};

// Before any test runs: the environment is set up before the first test, and the restore
// snapshots it at every test's start, so each test starts from the program's own folders.
const bool kRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new OwnEnvironment);
  return restore_environment_after_each_test();
}();

}  // namespace

const std::vector<std::pair<std::string, std::string>>& owned_folder_variables() {
  static const auto variables = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& folder : kFolders) v.emplace_back(folder.variable, folder.name != nullptr ? folder.name : "");
    return v;
  }();
  return variables;
}

const fs::path& own_environment_root() { return root_slot(); }

bool holds_own_folder(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || root_slot().empty()) return false;
  for (const auto& [name, folder] : owned_folder_variables())
    if (name == variable) return !folder.empty() && fs::path(value) == root_slot() / folder;
  return false;
}

}  // namespace tolvane::test_support
