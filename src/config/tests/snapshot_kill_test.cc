// The settings rollback killed at each of its steps in turn, for real (SIGKILL in a program of its
// own, inside each file's write too): every one of the three files is whole afterwards, the one the
// failed change wrote or the one captured before it; as root and as the unprivileged test user.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "libs/files/temporary-name.h"
#include "libs/test-support/held-file.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "src/utils/dirs.h"

namespace tolvane::config::rollback_kill {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

const char* const kFiles[] = {"config.yaml", "zelto.yaml", "clash-zelto.yaml"};

using Files = std::map<std::string, std::optional<std::string>>;

// Big enough that a write cut in its middle cannot pass for either version.
std::string yaml_lines(char tag, std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += std::string("key-") + tag + std::to_string(i) + ": value\n";
  return out;
}

void put_files(const fs::path& folder, const Files& files) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    fs::remove(folder / name);
    if (bytes) std::ofstream(folder / name, std::ios::binary) << *bytes;
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class WholeSettingsRollback : public ::testing::Test {
 protected:
  ts::Ran probe(std::size_t kill_at) {
    const fs::path program = fs::path(TOLVANE_BINARY_DIR) / "tests" / "snapshot-restore-probe";
    const std::vector<std::string> args{changed_dir_.string(), std::to_string(kill_at)};
    if (!user_base_.empty()) return ts::run_to_end(ts::as_test_user(user_base_, program, args));
    std::vector<std::string> line{"/usr/bin/env", "XDG_DATA_HOME=" + data_.string(), program.string()};
    line.insert(line.end(), args.begin(), args.end());
    return ts::run_to_end(line);
  }
  fs::path app() const { return data_ / utils::dirs::kAppHomeName; }

  void every_step() {
    const Files captured = {{"config.yaml", yaml_lines('a', 40000)}, {"zelto.yaml", yaml_lines('b', 20000)},
                            {"clash-zelto.yaml", std::nullopt}};
    const Files changed = {{"config.yaml", yaml_lines('c', 30000)}, {"zelto.yaml", yaml_lines('d', 25000)},
                           {"clash-zelto.yaml", yaml_lines('e', 10000)}};
    put_files(changed_dir_, changed);
    fs::permissions(root_.path, fs::perms(0755));
    auto fresh_home = [&] {
      fs::remove_all(app());
      put_files(app(), captured);
      if (!user_base_.empty()) ts::give_to_test_user(root_.path);
    };

    fresh_home();
    const ts::Ran whole = probe(SIZE_MAX);
    ASSERT_EQ(whole.code, 0) << whole.out;
    ASSERT_TRUE(whole.out.starts_with("steps ")) << whole.out;
    const std::size_t steps = std::stoul(whole.out.substr(6));
    for (const char* name : kFiles) EXPECT_EQ(read_file(app() / name), captured.at(name)) << name;

    int old_kept = 0, captured_back = 0;
    for (std::size_t kill_at = 0; kill_at < steps; ++kill_at) {
      SCOPED_TRACE("killed before step " + std::to_string(kill_at) + " of " + std::to_string(steps));
      fresh_home();
      const ts::Ran killed = probe(kill_at);
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out;
      for (const char* name : kFiles) {
        const auto now = read_file(app() / name);
        if (now == changed.at(name)) ++old_kept;
        else if (now == captured.at(name)) ++captured_back;
        else ADD_FAILURE() << name << " is neither the changed file nor the captured one: "
                           << (now ? std::to_string(now->size()) + " bytes" : "absent");
      }
      // Only a temporary file of the killed writer may be left, which the next write of its file removes.
      for (const auto& e : fs::directory_iterator(app())) {
        const std::string name = e.path().filename().string();
        if (name == kFiles[0] || name == kFiles[1] || name == kFiles[2]) continue;
        auto owner = files::temporary_name_owner(name);
        ASSERT_TRUE(owner) << "left in the home: " << name;
        // A killed writer's lock went with it, so the lock can be taken.
        EXPECT_TRUE(ts::HeldFile(e.path()).held()) << name;
      }
    }
    EXPECT_GT(old_kept, 0);
    EXPECT_GT(captured_back, 0);
  }

  ts::TempDir root_{"tvn-rollback-kill"};
  fs::path changed_dir_ = root_.path / "changed";
  fs::path data_ = root_.path / "data";
  fs::path user_base_;
};

TEST_F(WholeSettingsRollback, EveryStepOfTheRollbackLeavesEachFileWhole) { every_step(); }

TEST_F(WholeSettingsRollback, EveryStepOfTheRollbackAsTheTestUser) {
  ASSERT_TRUE(ts::test_user()) << "no test user: scripts/install-deps.sh makes it";
  user_base_ = root_.path / "user";
  data_ = user_base_ / "home" / ".local" / "share";
  every_step();
}

}  // namespace
}  // namespace tolvane::config::rollback_kill
