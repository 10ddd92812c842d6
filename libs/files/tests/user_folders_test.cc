/*
 * Checks the user's folders against environments made up for each case: an absolute XDG variable
 * wins, then an absolute HOME, then the home in the password database. Each test creates a
 * HomeEnvironment before it changes anything, sets one row's variables through it and compares the
 * answer. The environment belongs to the whole process, so the object's destructor must put it
 * back for the tests that follow.
 */
#include "libs/files/user-folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace tolvane::files {
namespace {

namespace fs = std::filesystem;

// Sets or unsets the home's variables for one test and puts the caller's back.
class HomeEnvironment {
 public:
  // Only variables that are set get an entry, so the destructor can tell one that was unset from
  // one that was empty.
  HomeEnvironment() {
    for (const char* name : kNames)
      if (const char* was = ::getenv(name)) saved_[name] = was;
  }
  ~HomeEnvironment() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) ::unsetenv(name);
      else ::setenv(name, it->second.c_str(), 1);
    }
  }
  // Clears all six names first, so nothing of the caller's environment or of the row before shows
  // through. Pass only names from kNames: others would be neither cleared nor restored.
  void set(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : values)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                           "XDG_RUNTIME_DIR"};
  // Holds copies, since a pointer from getenv may not outlive a later setenv or unsetenv.
  std::map<std::string, std::string> saved_;
};

// Empty when there is no entry or no home in it; the first test then stops at its check for an
// absolute path.
fs::path password_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

TEST(OneHomeUserFolders, OneRuleForTheVariablesAndTheHome) {
  HomeEnvironment env;
  const fs::path db = password_home();
  ASSERT_TRUE(db.is_absolute()) << "the test needs a password database entry with a home";
  struct Row {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    UserFolder folder;
    fs::path expected;
  } rows[] = {
      {"the variable", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/config"}}, UserFolder::Config, "/x/config"},
      {"a relative variable is ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "x/config"}}, UserFolder::Config, "/h/.config"},
      {"an empty variable is ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, UserFolder::Data, "/h/.local/share"},
      {"the cache below the home", {{"HOME", "/h"}}, UserFolder::Cache, "/h/.cache"},
      {"the state below the home", {{"HOME", "/h"}}, UserFolder::State, "/h/.local/state"},
      {"no HOME: the password database's", {}, UserFolder::Config, db / ".config"},
      {"an empty HOME: the same", {{"HOME", ""}}, UserFolder::Data, db / ".local/share"},
      {"a relative HOME: the same, never the working folder", {{"HOME", "home"}}, UserFolder::State, db / ".local/state"},
      {"a root folder HOME is a home like any other", {{"HOME", "/"}}, UserFolder::Cache, "/.cache"},
  };
  for (const auto& r : rows) {
    env.set(r.env);
    auto got = user_folder(r.folder);
    // A failed ASSERT returns from the test at once, and env is still destroyed, so the variables
    // are restored.
    ASSERT_TRUE(got) << r.what << ": " << got.error().full();
    EXPECT_EQ(*got, r.expected) << r.what;
  }
  // Asks for the home itself, with no folder appended: a relative HOME must give the database's.
  env.set({{"HOME", "relative"}});
  auto home = user_home();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, db);
}

// The runtime folder has no default of its own: every caller (the pipes, the elevation stand-in,
// the updater) falls back alike when the variable is unset, empty or relative.
TEST(GreenUserFolders, TheRuntimeFolderOnlyWhenAbsolute) {
  HomeEnvironment env;
  const std::pair<std::optional<std::string>, std::optional<fs::path>> rows[] = {
      {"/run/user/1000", fs::path("/run/user/1000")},
      {"run/user/1000", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : rows) {
    // HOME is set in every row, so a fallback to some folder below it would show as a value where
    // none is expected.
    if (value) env.set({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", *value}});
    else env.set({{"HOME", "/h"}});
    EXPECT_EQ(user_runtime_folder(), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tolvane::files
