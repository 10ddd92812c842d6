#include "platform/process/restart-in-place.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvane::platform::process {

namespace {

// The arguments the program was started with, each ended by a NUL in /proc/self/cmdline.
bool read_arguments(std::vector<std::string>& out) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return !out.empty();
}

// Marks every descriptor from 3 up close-on-exec; where the kernel lacks the call, one by one.
void close_on_exec_above_stderr() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Error restart_in_place() {
  std::vector<std::string> args;
  if (!read_arguments(args)) return Error("cannot read the program's own command line");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execv("/proc/self/exe", argv.data());
  return Error(fmt::format("cannot start the program again: {}", std::strerror(errno)));
}

}  // namespace tolvane::platform::process
