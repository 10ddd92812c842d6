// The backup import as a program of its own, for the checks on a full disk that a test mounts for
// it in a namespace of its own, as root and as the unprivileged test user. The application home is
// the environment's (XDG_DATA_HOME).
//
//   backup-import-probe SOURCE FILL
//     imports SOURCE and prints "import " and the answer, then "folder" and every entry of the local
//     backup folder with its size; then removes FILL and does both again.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/feat/backup/backup-files.h"
#include "src/utils/dirs.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;

void import_and_list(runtime::Runtime& rt, const std::string& source) {
  auto imported = runtime::block_on(rt, feat::backup::import_local_backup(source));
  std::printf("import %s\n", imported ? imported->c_str() : imported.error().full().c_str());
  auto dir = utils::dirs::local_backup_dir();
  if (!dir) return (void)std::printf("no folder: %s\n", dir.error().full().c_str());
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(*dir)) {
    std::error_code ec;
    entries.insert(e.path().filename().string() + " " + std::to_string(fs::file_size(e.path(), ec)));
  }
  std::printf("folder");
  for (const auto& e : entries) std::printf(" %s", e.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backup-import-probe SOURCE FILL\n");
    return 2;
  }
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  auto previous = runtime::install_shared(rt);
  import_and_list(*rt, argv[1]);
  ::unlink(argv[2]);
  import_and_list(*rt, argv[1]);
  runtime::install_shared(previous);
  rt->shutdown();
  return 0;
}
