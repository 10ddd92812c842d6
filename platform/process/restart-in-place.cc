#include "platform/process/restart-in-place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/base/close-on-exec.h"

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

// The running program's file by its path, or /proc/self/exe when that path now names another file.
std::string own_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  struct stat running {}, named {};
  if (n <= 0 || ::stat("/proc/self/exe", &running) != 0) return "/proc/self/exe";
  std::string path(buf, static_cast<std::size_t>(n));
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino)
    return "/proc/self/exe";
  return path;
}

}  // namespace

Error restart_in_place() {
  std::vector<std::string> args;
  if (!read_arguments(args)) return Error("cannot read the program's own command line");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_from(3);
  // The program's own path, so that the new run keeps its name (the kernel names a process after the
  // file it was started from: "exe" for /proc/self/exe). Only while that path is still this very
  // file: one replaced or removed since leaves /proc/self/exe, the file that runs now.
  ::execv(own_path().c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  return Error(fmt::format("cannot start the program again: {}", std::strerror(errno)));
}

}  // namespace tolvane::platform::process
