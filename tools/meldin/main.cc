// meldin: prints the contract between back end and front end as one line of JSON.
//
// A write that fails (a closed pipe, a full disk) is reported on standard error and ends the
// program with 101; SIGPIPE is ignored so that a reader going away is such a failure and not a
// silent death. A process started without standard output writes nothing and succeeds.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/meldin/contract-document.h"

namespace {

// 0 when written (or when there is no standard output at all), else the errno of the failure.
int write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int main(int, char**) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string text = tolvane::tools::meldin::build_contract().dump();
  text += '\n';
  if (int err = write_stdout(text); err != 0) {
    std::fprintf(stderr, "thread 'main' panicked at tools/meldin/main.cc:\nfailed printing to stdout: %s (os error %d)\n",
                 std::strerror(err), err);
    return 101;
  }
  return 0;
}
