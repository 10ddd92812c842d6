// The unprivileged user that the program-level checks run the program as. These machines run the
// tests as root, who passes every permission check; only as an ordinary user do private folders,
// socket owners and unwritable files show what they do. scripts/install-deps.sh makes the user and
// scripts/as-test-user.sh switches to it; a test that is not run as root plays its own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test_support {

struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// As root, the account TOLVANE_TEST_USER names (by default "tolvane-tester"), or nothing when the
// machine has none; otherwise this process's own user.
[[nodiscard]] std::optional<TestUser> test_user();

// The command line that runs `program` with `args` as the test user in `base`
// (scripts/as-test-user.sh: its HOME is base/"home", its runtime folder base/"run"); without a
// program, the part before it, for a caller that adds its own.
[[nodiscard]] std::vector<std::string> as_test_user(const std::filesystem::path& base,
                                                    const std::filesystem::path& program = {},
                                                    const std::vector<std::string>& args = {});

// Hands `path` and everything below it to the test user (nothing changes when this is that user).
void give_to_test_user(const std::filesystem::path& path);

// What a command printed (standard output and error together) and its exit code (128 and the
// signal when one ended it).
struct Ran {
  int code = -1;
  std::string out;
};

// Runs `line` (a program and its arguments, e.g. from as_test_user) to its end, for at most `limit`:
// a command still running then is killed, and its output ends with a line saying so.
[[nodiscard]] Ran run_to_end(const std::vector<std::string>& line,
                             std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace tolvane::test_support
