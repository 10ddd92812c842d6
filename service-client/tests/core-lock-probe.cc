// Takes the core-execution lock once, as whichever user runs it, and says how it went: the tests
// start it under another uid to play a second user of the machine. Arguments: the lock folder, the
// temp folder, the process folder, then the service names to report as registered.
//   held legacy=<0|1>   the lock was taken (and released on exit)
//   error: <chain>      the acquisition failed
// The name "--unreadable" makes the registration query fail instead.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "service-client/core-execution-lock.h"

namespace {

using namespace tolvane;

struct Registered final : service_client::ServiceQueries {
  std::vector<std::string> names;
  bool unreadable = false;
  Result<bool> service_registered(std::string_view name) const override {
    if (unreadable) return std::unexpected(Error("IO error in winapi call"));
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: core-lock-probe LOCK_DIR TEMP_DIR PROC_DIR [REGISTERED...]\n");
    return 2;
  }
  service_client::CoreExecutionSettings settings;
  settings.dirs.lock_dir = argv[1];
  settings.dirs.temp_dir = argv[2];
  settings.proc_dir = argv[3];
  Registered queries;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--unreadable") queries.unreadable = true;
    else queries.names.emplace_back(argv[i]);
  }
  auto lock = service_client::acquire_core_execution_lock(settings, queries);
  if (!lock) {
    std::printf("error: %s\n", lock.error().full().c_str());
    return 1;
  }
  std::printf("held legacy=%d\n", lock->legacy_held() ? 1 : 0);
  return 0;
}
