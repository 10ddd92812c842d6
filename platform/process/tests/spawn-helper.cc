// A stand-in for a program that starts a child that must die with it: it starts its arguments as a
// command with `die_with_parent`, prints the child's pid on one line and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "platform/process/process.h"

namespace process = tolvane::platform::process;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto rt = std::make_shared<tolvane::runtime::Runtime>(tolvane::runtime::sizing_for(1));
  tolvane::runtime::install_shared(rt);
  process::Command command{argv[1], std::vector<std::string>(argv + 2, argv + argc)};
  command.die_with_parent = true;
  auto child = process::Child::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().full().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
