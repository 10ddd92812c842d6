// For a child a test has just forked, before it execs a stand-in (a server, a core, the program):
// the kernel ends the child when the test's thread ends, also when CTest kills a test past its time
// limit, so a stand-in never outlives its test and holds its ports and sockets for the next one.
// Only calls that are safe between a fork and an exec.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace tolvane::test_support {

// `test` is the test's pid, taken before the fork.
inline void end_with_test(pid_t test) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The test may have ended before the signal was armed.
  if (::getppid() != test) ::_exit(127);
}

}  // namespace tolvane::test_support
