#include "libs/test-support/own-environment.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"

namespace tolvane::test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = "TOLVANE_ONEHOME_PROBE";
constexpr const char* kLeft = "TOLVANE_ONEHOME_LEFT_BY_A_TEST";

// The names TOLVANE_TEST_FOLDERS_GIVEN lists.
std::set<std::string> given_names() {
  std::set<std::string> names;
  const char* list = std::getenv("TOLVANE_TEST_FOLDERS_GIVEN");
  std::istringstream in(list != nullptr ? list : "");
  for (std::string name; std::getline(in, name, ':');) names.insert(name);
  return names;
}

bool probing() {
  const char* on = std::getenv(kProbe);
  return on != nullptr && *on != '\0';
}

// The two probes run only in the child test program that OneHomeEnvironment starts. The first
// reports its folders, writes into each and leaves the environment changed; the second, in the
// same process after it, must find the environment the program started with.
TEST(OneHomeProbe, WritesIntoItsFoldersAndLeavesTheEnvironmentChanged) {
  if (!probing()) GTEST_SKIP() << "runs in the child test program of OneHomeEnvironment";
  std::cout << "ROOT " << own_environment_root().string() << "\n";
  for (const auto& [name, folder] : owned_folder_variables()) {
    const char* value = std::getenv(name.c_str());
    std::cout << "VAR " << name << "=" << (value != nullptr ? value : "(unset)") << "\n";
    if (value != nullptr) std::ofstream(fs::path(value) / "written-by-a-test") << name;
  }
  std::cout.flush();
  ::setenv(kLeft, "1", 1);
  ::setenv("HOME", "/nonexistent-home-left-by-a-test", 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(OneHomeProbe, StartsFromTheProgramsOwnEnvironment) {
  if (!probing()) GTEST_SKIP() << "runs in the child test program of OneHomeEnvironment";
  EXPECT_EQ(std::getenv(kLeft), nullptr);
  const std::string root = own_environment_root().string() + "/";
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    if (!given_names().contains(name)) {
      EXPECT_TRUE(std::string(value).starts_with(root)) << name << "=" << value;
    }
  }
}

// Every file below `dir`, relative to it.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), dir).string());
  return files;
}

// The test program run with a caller's folders in every variable it owns (as a user's own
// session or another run would have them): its tests use folders of its own, which are gone once
// it ends, and the caller's stay as they were; a folder a wrapper names as given is kept, and only
// it sees the test's write.
TEST(OneHomeEnvironment, ATestProgramKeepsToItsOwnFoldersWhateverTheCallerSet) {
  if (probing()) GTEST_SKIP() << "the probes' own run";
  struct Case {
    const char* given;  // TOLVANE_TEST_FOLDERS_GIVEN, or nullptr
    std::set<std::string> written;  // what the caller's folder holds afterwards
  } cases[] = {
      {nullptr, {}},
      {"XDG_CONFIG_HOME:TOLVANE_LOCK_DIR", {"config/written-by-a-test", "lock/written-by-a-test"}},
  };
  const std::map<std::string, std::string> callers_folder = {
      {"HOME", "home"},       {"XDG_CONFIG_HOME", "config"},  {"XDG_DATA_HOME", "data"},
      {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"},
      {"TOLVANE_RUNTIME_DIR", "sockets"}, {"TOLVANE_LOCK_DIR", "lock"}, {"TOLVANE_TEMP_DIR", "tmp"},
      {"TOLVANE_PROC_DIR", "proc"}, {"TOLVANE_SERVICE_MANAGER_DIR", "service-manager"}, {"TMPDIR", "tmpdir"}};
  ASSERT_EQ(callers_folder.size(), owned_folder_variables().size());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "nothing given");
    TempDir caller("tvn-onehome-caller");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, folder] : callers_folder) {
      fs::create_directories(caller.path / folder);
      env.push_back(std::make_unique<ScopedEnv>(name, (caller.path / folder).string()));
    }
    env.push_back(std::make_unique<ScopedEnv>(kProbe, "1"));
    if (c.given) env.push_back(std::make_unique<ScopedEnv>("TOLVANE_TEST_FOLDERS_GIVEN", c.given));
    else ::unsetenv("TOLVANE_TEST_FOLDERS_GIVEN");

    const auto ran = run_to_end({self, "--gtest_filter=OneHomeProbe.*", "--gtest_repeat=2"});
    ASSERT_EQ(ran.code, 0) << ran.out;
    EXPECT_EQ(ran.out.find("SKIPPED"), std::string::npos) << ran.out;

    std::istringstream lines(ran.out);
    std::string root;
    std::map<std::string, std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ROOT ")) root = line.substr(5);
      if (line.starts_with("VAR ")) {
        const auto eq = line.find('=');
        seen[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
    }
    ASSERT_FALSE(root.empty()) << ran.out;
    EXPECT_FALSE(fs::exists(root)) << "the program's own folders go with it";
    const auto given = given_names();
    for (const auto& [name, folder] : owned_folder_variables()) {
      SCOPED_TRACE(name);
      std::string expected = root + "/" + folder;
      if (given.contains(name)) expected = (caller.path / callers_folder.at(name)).string();
      else if (folder.empty()) expected = "(unset)";
      EXPECT_EQ(seen[name], expected);
    }
    EXPECT_EQ(files_below(caller.path), c.written);
  }
}

