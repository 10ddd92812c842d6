// Starts itself again in place and reports what the second run sees: its arguments, its open
// descriptors and whether the lock the first run held is free.
//
//   process-reexec-probe LOCKFILE [ARG...]
// The first run opens LOCKFILE without close-on-exec and holds an exclusive lock on it, then
// restarts; the second run prints "args: ..." (every argument after the program, '|'-separated),
// "fds: ..." (its descriptors above 2, the listing's own left out), "lock: free" or "lock: held", and
// "name: ..." (the name the system shows for it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process/restart-in-place.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::getenv("TVN_REEXEC_SECOND") == nullptr) {
    int fd = ::open(argv[1], O_RDWR | O_CREAT, 0600);  // deliberately without O_CLOEXEC
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
    ::setenv("TVN_REEXEC_SECOND", "1", 1);
    auto error = tolvane::platform::process::restart_in_place();
    std::printf("restart failed: %s\n", error.message().c_str());
    return 4;
  }
  std::string args;
  // Appended piece by piece: g++ 12 at -O3 takes a prefixed text ("|" + arg) for an overlapping copy.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += '|';
    args += argv[i];
  }
  std::printf("args: %s\n", args.c_str());
  std::string fds;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = dir ? ::dirfd(dir) : -1;
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    if (!fds.empty()) fds += ',';
    fds += e->d_name;
  }
  if (dir) ::closedir(dir);
  std::printf("fds: %s\n", fds.c_str());
  int lock = ::open(argv[1], O_RDWR | O_CLOEXEC);
  std::printf("lock: %s\n", lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 ? "free" : "held");
  char name[64] = {};
  const int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  const ssize_t n = comm >= 0 ? ::read(comm, name, sizeof name - 1) : 0;
  if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
  std::printf("name: %s\n", name);
  return 0;
}
