// Backup archives are whole or absent: a full disk (here a file-size limit, which refuses writes
// as a full disk does, root included) leaves no cut archive in the temporary folder or the backup
// folder, where the list would show it and a restore refuse it; and an archive that holds no
// configuration file is refused by the restore instead of answered with success.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include <fmt/format.h>

#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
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

namespace tolvane::feat::backup {
namespace {

// One zip archive from name/bytes pairs, stored; `link` names an entry recorded as a symbolic link,
// `deflate` compresses the rest.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, const std::string*>>& entries,
               const std::string& link = "", bool deflate = false) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE, &err);
  ASSERT_NE(za, nullptr) << err;
  for (const auto& [name, bytes] : entries) {
    const zip_int64_t i =
        name.ends_with("/") ? zip_dir_add(za, name.c_str(), 0)
                            : zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes->data(), bytes->size(), 0), 0);
    ASSERT_GE(i, 0) << name << ": " << zip_strerror(za);
    if (!name.ends_with("/")) zip_set_file_compression(za, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    if (name == link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0120777u << 16));
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

class WholeBackupImport : public SurvivesBackupArchive {
 protected:
  // The home's files outside the backup folder, with their bytes.
  std::map<std::string, std::string> home_files() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_)) {
      const std::string name = fs::relative(e.path(), home_).string();
      if (!name.starts_with("clash-zelto-tam-backup")) out[name] = e.is_regular_file() ? slurp(e.path()) : "(folder)";
    }
    return out;
  }
};

// Every archive a restore refuses is refused by the import too, with the restore's own words, and
// nothing of it is left in the backup folder; the restore of the same file writes nothing either.
TEST_F(WholeBackupImport, AnArchiveTheRestoreRefusesIsNotImported) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  auto made = run(core::backup::create_backup());
  ASSERT_TRUE(made) << made.error().full();
  const fs::path real = made->path;
  const std::string yaml = "mixed-port: 7000\n", empty, zeros(std::size_t{65} << 20, '\0'),
                    sixty(std::size_t{60} << 20, '\0'), broken = "theme_mode: [dark\n";

  // A real backup and empty item files, 100,001 entries: more than a backup may have.
  fs::copy_file(real, out / "entries.zip");
  {
    int err = 0;
    zip_t* za = zip_open(real.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    const zip_int64_t real_entries = zip_get_num_entries(za, 0);
    zip_discard(za);
    std::vector<std::string> names;
    for (zip_int64_t i = real_entries; i < 100001; ++i) names.push_back(fmt::format("profiles/e{}.yaml", i));
    std::vector<std::pair<std::string, const std::string*>> entries;
    for (const auto& n : names) entries.emplace_back(n, &empty);
    write_zip(out / "entries.zip", entries);
  }
  put(out / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  write_zip(out / "items.zip", {{"profiles/", nullptr}, {"profiles/rA.yaml", &yaml}});
  write_zip(out / "entry-bomb.zip", {{"config.yaml", &zeros}}, "", true);
  write_zip(out / "total-bomb.zip", {{"config.yaml", &yaml}, {"profiles/b1.yaml", &sixty}, {"profiles/b2.yaml", &sixty},
                                     {"profiles/b3.yaml", &sixty}, {"profiles/b4.yaml", &sixty}, {"profiles/b5.yaml", &sixty}},
            "", true);
  write_zip(out / "dotdot.zip", {{"config.yaml", &yaml}, {"../evil.yaml", &yaml}});
  write_zip(out / "link.zip", {{"config.yaml", &yaml}}, "config.yaml");
  write_zip(out / "settings.zip", {{"config.yaml", &yaml}, {"zelto.yaml", &broken}});
  put(out / "plain.zip", "zip bytes");

  struct Case {
    std::string file;
    std::string refusal;  // what the restore answers, as the start of its text
  } cases[] = {
      {"entries.zip", "the backup archive holds 100001 entries, more than a backup can have (65535)"},
      {"empty.zip", std::string(core::backup::kNoConfigurationFile)},
      {"items.zip", std::string(core::backup::kNoConfigurationFile)},
      {"entry-bomb.zip", "the backup archive's config.yaml is too large"},
      {"total-bomb.zip", "the backup archive unpacks to more than a backup can hold (268435456 bytes)"},
      {"dotdot.zip", "the backup archive holds an unexpected entry \"../evil.yaml\""},
      {"link.zip", "the backup archive's config.yaml is not a regular file"},
      {"settings.zip", "the backup's zelto.yaml cannot be read: "},
      {"plain.zip", "failed to read the backup archive: Not a zip archive"},
  };
  const auto home_before = home_files();
  CountingRestoreServices services;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto imported = run(import_local_backup((out / c.file).string()));
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().full().starts_with(c.refusal)) << imported.error().full();
    EXPECT_EQ(files_below(backup_dir()), std::vector<fs::path>{}) << "nothing listed, nothing half-written";

    fs::copy_file(out / c.file, backup_dir() / c.file);
    auto restored = run(restore_local_backup(c.file, services));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().full(), imported.error().full()) << "the import refuses in the restore's words";
    fs::remove(backup_dir() / c.file);
    EXPECT_EQ(home_files(), home_before) << "the restore wrote nothing";
  }
  EXPECT_EQ(services.calls, 0);

  // The real backup itself is imported whole, and restored.
  fs::copy_file(real, out / "real.zip");
  EXPECT_EQ(run(import_local_backup((out / "real.zip").string())).value_or("refused"), "real.zip");
  EXPECT_EQ(slurp(backup_dir() / "real.zip"), slurp(real));
  EXPECT_TRUE(run(restore_local_backup("real.zip", services)));
}

