// A settings change and its rollback as a program of its own, for the check that kills the
// rollback at each of its steps, as root and as the unprivileged test user. The application home
// is the environment's (XDG_DATA_HOME, else the user's).
//
//   snapshot-restore-probe CHANGED KILL_AT
//     takes the snapshot of the home's three files, puts the files of the folder CHANGED over them
//     (the failed change), then restores the snapshot, ending itself with SIGKILL before step
//     KILL_AT; prints "steps N" when it ran to the end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/snapshot.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;

int change_and_roll_back(const fs::path& changed, std::size_t kill_at) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  auto snapshot = runtime::block_on(*rt, config::take_config_snapshot());
  rt->shutdown();
  if (!snapshot) return std::printf("%s\n", snapshot.error().full().c_str()), 1;
  for (const auto& entry : snapshot->entries) {
    auto bytes = files::read_whole_file(changed / entry.path.filename(), files::kConfigFileRule);
    if (!bytes) continue;
    if (Status put = files::replace_file(entry.path, *bytes); !put) return std::printf("%s\n", put.error().full().c_str()), 1;
  }
  std::size_t steps = 0;
  const config::RestoreHook hook = [&](std::size_t) {
    if (steps++ == kill_at) ::raise(SIGKILL);
  };
  if (Status restored = config::restore_config_snapshot_sync(*snapshot, hook); !restored)
    return std::printf("%s\n", restored.error().full().c_str()), 1;
  std::printf("steps %zu\n", steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return change_and_roll_back(argv[1], std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: snapshot-restore-probe CHANGED KILL_AT\n");
  return 2;
}
