// The backup archive: what create_backup writes, and what reading and installing accept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "libs/runtime/manual-clock.h"
#include "src/config/tests/home-fixture.h"
#include "src/core/backup/backup-archive.h"

namespace tolvane::core::backup {
namespace {

namespace fs = std::filesystem;

// One entry as libzip reports it. `mode` is the Unix half of the external attributes and `mtime`
// is libzip's reading of a zoneless DOS time as local time, so the two need the conversions
// explained where they are used.
struct Entry {
  std::string name;
  std::string bytes;
  std::uint16_t method;
  std::uint64_t comp_size;
  std::uint32_t mode;
  std::time_t mtime;
};

// Opens with ZIP_CHECKCONS, so libzip compares the local headers with the central directory as
// well and an archive that disagrees with itself fails here. Entries come back in archive order,
// which the layout test relies on.
std::vector<Entry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << err;
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &os, &attr);
    std::string bytes(st.size, '\0');
    // A size of zero, as "profiles/" has, leaves `bytes` empty without opening the entry.
    if (st.size) {
      zip_file_t* f = zip_fopen_index(za, i, 0);
      zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
    }
    // The upper 16 bits of the attributes hold the Unix mode: 0x81A40000 shifted by 16 is 0x81A4,
    // which is octal 0100644, a regular file with 0644.
    out.push_back(Entry{st.name, bytes, st.comp_method, st.comp_size, attr >> 16, st.mtime});
  }
  // Discarding closes the handle and never writes, so looking at an archive can't change it.
  zip_discard(za);
  return out;
}

// An archive made with libzip (deflated entries) from name/bytes pairs; `link` names an entry
// recorded as a symbolic link.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
               const std::string& link = "") {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // The pair is bound by reference on purpose: zip_source_buffer keeps a pointer to the bytes, and
  // libzip reads them only in zip_close. A copy made per iteration would be gone by then.
  for (const auto& [name, bytes] : entries) {
    // A folder entry takes no source; one made for it would never be freed.
    zip_int64_t i = name.ends_with("/")
                        ? zip_dir_add(za, name.c_str(), 0)
                        : zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0);
    ASSERT_GE(i, 0) << name;
    // 0120000 is the link type and 0777 its permissions; the entry's bytes then stand for the
    // link's target.
    if (name == link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0120777u << 16));
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Every test gets a fresh home with one of each kind of file a backup has to sort out, and a
// TMPDIR below `root_`, so the private archive folder is made where a test can inspect it or plant
// something in its place.
class BackupArchiveTest : public config::testing::HomeTest {
 protected:
  BackupArchiveTest() {
    make_home();
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    put(home_ / "profiles" / "rAbc.yaml", "proxies: []\n");
    // A dot file directly under "profiles/" belongs in the archive, while the folder `sub` and
    // what it holds must be left out.
    put(home_ / "profiles" / ".hidden", "h");
    fs::create_directories(home_ / "profiles" / "sub");
    put(home_ / "profiles" / "sub" / "inner.yaml", "no");
    put(home_ / "config.yaml", "mixed-port: 7897\n");
    // The keys are out of order, a comment leads, and `webdav_url` appears both at the root and
    // under `nested`. Only the root one may be removed.
    put(home_ / "zelto.yaml",
        "# Clash Zelto Config\n\nwebdav_url: https://dav.example/\nwebdav_username: me\nwebdav_password: pw\n"
        "theme_mode: dark\nauto_backup_on_change: true\nnested:\n  webdav_url: kept\n  b: 1\n  a: 2\n");
    put(home_ / "profiles.yaml", "items: []\n");
  }
  // The variable belongs to the whole process, so it is cleared for the tests that run after this
  // one.
  ~BackupArchiveTest() override { ::unsetenv("TMPDIR"); }
};

