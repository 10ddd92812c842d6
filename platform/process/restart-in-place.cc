#include "platform/process/restart-in-place.h"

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

}  // namespace

Error restart_in_place() {
  std::vector<std::string> args;
  if (!read_arguments(args)) return Error("cannot read the program's own command line");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_from(3);
  ::execv("/proc/self/exe", argv.data());
  return Error(fmt::format("cannot start the program again: {}", std::strerror(errno)));
}

}  // namespace tolvane::platform::process