// An import onto a full disk (a small memory file system mounted on the backup folder, in a mount
// namespace of the probe's own) fails with the system's reason and leaves nothing in the folder, so
// the same import succeeds once there is room; as root and as the unprivileged test user.
class WholeBackupImportFullDisk : public SurvivesBackupArchive {
 protected:
  void full_disk(const fs::path& user_base) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
    namespace ts = test_support;
    const fs::path data = user_base.empty() ? root_ / "data" : user_base / "home" / ".local" / "share";
    const fs::path folder = data / utils::dirs::kAppHomeName / "clash-zelto-tam-backup";
    fs::create_directories(folder);
    if (!user_base.empty()) ts::give_to_test_user(user_base);
    auto made = run(core::backup::create_backup());
    ASSERT_TRUE(made) << made.error().full();
    const fs::path source = root_ / "source" / "Backup.zip";
    fs::create_directories(source.parent_path());
    fs::copy_file(made->path, source);
    fs::permissions(source, fs::perms(0644));
    for (const fs::path& p : {root_, source.parent_path()}) fs::permissions(p, fs::perms(0755));
    const std::uintmax_t size = fs::file_size(source);
    ASSERT_GT(size, 60u << 10) << "the archive must not fit beside the filling";

    // 256 KiB, of which the filling takes all but 16 KiB.
    const std::string script = R"(mount -t tmpfs -o size=256k tmpfs "$1"; chown --reference="$1/.." "$1"; chmod 0700 "$1"
head -c 240k /dev/zero > "$1/fill"; chown --reference="$1/.." "$1/fill")";
    const fs::path program = fs::path(TOLVANE_BINARY_DIR) / "tests" / "backup-import-probe";
    const std::vector<std::string> args{source.string(), (folder / "fill").string()};
    std::vector<std::string> line{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-ec",
                                  script + "\nshift\nexec \"$@\"", "bash", folder.string()};
    if (user_base.empty()) {
      line.insert(line.end(), {"/usr/bin/env", "XDG_DATA_HOME=" + data.string(), program.string()});
      line.insert(line.end(), args.begin(), args.end());
    } else {
      auto as_user = ts::as_test_user(user_base, program, args);
      line.insert(line.end(), as_user.begin(), as_user.end());
    }
    const ts::Ran ran = ts::run_to_end(line);
    ASSERT_EQ(ran.code, 0) << ran.out;
    EXPECT_EQ(ran.out, fmt::format("import Failed to import backup file: No space left on device (os error 28)\n"
                                   "folder fill 245760\n"
                                   "import Backup.zip\n"
                                   "folder Backup.zip {}\n",
                                   size));
  }
};

TEST_F(WholeBackupImportFullDisk, FailsWithTheSystemsReasonAndLeavesNothing) { full_disk({}); }

TEST_F(WholeBackupImportFullDisk, FailsWithTheSystemsReasonAndLeavesNothingAsTheTestUser) {
  ASSERT_TRUE(test_support::test_user()) << "no test user: scripts/install-deps.sh makes it";
  full_disk(root_ / "user");
}

}  // namespace
}  // namespace tolvane::feat::backup
