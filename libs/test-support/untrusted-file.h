// The ways a file of the program's stops being believable, for tests of the readers that must
// refuse it: cut short, not JSON, a symbolic link (to a copy of the good text), another user's, over
// its bound.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::test_support {

struct FileDamage {
  const char* name;
  // Damages `file`, which holds `good`.
  std::function<void(const std::filesystem::path& file, const std::string& good)> make;
  bool needs_root = false;  // handing a file to another user
};

// `elsewhere` takes the link's target; `other` is the owner another user's file gets; `bound` is the
// reader's limit in bytes.
inline std::vector<FileDamage> untrusted_file_kinds(std::filesystem::path elsewhere, uid_t other, std::uint64_t bound) {
  namespace fs = std::filesystem;
  return {
      {"cut short", [](const fs::path& f, const std::string& good) { std::ofstream(f, std::ios::trunc) << good.substr(0, good.size() / 2); }},
      {"not JSON", [](const fs::path& f, const std::string&) { std::ofstream(f, std::ios::trunc) << "mode=manual\n"; }},
      {"a symbolic link",
       [elsewhere](const fs::path& f, const std::string& good) {
         std::ofstream(elsewhere, std::ios::trunc) << good;
         fs::remove(f);
         fs::create_symlink(elsewhere, f);
       }},
      {"another user's", [other](const fs::path& f, const std::string&) { (void)!::chown(f.c_str(), other, other); }, true},
      {"over its bound", [bound](const fs::path& f, const std::string&) { fs::resize_file(f, bound + 1); }},
  };
}

}  // namespace tolvane::test_support
