// Keeping this process's descriptors from the programs it starts. A descriptor without
// close-on-exec goes to every program a child or a library runs: a listening socket then outlives
// the program and holds its port, an accepted connection never closes. Sockets, files and pipes are
// marked when they are made (or at once after, where a library makes them), and a starting child
// also marks whatever it inherited beyond its standard streams. Only system calls: safe between
// fork and exec.
#pragma once

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

// Marks `fd` close-on-exec; false when it is no open descriptor.
inline bool keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

// Marks every descriptor from `first` up close-on-exec.
inline void close_on_exec_from(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the call: one by one, up to the descriptor limit.
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace tolvane
