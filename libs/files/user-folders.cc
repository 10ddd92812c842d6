/*
 * Works out per-user folder paths from the environment first and the password database second; it
 * creates none of them. The home is looked up only when the wanted XDG variable is unusable, so an
 * unknown home fails `user_folder` only then.
 */
#include "libs/files/user-folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvane::files {

namespace fs = std::filesystem;

namespace {

// An empty value counts as unset: its first character is the NUL, not '/'.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> password_database_home() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(1024);
  int rc = 0;
  // The entry's strings go into the buffer; a long entry asks for a bigger one, up to a bound.
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A user without an entry gives rc 0 and a null `found`; ERANGE at the 1 MiB bound ends here
  // too.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

Result<fs::path> user_home() {
  if (auto home = absolute_variable("HOME")) return *home;
  if (auto home = password_database_home()) return *home;
  return fail(fmt::format(
      "the home folder of user {} is unknown: HOME is not an absolute path and the password database has none",
      ::geteuid()));
}

Result<fs::path> user_folder(UserFolder which) {
  struct Rule {
    const char* variable;
    const char* below_home;
  };
  // Indexed by the value of `UserFolder`, so rows must keep its order: `Cache` is 2 and picks
  // XDG_CACHE_HOME with ".cache".
  static constexpr Rule kRules[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CACHE_HOME", ".cache"},
      {"XDG_STATE_HOME", ".local/state"},
  };
  const Rule& rule = kRules[static_cast<std::size_t>(which)];
  if (auto set = absolute_variable(rule.variable)) return *set;
  auto home = TVN_TRY(user_home());
  return home / rule.below_home;
}

std::optional<fs::path> user_runtime_folder() { return absolute_variable("XDG_RUNTIME_DIR"); }

}  // namespace tolvane::files
