// Runs a program with one extra environment variable and collects its outputs and exit code.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

// A default `exit_code` of -1 stands until the child has been waited for.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// Reads the file in binary mode, so bytes arrive unchanged; a file that cannot be opened gives an
// empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sends both outputs to files and reads them after the child ends, so a chatty child cannot block
// on a full pipe. `args[0]` must be a path, since `execv` does not search PATH.
inline Ran run_program(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                       std::optional<std::string> log_env) {
  auto out_path = scratch / "stdout.txt";
  auto err_path = scratch / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (log_env) {
      ::setenv("TOLVANE_LOG", log_env->c_str(), 1);
    } else {
      ::unsetenv("TOLVANE_LOG");
    }
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran r;
  // Death by signal maps to 128 plus its number, so signal 9 gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace tolvane::testing
