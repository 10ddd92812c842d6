// The staging folder's recovery at start, in the states a kill can leave that the install's own
// kill test does not reach: an undo that was itself cut short, a folder of a build that kept no
// journal, and a journal that cannot be read.
#include "src/utils/restore-staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "libs/test-support/temp-dir.h"

namespace tolvane::utils::staging {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

class SurvivesRestoreStaging : public ::testing::Test {
 protected:
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::map<std::string, std::string> home_files() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file() && !e.path().string().contains(kRestoreStagingPrefix))
        out[fs::relative(e.path(), home_).string()] = ts::read_file(e.path());
    return out;
  }
  // A staging folder with the new bytes waiting in "incoming/".
  fs::path staged(const std::map<std::string, std::string>& files) {
    const fs::path folder = home_ / (std::string(kRestoreStagingPrefix) + "Test01");
    for (const auto& [name, bytes] : files) put(incoming_dir(folder) / name, bytes);
    return folder;
  }
  Recovered recover_one() {
    auto recovered = recover_staging_folders(home_);
    EXPECT_EQ(recovered.size(), 1u);
    return recovered.empty() ? Recovered{} : recovered.front();
  }

  ts::TempDir dir_{"tvn-staging"};
  fs::path home_ = dir_.path / "home";
};

// The start's undo killed after its first step: the marker gone, one file back. The next start
// does the rest, and the home is the old one byte for byte.
TEST_F(SurvivesRestoreStaging, AnUndoCutShortIsFinishedByTheNextStart) {
  put(home_ / "config.yaml", "old config\n");
  put(home_ / "profiles.yaml", "old list\n");
  put(home_ / "profiles" / "rOld.yaml", "old item\n");
  const auto before = home_files();
  const fs::path folder = staged({{"config.yaml", "new config\n"},
                                  {"profiles.yaml", "new list\n"},
                                  {"profiles/rOld.yaml", "new item\n"},
                                  {"profiles/rNew.yaml", "brand new\n"}});
  ASSERT_TRUE(install_staged(home_, folder, {"config.yaml", "profiles.yaml", "profiles/rOld.yaml", "profiles/rNew.yaml"}));
  EXPECT_EQ(ts::read_file(home_ / "profiles" / "rNew.yaml"), "brand new\n");
  ASSERT_TRUE(fs::exists(folder / "installed"));
  fs::remove(folder / "installed");
  ASSERT_EQ(::rename((aside_dir(folder) / "profiles" / "rOld.yaml").c_str(), (home_ / "profiles" / "rOld.yaml").c_str()), 0);

  const Recovered r = recover_one();
  EXPECT_EQ(r.what, Recovery::RolledBack) << r.detail;
  EXPECT_EQ(home_files(), before);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(recover_staging_folders(home_).empty()) << "nothing is left for a third start";
}

// A move in that fails (its new file gone from under it), at each file in turn: the moves made are
// undone at once, the home is the old one byte for byte and the folder holds no journal any more.
TEST_F(SurvivesRestoreStaging, AMoveThatFailsPutsTheOldFilesBackAtOnce) {
  put(home_ / "config.yaml", "old config\n");
  put(home_ / "profiles" / "rOld.yaml", "old item\n");
  const auto before = home_files();
  const std::vector<std::string> names = {"config.yaml", "profiles/rNew.yaml", "profiles/rOld.yaml"};
  const std::vector<bool> had_old = {true, false, true};
  for (std::size_t failing = 0; failing < names.size(); ++failing) {
    SCOPED_TRACE(names[failing]);
    const fs::path folder = staged({{"config.yaml", "new config\n"},
                                    {"profiles/rNew.yaml", "brand new\n"},
                                    {"profiles/rOld.yaml", "new item\n"}});
    // The step before the failing file's move in: 1 for the journal, then one per move.
    std::size_t step = 1;
    for (std::size_t i = 0; i < failing; ++i) step += had_old[i] ? 2 : 1;
    if (had_old[failing]) ++step;
    const fs::path gone = incoming_dir(folder) / names[failing];
    const StepHook hook = [&](std::size_t at) {
      if (at == step) fs::remove(gone);
    };
    Status installed = install_staged(home_, folder, names, hook);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().full().find("failed to install"), std::string::npos) << installed.error().full();
    EXPECT_EQ(home_files(), before);
    EXPECT_FALSE(fs::exists(folder / "journal"));
    ASSERT_TRUE(remove_staging(folder));
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A folder of a build that kept no journal: the previous files still aside go back; then it goes.
TEST_F(SurvivesRestoreStaging, AFolderWithoutJournalPutsItsPreviousFilesBack) {
  put(home_ / "config.yaml", "restored config\n");
  const fs::path folder = home_ / (std::string(kRestoreStagingPrefix) + "Old001");
  put(aside_dir(folder) / "config.yaml", "previous config\n");
  put(aside_dir(folder) / "profiles" / "rA.yaml", "previous item\n");
  const Recovered r = recover_one();
  EXPECT_EQ(r.what, Recovery::RolledBack) << r.detail;
  EXPECT_EQ(ts::read_file(home_ / "config.yaml"), "previous config\n");
  EXPECT_EQ(ts::read_file(home_ / "profiles" / "rA.yaml"), "previous item\n");
  EXPECT_FALSE(fs::exists(folder));
}

// A journal the start cannot read (cut, damaged, a name that leads out of the home): nothing is
// guessed and nothing deleted; the folder and its old copies stay, and the answer says why.
TEST_F(SurvivesRestoreStaging, AJournalItCannotReadKeepsTheFolder) {
  const fs::path folder = home_ / (std::string(kRestoreStagingPrefix) + "Bad001");
  const std::pair<const char*, const char*> journals[] = {
      {"tolvane-restore-journal 1\n1 Y29uZmlnLnlhbWw=\n", "cut short"},
      {"tolvane-restore-journal 1\n1 not base64!\nend\n", "damaged"},
      {"tolvane-restore-journal 1\n1 Li4vZXNjYXBl\nend\n", "damaged"},  // "../escape"
      {"something else\nend\n", "is not a restore's journal"},
  };
  for (const auto& [text, why] : journals) {
    put(folder / "journal", text);
    put(aside_dir(folder) / "config.yaml", "previous config\n");
    const Recovered r = recover_one();
    EXPECT_EQ(r.what, Recovery::Kept) << text;
    EXPECT_NE(r.detail.find(why), std::string::npos) << r.detail;
    EXPECT_EQ(ts::read_file(aside_dir(folder) / "config.yaml"), "previous config\n") << text;
    EXPECT_FALSE(fs::exists(home_ / "escape"));
  }
}

}  // namespace
}  // namespace tolvane::utils::staging
