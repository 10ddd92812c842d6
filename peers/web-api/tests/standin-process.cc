/*
 * Forks and execs the web API program with a pipe on each side: the constructor wires them to the
 * child's standard input and output, ports() reads lines from the output pipe, and end() closes
 * the input pipe before wait() reaps the child. The exit code stays in status_, so a later call,
 * such as the destructor's after a test's own end(), returns it without a second waitpid.
 */
#include "peers/web-api/tests/standin-process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/test-paths.h"

namespace tolvane::peers::web_api::testing {

StandInProcess::StandInProcess(std::vector<std::string> args, const std::filesystem::path& errors) {
  args.insert(args.begin(), (std::filesystem::path(test_support::binary_dir()) / "bin/tolvane-web-api").string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes lack the flag. If the
  // program kept in[1], closing input_ would never give it end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
  const pid_t test_pid = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    test_support::end_with_test(test_pid);
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    if (!errors.empty()) {
      int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  input_ = in[1];
  output_ = ::fdopen(out[0], "r");
}

StandInProcess::~StandInProcess() {
  end();
  if (output_) std::fclose(output_);
}

std::vector<std::uint16_t> StandInProcess::ports(std::size_t count) {
  std::vector<std::uint16_t> found;
  char line[64];
  while (output_ && found.size() < count && std::fgets(line, sizeof line, output_)) {
    unsigned short p = 0;
    if (std::sscanf(line, "PORT %hu", &p) == 1) found.push_back(p);
  }
  return found;
}

int StandInProcess::end() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  return wait();
}

int StandInProcess::wait() {
  if (pid_ > 0 && status_ == -2) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

}  // namespace tolvane::peers::web_api::testing