TEST_F(BackupArchiveTest, BackupArchiveHoldsTheLayoutStoredWithUtcTimes) {
  put(home_ / "dns_config.yaml", "dns: {}\n");
  const char* tz = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer getenv returned.
  std::string old_tz = tz ? tz : "";
  ::setenv("TZ", "Etc/GMT-8", 1);  // UTC+8
  ::tzset();
  // With the clock held at one instant, both backups fall in the same second and get the same
  // name, so only separate folders can keep them apart.
  runtime::ScopedManualClock clock;
  // 2026-12-16 06:05:09 UTC, 14:05:09 at UTC+8.
  clock->set_system_now(std::chrono::system_clock::from_time_t(1797401109));
  auto first = run(create_backup());
  auto second = run(create_backup());
  // The zone is put back before the first ASSERT, since a failing ASSERT leaves the test at once
  // and would leave UTC+8 set for the rest of the process.
  if (tz) ::setenv("TZ", old_tz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(first->file_name, "windows-backup-2026-12-16_14-05-09.zip");
  EXPECT_EQ(second->file_name, first->file_name);
  EXPECT_NE(second->path, first->path);

  for (const auto& archive : {*first, *second}) {
    struct stat st{};
    ASSERT_EQ(::lstat(archive.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(archive.path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto entries = read_zip(archive.path);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Positions 1 and 2 are the two items, sorted here because a directory is listed in no fixed
    // order. An entry for `sub` would shift everything after them and fail the comparison from
    // position 3.
    std::vector<std::string> items(names.begin() + 1, names.begin() + 3);
    std::sort(items.begin(), items.end());
    EXPECT_EQ(names[0], "profiles/");
    EXPECT_EQ(items, (std::vector<std::string>{"profiles/.hidden", "profiles/rAbc.yaml"}));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
              (std::vector<std::string>{"config.yaml", "zelto.yaml", "dns_config.yaml", "profiles.yaml"}));
    for (const auto& e : entries) {
      EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
      EXPECT_EQ(e.comp_size, e.bytes.size()) << e.name;
      EXPECT_EQ(e.mode, e.name == "profiles/" ? 040755u : 0100644u) << e.name;
      // libzip reads the DOS time as local time: 06:05:08 read back at UTC+8 would be off, so
      // compare the broken-down fields.
      std::tm tm{};
      localtime_r(&e.mtime, &tm);
      // DOS times count in steps of two seconds, so 06:05:09 is stored as 06:05:08, and 6 * 10000
      // + 5 * 100 + 8 is 60508. localtime_r undoes libzip's local reading in whatever zone the
      // test runs.
      EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 60508) << e.name;
    }
    // Position 4 is "zelto.yaml", after "profiles/", two items and "config.yaml".
    EXPECT_EQ(entries[4].bytes,
              "auto_backup_on_change: true\nnested:\n  a: 2\n  b: 1\n  webdav_url: kept\ntheme_mode: dark\n");
  }
  // The credentials are dropped from the archived copy alone; the home's own file keeps them.
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("webdav_password: pw"), std::string::npos);
}

TEST_F(BackupArchiveTest, BackupArchiveFailures) {
  EXPECT_FALSE(sanitize_settings_text(""));
  EXPECT_FALSE(sanitize_settings_text("a: 1\n---\nb: 2\n"));
  EXPECT_FALSE(sanitize_settings_text("a: [1\n"));
  // A root that is no mapping has no keys to remove or sort: the sequence keeps its order, and a
  // null is written out as "null".
  EXPECT_EQ(*sanitize_settings_text("- b\n- a\n"), "- b\n- a\n");
  EXPECT_EQ(*sanitize_settings_text("~\n"), "null\n");
  // "config.yaml" is required, so its absence fails the whole backup instead of giving an archive
  // without it.
  fs::remove(home_ / "config.yaml");
  auto r = run(create_backup());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("No such file"), std::string::npos) << r.error().full();
  // A link planted where the private folder goes is refused, not followed.
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp / "elsewhere");
  // An earlier backup may have made this folder already, and the link can't be created while the
  // name is taken.
  fs::remove_all(tmp / ("tolvanevpn-backup-" + std::to_string(::geteuid())));
  fs::create_directory_symlink(tmp / "elsewhere", tmp / ("tolvanevpn-backup-" + std::to_string(::geteuid())));
  // With "config.yaml" back, the planted link is the one thing left that can stop the backup.
  put(home_ / "config.yaml", "x: 1\n");
  auto planted = run(create_backup());
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().full().find("is not private"), std::string::npos) << planted.error().full();
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST_F(BackupArchiveTest, BackupArchiveReadingRefusesAnythingButTheLayout) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"profiles/", ""}, {"profiles/a.yaml", "a"}, {"config.yaml", "c"}, {"zelto.yaml", "z: 1\n"},
      {"profiles.yaml", "items: []\n"}};
  fs::path ok = root_ / "ok.zip";
  write_zip(ok, good);
  auto files = read_backup_archive(ok);
  ASSERT_TRUE(files) << files.error().full();
  // Five entries go in and four come out, because "profiles/" itself is checked but not listed.
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].name, "profiles/a.yaml");
  EXPECT_EQ((*files)[0].bytes, "a");

  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string link;
    std::string error;
  };
  // The first six archives also lack a configuration file and would be refused for that alone, so
  // each case names the text that proves which check answered.
  const std::vector<Case> cases = {
      {{{"../evil", "x"}}, "", "unexpected entry \"../evil\""},
      {{{"profiles/../../evil", "x"}}, "", "unexpected entry"},
      {{{"/etc/evil", "x"}}, "", "unexpected entry"},
      {{{".encryption_key", "k"}}, "", "unexpected entry \".encryption_key\""},
      {{{"profiles\\a.yaml", "x"}}, "", "unexpected entry"},
      {{{"profiles/sub/", ""}}, "", "unexpected entry"},
      {{{"config.yaml", "/etc/passwd"}}, "config.yaml", "is not a regular file"},
  };
  for (const auto& c : cases) {
    fs::path p = root_ / "bad.zip";
    write_zip(p, c.entries, c.link);
    auto r = read_backup_archive(p);
    ASSERT_FALSE(r) << c.entries[0].first;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
  }

  // A damaged last entry fails its CRC check.
  std::string bytes = slurp(ok);
  auto at = bytes.find("items: []");
  ASSERT_NE(at, std::string::npos);  // stored: libzip keeps data this short uncompressed
  // The length stays the same, so the sizes still agree and only the checksum can tell.
  bytes[at] = 'X';
  put(root_ / "corrupt.zip", bytes);
  EXPECT_FALSE(read_backup_archive(root_ / "corrupt.zip"));
  put(root_ / "plain.zip", "not a zip");
  auto plain = read_backup_archive(root_ / "plain.zip");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().full().find("Not a zip archive"), std::string::npos) << plain.error().full();
}