// A program that cannot make its own folders stops before its first test, with the cause and a
// failing exit, and writes nothing into the caller's folders it would otherwise have run in.
TEST(GreenOwnEnvironment, AProgramWithoutItsOwnFoldersStopsBeforeItsFirstTest) {
  if (probing()) GTEST_SKIP() << "the probes' own run";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* tmpdir;
    const char* cause;
  } cases[] = {
      {"/nonexistent", "cannot make its own folder below /nonexistent: No such file or directory"},
      {"/dev/null", "cannot make its own folder below /dev/null: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    TempDir caller("tvn-green-caller");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, folder] : owned_folder_variables()) {
      if (name == "TMPDIR") continue;
      fs::create_directories(caller.path / name);
      env.push_back(std::make_unique<ScopedEnv>(name, (caller.path / name).string()));
    }
    env.push_back(std::make_unique<ScopedEnv>("TMPDIR", c.tmpdir));
    env.push_back(std::make_unique<ScopedEnv>(kProbe, "1"));
    ::unsetenv("TOLVANE_TEST_FOLDERS_GIVEN");

    const auto ran = run_to_end({self, "--gtest_filter=OneHomeProbe.*"});
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_NE(ran.out.find(std::string("the test program stops before its first test: ") + c.cause), std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("[ RUN"), std::string::npos) << ran.out;
    EXPECT_EQ(files_below(caller.path), std::set<std::string>{});
  }
}

// A command run to its end has a limit of its own: one still running then is killed and said to be,
// whether it still holds its output open or has closed it.
TEST(GreenRunToEnd, ACommandPastItsLimitIsKilledAndSaidSo) {
  if (probing()) GTEST_SKIP() << "the probes' own run";
  const std::vector<std::vector<std::string>> lines = {
      {"/bin/sleep", "30"},
      {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.back());
    const auto ran = run_to_end(line, std::chrono::milliseconds(300));
    EXPECT_EQ(ran.code, 128 + SIGKILL) << ran.out;
    EXPECT_NE(ran.out.find("(the command did not end within 300 ms: killed)"), std::string::npos) << ran.out;
  }
  const auto quick = run_to_end({"/bin/sh", "-c", "echo done; exit 3"}, std::chrono::seconds(30));
  EXPECT_EQ(quick.code, 3);
  EXPECT_EQ(quick.out, "done\n");
}

// Within this program: the folders are there, private where they are the user's own, and the lock
// and temporary folders open to every user as the machine's are (a program run as the test user
// takes its locks there).
TEST(OneHomeEnvironment, TheFoldersAreThereWithTheModesOfTheirKind) {
  if (probing()) GTEST_SKIP() << "the probes' own run";
  const fs::path& root = own_environment_root();
  ASSERT_FALSE(root.empty());
  const std::map<std::string, mode_t> modes = {{"home", 0700}, {"run", 0700}, {"lock", 01777}, {"tmp", 01777}};
  for (const auto& [folder, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((root / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, mode) << folder;
  }
}

}  // namespace
}  // namespace tolvane::test_support
