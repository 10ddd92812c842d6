// A profile item's file is written whole or not at all: a write killed midway (SIGKILL in a program
// of its own) leaves the old file byte for byte, or none, and a full disk (a small memory file
// system mounted on the folder in a namespace of the probe's own) leaves the old file and answers
// the system's reason; as root and as the unprivileged test user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "libs/files/read-file.h"
#include "libs/files/temporary-name.h"
#include "libs/test-support/held-file.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"

namespace tolvane::config::item_whole {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

// Big enough that a write cut in its middle cannot pass for either version.
std::string yaml_lines(char tag, std::size_t lines) {
  std::string out = "proxies:\n";
  for (std::size_t i = 0; i < lines; ++i) out += fmt::format("  - {{name: node-{}{}, type: direct}}\n", tag, i);
  return out;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = files::read_whole_file(path, files::kConfigFileRule);
  return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}

// What a failed comparison shows: a size, not 1 MB of text.
std::string size_text(const fs::path& path) {
  const auto bytes = read_file(path);
  return bytes ? std::to_string(bytes->size()) + " bytes" : "absent";
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class WholeProfileItemWrite : public ::testing::Test {
 protected:
  fs::path program() const { return fs::path(TOLVANE_BINARY_DIR) / "tests" / "profile-item-write-probe"; }
  fs::path base() const { return user_base_.empty() ? root_.path / "own" : user_base_; }
  fs::path folder() const { return base() / "profiles"; }

  // The probe's command line, as the test user when there is one, prefixed with `before`.
  ts::Ran probe(const std::vector<std::string>& args, std::vector<std::string> before = {}) {
    std::vector<std::string> line = std::move(before);
    if (user_base_.empty()) {
      line.push_back(program().string());
      line.insert(line.end(), args.begin(), args.end());
    } else {
      auto as_user = ts::as_test_user(user_base_, program(), args);
      line.insert(line.end(), as_user.begin(), as_user.end());
    }
    return ts::run_to_end(line);
  }
  void give_away() {
    fs::permissions(root_.path, fs::perms(0755));
    if (!user_base_.empty()) ts::give_to_test_user(user_base_);
  }
  // Only a temporary file of the killed writer may be left beside `keep`.
  void only_ended_temporaries(const std::string& keep) {
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string name = e.path().filename().string();
      if (name == keep) continue;
      auto owner = files::temporary_name_owner(name);
      ASSERT_TRUE(owner) << "left in the folder: " << name;
      // A killed writer's lock went with it, so the lock can be taken.
      EXPECT_TRUE(ts::HeldFile(e.path()).held()) << name;
    }
  }

  void killed_midway() {
    const std::string old_text = yaml_lines('a', 20000), new_text = yaml_lines('b', 30000);
    const fs::path target = folder() / "rOld.yaml", fresh = folder() / "rNew.yaml";
    const fs::path source = base() / "source.yaml";
    put(target, old_text);
    fs::permissions(target, fs::perms(0640));  // the user's own bits, which a write keeps
    put(source, new_text);
    give_away();

    // Over an existing file, and where there was none.
    const ts::Ran over = probe({target.string(), source.string(), "kill"});
    ASSERT_EQ(over.code, 128 + SIGKILL) << over.out;
    EXPECT_TRUE(read_file(target) == old_text) << "the old file is not kept byte for byte: " << size_text(target);
    const ts::Ran into = probe({fresh.string(), source.string(), "kill"});
    ASSERT_EQ(into.code, 128 + SIGKILL) << into.out;
    EXPECT_FALSE(fs::exists(fresh));
    only_ended_temporaries(target.filename().string());

    // The next write of each file is whole and takes the killed writer's temporary file away.
    for (const fs::path& path : {target, fresh}) {
      const ts::Ran whole = probe({path.string(), source.string()});
      ASSERT_EQ(whole.code, 0) << whole.out;
      EXPECT_EQ(whole.out, "write ok\n");
      EXPECT_TRUE(read_file(path) == new_text) << path << ": " << size_text(path);
    }
    EXPECT_EQ(mode_of(target), 0640u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"rNew.yaml", "rOld.yaml"}));
  }

  // 256 KiB, of which the filling takes all but 8 KiB: the old 8 KiB file is there, the new 64 KiB
  // one cannot be written until the filling goes.
  void full_disk() {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
    const std::string old_text = std::string(8000, '#') + "\n", new_text = yaml_lines('n', 2000);
    ASSERT_GT(new_text.size(), 64u << 10);
    const fs::path target = folder() / "rItem.yaml", source = base() / "source.yaml", old = base() / "old.yaml";
    put(source, new_text);
    put(old, old_text);
    fs::create_directories(folder());
    give_away();
    const std::string script =
        R"(mount -t tmpfs -o size=256k tmpfs "$1"; chown --reference="$1/.." "$1"; chmod 0700 "$1"
cp -p "$2" "$1/rItem.yaml"; head -c 240k /dev/zero > "$1/fill"; chown --reference="$1/.." "$1/fill")";
    const ts::Ran ran = probe({target.string(), source.string(), (folder() / "fill").string()},
                              {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-ec",
                               script + "\nshift 2\nexec \"$@\"", "bash", folder().string(), old.string()});
    ASSERT_EQ(ran.code, 0) << ran.out;
    EXPECT_EQ(ran.out,
              "write failed to write to file \"rItem.yaml\": No space left on device\n"
              "target old\n"
              "folder fill rItem.yaml\n"
              "write ok\n"
              "target new\n"
              "folder rItem.yaml\n");
  }

  ts::TempDir root_{"tvn-item-whole"};
  fs::path user_base_;
};

TEST_F(WholeProfileItemWrite, AKillMidwayLeavesTheOldFileOrNone) { killed_midway(); }

TEST_F(WholeProfileItemWrite, AKillMidwayLeavesTheOldFileOrNoneAsTheTestUser) {
  ASSERT_TRUE(ts::test_user()) << "no test user: scripts/install-deps.sh makes it";
  user_base_ = root_.path / "user";
  killed_midway();
}

TEST_F(WholeProfileItemWrite, AFullDiskLeavesTheOldFileAndAnswersTheSystemsReason) { full_disk(); }

TEST_F(WholeProfileItemWrite, AFullDiskLeavesTheOldFileAndAnswersTheSystemsReasonAsTheTestUser) {
  ASSERT_TRUE(ts::test_user()) << "no test user: scripts/install-deps.sh makes it";
  user_base_ = root_.path / "user";
  full_disk();
}

}  // namespace
}  // namespace tolvane::config::item_whole
