// The script hosts this process started, as the system shows them: their ids and names.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvane::enhance::testing {

struct ShownProcess {
  pid_t pid = 0;
  std::string comm;   // /proc/PID/comm, the name `ps` shows (the kernel keeps 15 bytes of it)
  std::string exe;    // the file it runs (/proc/PID/exe)
  std::string argv0;  // its first argument
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// This process's running children that run the script host's file.
inline std::vector<ShownProcess> script_host_children() {
  std::vector<ShownProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read past the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;
    if (std::stol(stat.substr(close + 4)) != ::getpid()) continue;
    ShownProcess p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.comm = read_text(entry.path() / "comm");
    if (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
    p.exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
    const std::string cmdline = read_text(entry.path() / "cmdline");
    p.argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(p.exe).filename() == "tolvane-script-host") out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tolvane::enhance::testing
