/*
 * Picks the account that tests act as, builds the command line that switches to it, hands files
 * over to it and runs commands with a time limit. The effective user id decides the first and
 * third: only root looks up an account or changes owners. The line from as_test_user is meant for
 * run_to_end, which collects the output through a pipe first and then reaps the child, both
 * against one deadline.
 */
#include "libs/test-support/test-user.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "libs/test-support/test-paths.h"

extern char** environ;

namespace tolvane::test_support {

namespace fs = std::filesystem;

std::optional<TestUser> test_user() {
  // The name stays empty here, since no account is looked up.
  if (::geteuid() != 0) return TestUser{::geteuid(), ::getegid(), ""};
  const char* name = std::getenv("TOLVANE_TEST_USER");
  const std::string wanted = name != nullptr && *name != '\0' ? name : "tolvane-tester";
  const passwd* entry = ::getpwnam(wanted.c_str());
  if (entry == nullptr) return std::nullopt;
  return TestUser{entry->pw_uid, entry->pw_gid, wanted};
}

std::vector<std::string> as_test_user(const fs::path& base, const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> line{std::string(source_dir()) + "/scripts/as-test-user.sh", "--base", base.string()};
  if (!program.empty()) line.push_back(program.string());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

void give_to_test_user(const fs::path& path) {
  auto user = test_user();
  if (!user || ::geteuid() != 0) return;
  std::error_code ec;
  // lchown changes a link itself, never its target, so a link in the tree cannot hand over a file
  // outside it.
  if (::lchown(path.c_str(), user->uid, user->gid) != 0) return;
  // symlink_status keeps a link to a folder from counting as a folder and being walked.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), user->uid, user->gid);
}

Ran run_to_end(const std::vector<std::string>& line, std::chrono::milliseconds limit) {
  int pipe[2];
  // Close-on-exec drops both pipe ends in the child; the copies dup2 makes as 1 and 2 stay open.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first element must be a path, and the line must not
  // be empty. It returns its error rather than setting errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  Ran ran;
  if (rc != 0) {
    ::close(pipe[0]);
    ran.out = std::string("cannot start ") + line.front();
    return ran;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  };
  char buf[4096];
  for (;;) {
    const auto left = left_ms();
    if (left <= 0) break;
    pollfd readable{pipe[0], POLLIN, 0};
    // Waits at most a second per turn, which also keeps the value within int; a 90 s limit just
    // takes more turns.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed, which can happen only because the parent closed its
    // own copy after the spawn.
    if (n <= 0) break;
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  // The output may end before the command does: its end is bounded by the same limit.
  int status = 0;
  pid_t ended = 0;
  for (;;) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended != 0 || left_ms() <= 0) break;
    ::usleep(10'000);
  }
  // Zero from WNOHANG means still running at the deadline; the blocking waitpid after the kill
  // leaves no zombie.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ran.out += "\n(the command did not end within " + std::to_string(limit.count()) + " ms: killed)\n";
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace tolvane::test_support
