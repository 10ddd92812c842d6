// A shell command run as the user would type it, for tests that ask the desktop's own tools
// (gsettings, xdg-mime, desktop-file-validate): its standard output and error together, the last
// line feed trimmed.
#pragma once

#include <cstdio>
#include <string>

namespace tolvane::test_support {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tolvane::test_support
