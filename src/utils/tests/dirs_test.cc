/*
 * Checks the paths the application derives from its environment: the home and the files under it,
 * the log and backup folders, the sidecar's pipe name, the icon lookup and the resource folder.
 * The fixture points XDG_DATA_HOME at a temporary folder, so the expected home paths are built
 * from home_ and compared with the answers. Some of the functions only join names while others
 * create their folder, and the tests tell the two apart by looking at the disk.
 */
#include "src/utils/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "libs/test-support/temp-dir.h"

namespace tolvane::utils::dirs {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder through XDG_DATA_HOME (tests run as separate processes).
class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Declared first: root_ is initialised from it and home_ from root_, in declaration order.
  test_support::TempDir tmp_{"tvn-dirs"};
  const fs::path root_ = tmp_.path;
  const fs::path home_ = root_ / kAppHomeName;
};

TEST_F(DirsTest, HomeIsTheDataFolderJoinedWithTheIdentifier) {
  EXPECT_EQ(*app_home_dir(), home_);
  EXPECT_EQ(*zelto_path(), home_ / "zelto.yaml");
  EXPECT_EQ(*profiles_path(), home_ / "profiles.yaml");
  EXPECT_EQ(*app_profiles_dir(), home_ / "profiles");
  EXPECT_EQ(*app_latest_log_path(), home_ / "logs" / "latest.log");
  EXPECT_FALSE(fs::exists(home_));  // nothing here creates the home

  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  ::setenv("HOME", root_.c_str(), 1);
  // A relative XDG_DATA_HOME is passed over and the path comes from HOME instead; with both unset
  // the lookup fails.
  EXPECT_EQ(*app_home_dir(), root_ / ".local" / "share" / kAppHomeName);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(app_home_dir().error().message(), "Failed to get the app home directory");
  EXPECT_EQ(zelto_path().error().message(), "Failed to get the app home directory");
}

TEST_F(DirsTest, LogFoldersAreCreatedAndAFailedCreationIsIgnored) {
  EXPECT_EQ(*core_latest_log_path(RunningMode::Service), home_ / "logs" / "service" / "service_latest.log");
  EXPECT_TRUE(fs::is_directory(home_ / "logs" / "service"));
  // With no core running the answer is the sidecar's log.
  EXPECT_EQ(*core_latest_log_path(RunningMode::NotRunning), home_ / "logs" / "sidecar" / "sidecar_latest.log");
  EXPECT_EQ(*core_latest_log_path(RunningMode::Sidecar), home_ / "logs" / "sidecar" / "sidecar_latest.log");

  fs::remove_all(home_ / "logs");
  fs::create_directories(home_ / "logs");
  touch(home_ / "logs" / "service");  // a file blocks the folder
  auto dir = service_log_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home_ / "logs" / "service");

  touch(home_ / "clash-zelto-tam-backup");
  // Unlike the log folder above, a blocked backup folder is reported as a failure.
  EXPECT_FALSE(local_backup_dir());
  fs::remove(home_ / "clash-zelto-tam-backup");
  EXPECT_EQ(*local_backup_dir(), home_ / "clash-zelto-tam-backup");
  EXPECT_TRUE(fs::is_directory(home_ / "clash-zelto-tam-backup"));
}

TEST_F(DirsTest, SidecarPipeIsStablePerUser) {
  auto a = sidecar_controller_pipe();
  auto b = sidecar_controller_pipe();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  // The prefix takes 38 characters and the lower-case hex digits after it 64.
  EXPECT_EQ(a->size(), 102u);
  EXPECT_TRUE(a->starts_with("\\\\.\\pipe\\zelto-mihomo-sidecar-release-"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 38), std::string::npos);
}

TEST_F(DirsTest, FindsIconsByPrefixAndExtension) {
  EXPECT_FALSE(find_icon_file("tun"));  // no icons folder: a listing error
  fs::create_directories(home_ / "icons");
  EXPECT_EQ(*find_icon_file("tun"), std::nullopt);
  // None of these matches: the prefix is case-sensitive (Tun.png), and the others lack the prefix
  // or an accepted extension.
  for (const char* name : {"Tun.png", "tun.jpeg", "tun", ".png", "tun.pn"}) touch(home_ / "icons" / name);
  EXPECT_EQ(*find_icon_file("tun"), std::nullopt);
  // The name may go on after the prefix, and an upper-case extension is accepted.
  touch(home_ / "icons" / "tun-dark.ICO");
  EXPECT_EQ(*find_icon_file("tun"), (home_ / "icons" / "tun-dark.ICO").string());
  fs::remove(home_ / "icons" / "tun-dark.ICO");
  touch(home_ / "icons" / "tun.PNG");
  EXPECT_EQ(*find_icon_file("tun"), (home_ / "icons" / "tun.PNG").string());
  EXPECT_EQ(*find_icon_file("common"), std::nullopt);
}

TEST_F(DirsTest, ExtensionsAndPathTexts) {
  EXPECT_EQ(file_extension("zelto.yaml"), "yaml");
  EXPECT_EQ(file_extension("a.b.c"), "c");
  EXPECT_EQ(file_extension("noext"), std::nullopt);
  // A leading dot starts a name and not an extension, whereas a trailing dot gives an empty one.
  EXPECT_EQ(file_extension(".hidden"), std::nullopt);
  EXPECT_EQ(file_extension(".."), std::nullopt);
  EXPECT_EQ(file_extension("trailing."), "");
  EXPECT_EQ(*path_to_string("/a/\xc3\xa9"), "/a/\xc3\xa9");
  // The byte 0xFF is never valid UTF-8, so the conversion fails and the message shows it escaped,
  // as it does the quote.
  EXPECT_EQ(path_to_string("/a/\"\xff").error().message(), "failed to get path from \"/a/\\\"\\xff\"");
}

TEST_F(DirsTest, ResourcesComeFromTheGivenResolver) {
  auto own = app_resources_dir();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->filename(), "resources");
  EXPECT_EQ(*app_resources_dir(nullptr), *own);
  EXPECT_EQ(*app_resources_dir([] { return Result<fs::path>(fs::path("/opt/app")); }), fs::path("/opt/app/resources"));
  EXPECT_EQ(app_resources_dir([] { return Result<fs::path>(std::unexpected(Error("no resolver"))); }).error().message(),
            "Failed to get the resource directory");
  EXPECT_EQ(*app_resources_dir(), *own) << "another caller's resolver is not kept";
}

}  // namespace
}  // namespace tolvane::utils::dirs
