// What the profile list's file tests share: a fresh temporary folder per test case, a runtime
// installed as the shared one for the list's tasks, and small whole-file helpers. The folder is
// made by mkdtemp, so tests running side by side never meet.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/bounded-run.h"

namespace tolvane::config::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class ProfilesTempTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary folder, so a folder left by a crashed run tells whose it was.
  explicit ProfilesTempTest(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    root_ = mkdtemp(tmpl.data());
  }
  ~ProfilesTempTest() override {
    runtime::install_shared(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return test_support::run_within(*rt_, std::move(task));
  }
  // Every regular file under `dir`, relative to it: what the operations left on disk.
  static std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 4});
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
  fs::path root_;
};

}  // namespace tolvane::config::testing
