// A profile item's file write as a program of its own, for the checks that kill it midway and that
// run it on a full disk mounted for it alone, as root and as the unprivileged test user.
//
//   profile-item-write-probe TARGET SOURCE
//     writes the bytes of SOURCE to TARGET as an item's file and prints "write " and the answer.
//   profile-item-write-probe TARGET SOURCE kill
//     the same, ending itself with SIGKILL once half of the bytes are written.
//   profile-item-write-probe TARGET SOURCE FILL
//     the write, then "target old", "target new", "target absent" or "target cut N" for what TARGET
//     holds and "folder" with every entry of its folder; then removes FILL and does all of it again.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "libs/files/read-file.h"
#include "src/config/profiles.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = files::read_whole_file(path, files::kConfigFileRule);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void write_and_show(const fs::path& target, const std::string& text) {
  const std::optional<std::string> before = read_file(target);
  Status written = config::write_profile_item_file(target, target.filename().string(), text);
  std::printf("write %s\n", written ? "ok" : written.error().full().c_str());
  const std::optional<std::string> now = read_file(target);
  if (!now) std::printf("target absent\n");
  else if (*now == text) std::printf("target new\n");
  else if (now == before) std::printf("target old\n");
  else std::printf("target cut %zu\n", now->size());
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(target.parent_path())) entries.insert(e.path().filename().string());
  std::printf("folder");
  for (const auto& e : entries) std::printf(" %s", e.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: profile-item-write-probe TARGET SOURCE [kill|FILL]\n");
    return 2;
  }
  const fs::path target = argv[1];
  const std::optional<std::string> text = read_file(argv[2]);
  if (!text) return std::printf("no source\n"), 1;
  const std::string mode = argc == 4 ? argv[3] : "";
  if (mode.empty() || mode == "kill") {
    const config::ItemWriteHook hook = [&] {
      if (mode == "kill") ::raise(SIGKILL);
    };
    Status written = config::write_profile_item_file(target, target.filename().string(), *text, hook);
    std::printf("write %s\n", written ? "ok" : written.error().full().c_str());
    return 0;
  }
  write_and_show(target, *text);
  ::unlink(mode.c_str());
  write_and_show(target, *text);
  return 0;
}