TEST_F(BackupArchiveTest, BackupInstallPutsEverythingBackWhenAStepFails) {
  auto staging = StagingDir::create(home_);
  ASSERT_TRUE(staging);
  // The last target is a folder: the files installed before it go back to their old bytes.
  fs::remove(home_ / "profiles.yaml");
  fs::create_directories(home_ / "profiles.yaml");
  std::vector<ArchiveFile> files = {{"profiles/rAbc.yaml", "new item"}, {"config.yaml", "new: 1\n"},
                                    {"profiles/fresh.yaml", "fresh"}, {"profiles.yaml", "items: [1]\n"}};
  auto r = install_archive_files(home_, *staging, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(home_ / "profiles" / "rAbc.yaml"), "proxies: []\n");
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7897\n");
  // This file had no earlier version, so putting it back means removing it.
  EXPECT_FALSE(fs::exists(home_ / "profiles" / "fresh.yaml"));

  // With the folder out of the way the very same files install, which ties the failure above to
  // that one target.
  fs::remove(home_ / "profiles.yaml");
  auto again = StagingDir::create(home_);
  ASSERT_TRUE(install_archive_files(home_, *again, files));
  EXPECT_EQ(slurp(home_ / "config.yaml"), "new: 1\n");
  EXPECT_EQ(slurp(home_ / "profiles" / "fresh.yaml"), "fresh");
  // The path is copied first, because the move empties it in the source. The moved-to value then
  // ends with its block and takes the folder along.
  fs::path staged = again->path();
  { auto gone = std::move(*again); }
  EXPECT_FALSE(fs::exists(staged));
}

// A restore that fails after the swap hands the installation back: every moved file returns with
// its old bytes, every new one goes, and the home is as it was.
TEST_F(BackupArchiveTest, AuditAnInstallationIsPutBackWhole) {
  // Maps each regular file's path, relative to the home, to its bytes. The staging folder lies
  // inside the home and still exists at the second snapshot, so it is skipped; folders themselves
  // are not compared.
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file() && !e.path().string().contains(".backup-restore-"))
        out[fs::relative(e.path(), home_).string()] = slurp(e.path());
    return out;
  };
  const auto before = snapshot();
  auto staging = StagingDir::create(home_);
  ASSERT_TRUE(staging);
  // Three targets exist already and one is new, so both ways of undoing are covered.
  std::vector<ArchiveFile> files = {{"profiles/rAbc.yaml", "new item"}, {"config.yaml", "new: 1\n"},
                                    {"profiles/fresh.yaml", "fresh"}, {"zelto.yaml", "theme_mode: light\n"}};
  auto installed = install_archive_files(home_, *staging, files);
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(slurp(home_ / "config.yaml"), "new: 1\n");
  // This has to come while `staging` is alive, since the previous files wait in its folder.
  ASSERT_TRUE(installed->put_back());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(installed->put_back()) << "a second call has nothing left to do";
}

}  // namespace
}  // namespace tolvane::core::backup
