// The stand-in web API as a process of the test: started from build/bin with its arguments, its
// standard output read for the "PORT <n>" lines, its standard error in a file of the test's, its
// standard input held until the test ends it (which is how it is told to end). The kernel ends it
// with the test's thread, so it never outlives the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::peers::web_api::testing {

class StandInProcess {
 public:
  // `errors` receives its standard error (nothing kept when empty).
  explicit StandInProcess(std::vector<std::string> args, const std::filesystem::path& errors = {});
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // The first `count` printed ports; fewer when it ended before printing them.
  [[nodiscard]] std::vector<std::uint16_t> ports(std::size_t count = 1);
  // Closes its standard input and waits for it: its exit code, or -1 when a signal ended it.
  int end();
  // Waits for it to end by itself (a refused start): its exit code, or -1.
  int wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::FILE* output_ = nullptr;
  int status_ = -2;
};

}  // namespace tolvane::peers::web_api::testing
