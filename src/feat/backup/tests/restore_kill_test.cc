// A restore killed at each step of its install in turn, for real (SIGKILL in a program of its own),
// then a start: the home is the one before the restore or the archive's, every file whole, the
// WebDAV account kept and no staging folder left; as root and as the unprivileged test user.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "libs/test-support/test-user.h"
#include "src/config/tests/home-fixture.h"
#include "src/core/backup/backup-archive.h"

namespace tolvane::feat::backup {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

const char* const kWebDav[] = {"https://dav.example/kept", "kept-user", "kept-password"};

// The home's files with their bytes; the settings' WebDAV lines left out, since each save
// enciphers them with a fresh nonce (the start's reading of them is checked instead).
std::map<std::string, std::string> home_files(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    const std::string name = fs::relative(e.path(), home).string();
    if (name == "zelto.yaml") {
      std::istringstream lines(text);
      text.clear();
      for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("webdav_")) text += line + "\n";
    }
    out[name] = text;
  }
  return out;
}

class SurvivesRestoreKill : public config::testing::HomeTest {
 protected:
  SurvivesRestoreKill() {
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
  }
  ~SurvivesRestoreKill() override { ::unsetenv("TMPDIR"); }

  // An archive made by the program from a home holding `files`.
  fs::path make_archive(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::remove_all(home_);
    for (const auto& [path, bytes] : files) put(home_ / path, bytes);
    auto made = run(core::backup::create_backup());
    EXPECT_TRUE(made) << made.error().full();
    const fs::path archive = root_ / name;
    fs::rename(made->path, archive);
    fs::permissions(archive, fs::perms(0644));
    fs::remove_all(home_);
    return archive;
  }

  // Runs the probe with `args` in the mode's way: as the test user in `user_base`, else as root
  // with the application home below `data`.
  ts::Ran probe(const std::vector<std::string>& args) {
    const fs::path program = fs::path(TOLVANE_BINARY_DIR) / "tests" / "restore-install-probe";
    if (!user_base_.empty()) return ts::run_to_end(ts::as_test_user(user_base_, program, args));
    std::vector<std::string> line{"/usr/bin/env", "XDG_DATA_HOME=" + data_.string(), program.string()};
    line.insert(line.end(), args.begin(), args.end());
    return ts::run_to_end(line);
  }
  ts::Ran install(const fs::path& archive, std::size_t kill_at) {
    return probe({"install", archive.string(), std::to_string(kill_at), kWebDav[0], kWebDav[1], kWebDav[2]});
  }
  fs::path app() const { return data_ / utils::dirs::kAppHomeName; }
  void put_back_template(const fs::path& from) {
    fs::remove_all(app());
    fs::copy(from, app(), fs::copy_options::recursive);
    if (!user_base_.empty()) ts::give_to_test_user(app());
  }

  // The whole check: an old home made by a first restore, then the second restore killed before
  // each of its steps in turn, each time followed by a start.
  void every_step() {
    const fs::path before = make_archive("before.zip", {
        {"config.yaml", "mixed-port: 7890\n"},
        {"zelto.yaml", "clash_core: zelto-mihomo\ntheme_mode: dark\n"},
        {"profiles.yaml", "current: rShared\nitems:\n- uid: rShared\n  type: local\n  file: rShared.yaml\n"},
        {"profiles/rShared.yaml", "proxies: [old]\n"},
        {"profiles/rOld1.yaml", "proxies: [only-old]\n"},
        {"profiles/rOld2.yaml", "proxies: [only-old-2]\n"},
        {"dns_config.yaml", "dns:\n  enable: false\n"}});
    std::map<std::string, std::string> restored = {
        {"config.yaml", "mixed-port: 7000\n"},
        {"zelto.yaml", "clash_core: zelto-mihomo\ntheme_mode: light\n"},
        {"profiles.yaml", "current: rNew0\nitems:\n- uid: rNew0\n  type: local\n  file: rNew0.yaml\n"},
        {"profiles/rShared.yaml", "proxies: [new]\n"},
        {"profiles/rOld1.yaml", "proxies: [replaced]\n"}};
    for (int i = 0; i < 8; ++i) restored["profiles/rNew" + std::to_string(i) + ".yaml"] = "proxies: [n" + std::to_string(i) + "]\n";
    const fs::path after = make_archive("after.zip", restored);

    // Files of the home that no archive holds stay whatever happens.
    fs::create_directories(app());
    put(app() / "logs" / "latest.log", "a log line\n");
    put(app() / "clash-zelto-tam-backup" / "kept.zip", "an archive of the user's");
    put(app() / "profiles" / "rOutside.yaml", "proxies: [outside]\n");
    if (!user_base_.empty()) ts::give_to_test_user(data_);
    const ts::Ran first = install(before, SIZE_MAX);
    ASSERT_EQ(first.code, 0) << first.out;
    const auto old_files = home_files(app());
    const fs::path template_home = root_ / "template";
    fs::remove_all(template_home);
    fs::copy(app(), template_home, fs::copy_options::recursive);

    const ts::Ran whole = install(after, SIZE_MAX);
    ASSERT_EQ(whole.code, 0) << whole.out;
    ASSERT_TRUE(whole.out.starts_with("steps ")) << whole.out;
    const std::size_t steps = std::stoul(whole.out.substr(6));
    const auto new_files = home_files(app());
    ASSERT_NE(old_files, new_files);
    EXPECT_EQ(new_files.at("profiles/rOld2.yaml"), "proxies: [only-old-2]\n") << "what the archive lacks stays";
    EXPECT_EQ(new_files.at("dns_config.yaml"), old_files.at("dns_config.yaml"));

    int rolled_back = 0, kept_new = 0;
    for (std::size_t kill_at = 0; kill_at < steps; ++kill_at) {
      SCOPED_TRACE("killed before step " + std::to_string(kill_at) + " of " + std::to_string(steps));
      put_back_template(template_home);
      const ts::Ran killed = install(after, kill_at);
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out;
      const ts::Ran started = probe({"start"});
      ASSERT_EQ(started.code, 0) << started.out;
      EXPECT_NE(started.out.find(fmt::format("webdav {} {} {}\n", kWebDav[0], kWebDav[1], kWebDav[2])),
                std::string::npos)
          << started.out;
      for (auto& e : fs::directory_iterator(app()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".backup-restore-")) << e.path();
      const auto files = home_files(app());
      if (files == old_files) {
        ++rolled_back;
        EXPECT_NE(started.out.find("theme dark\n"), std::string::npos) << started.out;
      } else {
        ++kept_new;
        EXPECT_EQ(files, new_files) << "the home is neither the one before the restore nor the archive's";
        EXPECT_NE(started.out.find("theme light\n"), std::string::npos) << started.out;
      }
      EXPECT_NE(started.out.find(".backup-restore-"), std::string::npos) << "the log names the folder: " << started.out;
    }
    EXPECT_GT(rolled_back, 0);
    EXPECT_GT(kept_new, 0);
  }

  fs::path data_ = root_ / "data";
  fs::path user_base_;
};

TEST_F(SurvivesRestoreKill, EveryStepOfTheInstallLeavesTheOldOrTheNewHome) { every_step(); }

TEST_F(SurvivesRestoreKill, EveryStepOfTheInstallAsTheTestUser) {
  ASSERT_TRUE(ts::test_user()) << "no test user: scripts/install-deps.sh makes it";
  user_base_ = root_ / "user";
  data_ = user_base_ / "home" / ".local" / "share";
  every_step();
}

}  // namespace
}  // namespace tolvane::feat::backup
