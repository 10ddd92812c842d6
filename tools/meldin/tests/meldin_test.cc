// Runs the real meldin program with its standard output a pipe, a pipe nobody reads, or closed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace {

// Read drains the pipe to its end. ReaderGone closes the reading end before the child starts, so
// its write fails with EPIPE. Closed starts the child without descriptor 1, so its write fails
// with EBADF.
enum class Stdout { Read, ReaderGone, Closed };

// exit_code stays -1 unless the child exited normally, and out stays empty unless the mode was
// Read.
struct Run {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Takes over the descriptor and closes it. The loop ends at end of file or on a read error, and
// end of file comes only when every copy of the pipe's writing end is closed.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  ::close(fd);
  return s;
}

// Spawns the program with its two output streams redirected, collects what it wrote, then reaps
// it. The arguments are taken by value because argv needs pointers to writable characters that
// live until the spawn.
Run run_meldin(Stdout mode, std::vector<std::string> args = {}, const char* cwd = nullptr) {
  std::string program = std::string(TOLVANE_BINARY_DIR) + "/bin/meldin";
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (mode == Stdout::Closed) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  // File actions run in the order they were added. The duplicates onto 1 and 2 must come before
  // the closes below, which then remove only the original pipe descriptors.
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  posix_spawn_file_actions_addclose(&fa, err[1]);
  // The directory changes before the program is executed, so a relative program path would be
  // looked up from the new folder.
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  // The child starts with SIGPIPE at its default, so the program itself must keep it from dying.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // The set of signals given above has no effect without this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Closing before the spawn leaves no moment in which the child could still find a reader. This
  // process holds the only other copy of the reading end, and the child closes its own.
  if (mode == Stdout::ReaderGone) ::close(out[0]);
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // This process has closed its writing ends by now; otherwise read_all would wait for ever.
  // Reading comes before waitpid so that a child with more output than a pipe holds can finish
  // writing.
  Run r;
  if (mode == Stdout::Read) r.out = read_all(out[0]);
  if (mode == Stdout::Closed) ::close(out[0]);
  r.err = read_all(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.signalled = WIFSIGNALED(status);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// The contract exactly as the front end is built against it: one line of 1659 bytes.
constexpr std::string_view kContract =
    R"({"events":[{"name":"zelto://refresh-clash-config","sample":"yes"},{"name":"zelto://refresh-zelto-config","sample":"yes"},{"name":"zelto://refresh-profiles","sample":"yes"},{"name":"zelto://refresh-proxy-config","sample":null},{"name":"zelto://notice-message","sample":["info","ok"]},{"name":"zelto://timer-updated","sample":"sample"},{"name":"zelto://run-state-changed","sample":{"running":true}},{"name":"zelto://pending-failures-changed","sample":null},{"name":"profile-changed","sample":"sample"},{"name":"profile-update-started","sample":{"uid":"sample"}},{"name":"profile-update-completed","sample":{"uid":"sample"}}],"noticeStatuses":["info","import_sub_url::ok","import_sub_url::error","set_config::error","core_start::error","service_core::repair_required","service_core::app_data_not_owned","service_core::sidecar_fallback","dns_override::auto_disabled","enhance::discarded_keys","tun_mode::auto_disabled","tun_mode::auto_disable_failed","app_restart::core_stop_failed","app_quit::core_stop_failed","update_with_clash_proxy","update_failed_even_with_clash","reactivate_profiles::error","update_failed","config_validate::boot_error","config_validate::error","config_validate::process_terminated","config_validate::script_error","config_validate::script_syntax_error","config_validate::script_missing_main","config_validate::file_not_found","config_validate::yaml_syntax_error","config_validate::yaml_read_error","config_validate::yaml_mapping_error","config_validate::merge_syntax_error","config_validate::merge_mapping_error","config_core::change_success","config_core::change_error","mixed_port::fallback","mixed_port::fallback_error"],"version":1})"
    "\n";

std::string expected() { return std::string(kContract); }

// The size is asserted first, so an accidental edit of the literal stops the test before the
// program is blamed. The count includes the final newline.
TEST(AsWrittenMeldin, PrintsTheContractByteForByte) {
  ASSERT_EQ(kContract.size(), 1659u);
  auto run = run_meldin(Stdout::Read);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kContract);
  // Thirty-four statuses, the mixed-port failure last.
  EXPECT_EQ(run.out.find("webdav::"), std::string::npos);
  EXPECT_NE(run.out.find(R"("mixed_port::fallback_error"],"version":1})"), std::string::npos);
}

// The second run is compared with the first one's output, which has already been matched to the
// literal, so both runs are tied to the same bytes.
TEST(Meldin, PrintsTheWholeContractLineTwiceIdentically) {
  auto want = expected();
  ASSERT_EQ(want.size(), 1659u);
  auto first = run_meldin(Stdout::Read);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, want);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.find('\r'), std::string::npos);
  // Arguments and the working folder change nothing.
  auto second = run_meldin(Stdout::Read, {"--help", "x"}, "/");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
}

TEST(Meldin, ReaderGoneIsExit101WithTheReport) {
  auto r = run_meldin(Stdout::ReaderGone);
  // Checked separately because a child killed by SIGPIPE would otherwise show up only as an exit
  // code of -1.
  EXPECT_FALSE(r.signalled) << "killed by SIGPIPE";
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos) << r.err;
}

// The program treats EBADF from its write as having nowhere to print, so it exits with 0 and
// leaves standard error empty.
TEST(Meldin, NoStandardOutputIsSuccessWithoutAReport) {
  auto r = run_meldin(Stdout::Closed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// Spawned by hand because run_meldin offers only a pipe or a closed descriptor as standard output.
TEST(Meldin, WriteFailureOnAFullDeviceIsReported) {
  // /dev/full refuses every write with ENOSPC.
  int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  std::string program = std::string(TOLVANE_BINARY_DIR) + "/bin/meldin";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // No close actions are needed here: the child's inherited copies of the pipe vanish when it
  // exits, so read_all still reaches the end.
  posix_spawn_file_actions_adddup2(&fa, full, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(full);
  ::close(err[1]);
  auto text = read_all(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(text.find("failed printing to stdout: No space left on device (os error 28)"), std::string::npos) << text;
}

}  // namespace
