// Backup archives are whole or absent: a full disk (here a file-size limit, which refuses writes
// as a full disk does, root included) leaves no cut archive in the temporary folder or the backup
// folder, where the list would show it and a restore refuse it; and an archive that holds no
// configuration file is refused by the restore instead of answered with success.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "libs/test-support/temp-dir.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/backup/backup-archive.h"
#include "src/feat/backup/backup-files.h"
#include "src/feat/backup/restore.h"

namespace tolvane::feat::backup {
namespace {

namespace fs = std::filesystem;

// Counts what a restore asks of the running program; none of it should be reached here.
class CountingRestoreServices : public RestoreServices {
 public:
  int calls = 0;
  runtime::Task<std::shared_ptr<void>> hold_core_operations() override {
    ++calls;
    co_return std::make_shared<int>(0);
  }
  runtime::Task<Status> apply_system_proxy() override { co_return (++calls, Status{}); }
  runtime::Task<Status> refresh_proxy_guard() override { co_return (++calls, Status{}); }
  runtime::Task<Status> patch_zelto(config::IZelto) override { co_return (++calls, Status{}); }
  runtime::Task<Status> sync_profile_dns() override { co_return (++calls, Status{}); }
};

class SurvivesBackupArchive : public config::testing::StoreTest {
 protected:
  SurvivesBackupArchive() {
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    put(home_ / "config.yaml", "mixed-port: 7000\n");
    put(home_ / "zelto.yaml", "theme_mode: dark\n");
    put(home_ / "profiles.yaml", "items: []\n");
    put(home_ / "profiles" / "rBig.yaml", "proxies: [" + std::string(64 << 10, 'x') + "]\n");
  }
  ~SurvivesBackupArchive() override { ::unsetenv("TMPDIR"); }

  fs::path backup_dir() { return home_ / "clash-zelto-tam-backup"; }
  // Every file below `dir`, none when it is missing.
  static std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) out.push_back(it->path());
    return out;
  }
  static constexpr rlim_t kRoom = 4096;  // less than any of the archives here
};

TEST_F(SurvivesBackupArchive, ANewArchiveOnAFullDiskIsWholeOrAbsent) {
  const auto same_name = [](const std::string& name) { return name; };
  {
    config::testing::FileSizeLimit full(kRoom);
    auto made = run(core::backup::create_backup());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().full().find("File too large"), std::string::npos) << made.error().full();
    auto local = run(create_local_backup_with_namer(same_name));
    ASSERT_FALSE(local);
  }
  EXPECT_EQ(files_below(*core::backup::private_archive_dir()), std::vector<fs::path>{});
  EXPECT_EQ(files_below(backup_dir()), std::vector<fs::path>{});

  // With room again the same backup is made whole, and it reads back.
  auto name = run(create_local_backup_with_namer(same_name));
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_TRUE(core::backup::read_backup_archive(backup_dir() / *name));
  EXPECT_EQ(files_below(*core::backup::private_archive_dir()), std::vector<fs::path>{});
}

// The temporary folder on another file system, so the archive is copied into the backup folder:
// the copy that cannot finish leaves neither a cut file nor a damaged older one of the same name.
TEST_F(SurvivesBackupArchive, ACopyAcrossFileSystemsOnAFullDiskLeavesNoCutArchive) {
  test_support::TempDir shm{"/dev/shm/tvn-full"};
  const fs::path source = shm.path / "a.zip";
  const std::string bytes(64 << 10, 'z');
  put(source, bytes);
  const fs::path destination = backup_dir() / "a.zip";
  for (const bool older : {false, true}) {
    if (older) put(destination, "an older archive of that name");
    config::testing::FileSizeLimit full(kRoom);
    auto moved = run(move_backup_file(source, destination));
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().full().starts_with("Failed to copy backup file: ")) << moved.error().full();
    EXPECT_NE(moved.error().full().find("File too large (os error 27)"), std::string::npos) << moved.error().full();
    EXPECT_EQ(slurp(source), bytes) << "the source stays";
    EXPECT_EQ(files_below(backup_dir()), older ? std::vector<fs::path>{destination} : std::vector<fs::path>{});
    if (older) {
      EXPECT_EQ(slurp(destination), "an older archive of that name");
    }
  }
  ASSERT_TRUE(run(move_backup_file(source, destination)));
  EXPECT_EQ(slurp(destination), bytes);
  EXPECT_FALSE(fs::exists(source));
}

// Archives with no configuration file: an empty one, one with the profiles folder alone, one
// with an item file alone. Each is refused before anything of the home changes.
TEST_F(SurvivesBackupArchive, ARestoreOfNoConfigurationFileIsRefused) {
  fs::create_directories(backup_dir());
  // The end record alone: a zip archive of no entries.
  put(backup_dir() / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const std::map<std::string, std::vector<std::string>> made = {{"folder.zip", {"profiles/"}},
                                                                {"item.zip", {"profiles/", "profiles/rBig.yaml"}}};
  for (const auto& [name, entries] : made) {
    int err = 0;
    zip_t* za = zip_open((backup_dir() / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const std::string& entry : entries) {
      if (entry.ends_with("/")) ASSERT_GE(zip_dir_add(za, entry.c_str(), 0), 0);
      else ASSERT_GE(zip_file_add(za, entry.c_str(), zip_source_buffer(za, "proxies: []\n", 12, 0), 0), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
  }
  const std::string settings_before = slurp(home_ / "zelto.yaml"), item_before = slurp(home_ / "profiles" / "rBig.yaml");
  CountingRestoreServices services;
  for (const char* name : {"empty.zip", "folder.zip", "item.zip"}) {
    auto restored = run(restore_local_backup(name, services));
    ASSERT_FALSE(restored) << name;
    EXPECT_EQ(restored.error().full(), core::backup::kNoConfigurationFile) << name;
  }
  EXPECT_EQ(services.calls, 0);
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), settings_before);
  EXPECT_EQ(slurp(home_ / "profiles" / "rBig.yaml"), item_before);
}

// An archive with a base configuration alone: it is restored over the settings in force, which
// keep their values and gain the kept WebDAV account (the settings go in with the install).
TEST_F(SurvivesBackupArchive, AnArchiveWithoutSettingsKeepsTheSettingsInForce) {
  fs::create_directories(backup_dir());
  int err = 0;
  zip_t* za = zip_open((backup_dir() / "base.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_GE(zip_file_add(za, "config.yaml", zip_source_buffer(za, "mixed-port: 7111\n", 17, 0), 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  config::IZelto in_force;
  in_force.theme_mode = "dark";
  in_force.webdav_url = "https://dav.example/in-force";
  in_force.webdav_username = "me";
  in_force.webdav_password = "secret";
  auto layer = store()->settings();
  layer->edit_draft([&](config::IZelto& v) { v = in_force; });
  layer->apply();
  CountingRestoreServices services;
  ASSERT_TRUE(run(restore_local_backup("base.zip", services)));
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7111\n");
  renew_store();
  auto settings = store()->settings()->committed();
  EXPECT_EQ(settings->theme_mode, "dark");
  EXPECT_EQ(settings->webdav_url, "https://dav.example/in-force");
  EXPECT_EQ(settings->webdav_password, "secret");
  EXPECT_EQ(slurp(home_ / "zelto.yaml").find("secret"), std::string::npos) << "stored enciphered";
}

}  // namespace
}  // namespace tolvane::feat::backup
