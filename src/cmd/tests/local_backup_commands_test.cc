// The local backup folder's commands and the WebDAV backup's creation and restore through the
// dispatcher, over a private home, the backup feature and Apache's WebDAV module as a process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/logging/capture.h"
#include "libs/test-support/held-file.h"
#include "libs/test-support/process-gone.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/config/config.h"
#include "src/core/backup/backup-archive.h"
#include "src/utils/sysproxy-error.h"
#include "src/utils/webdav/tests/dav-server.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using testing_support::ApacheDav;

// The tests drive the backup commands over a small home whose files, settings and archives they
// change between calls, then compare the answers with what is on disk and in the store. The usual
// path is to create an archive, alter the home, restore, and check which values come back and
// which stay as they are now. The WebDAV tests do the same through a real server process, whose
// served folder and request log show what reached it. Settings are changed in the store and saved
// together, so that memory and file agree before a command runs.
class BackupCommandsTest : public testing::CommandTest {
 protected:
  BackupCommandsTest() {
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    // These values are the "before" state that an archive holds: port 7000, the old proxy list and
    // the dark theme. The restore tests overwrite them and look for them again.
    put(home_ / "config.yaml", "mixed-port: 7000\n");
    put(home_ / "profiles.yaml", "current: L1\nitems:\n- uid: L1\n  type: local\n  name: one\n  file: L1.yaml\n");
    put(home_ / "profiles" / "L1.yaml", "proxies: [old]\n");
    put(home_ / "zelto.yaml", "theme_mode: dark\n");
    renew_store();
  }
  ~BackupCommandsTest() override { ::unsetenv("TMPDIR"); }

  fs::path folder() { return home_ / "clash-zelto-tam-backup"; }
  // A missing folder gives an empty list through the error code instead of an exception. The order
  // is whatever the file system returns, so callers take an element by position only where a
  // single file is expected.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // Sets a file's last-write time to `seconds` and `nanoseconds` after 1970 in UTC.
  static void set_time(const fs::path& p, std::int64_t seconds, long nanoseconds) {
    // The first element is the access time and the second the modification time, which is the one
    // the listing reports.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  // The change is made on the draft, applied, and then saved from the committed value, so a backup
  // reading either the store or the file finds it.
  void set_settings(const std::function<void(config::IZelto&)>& change) {
    auto layer = store()->settings();
    layer->edit_draft(change);
    layer->apply();
    ASSERT_TRUE(run(layer->committed()->save_file()));
  }

  logging::ScopedCapture log_;
};

using LocalBackupCommands = BackupCommandsTest;

TEST_F(LocalBackupCommands, CreateFilesOneArchiveAndLeavesNoneInTheTemporaryFolder) {
  EXPECT_EQ(call("create_local_backup"), "ok null");
  const auto names = names_in(folder());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("windows-backup-") && names[0].ends_with(".zip")) << names[0];
  // Only the length is compared, as the time in the name varies: 15 characters of prefix, 19 of
  // date and time and 4 of extension make 38.
  EXPECT_EQ(names[0].size(), std::string("windows-backup-2025-01-02_10-00-00.zip").size()) << names[0];
  auto temporary = core::backup::private_archive_dir();
  ASSERT_TRUE(temporary);
  EXPECT_TRUE(fs::is_empty(*temporary));
  auto files = core::backup::read_backup_archive(folder() / names[0]);
  ASSERT_TRUE(files) << files.error().full();
}

TEST_F(LocalBackupCommands, ListingKeepsRegularUnicodeFilesNewestNameFirst) {
  // A missing folder and an empty one both list as nothing.
  EXPECT_EQ(call("list_local_backup"), "ok []");
  // The first listing created the folder, so the second call covers the empty one.
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(call("list_local_backup"), "ok []");

  put(folder() / "windows-backup-2025-01-02_10-00-00.zip", "first");
  put(folder() / "windows-backup-2025-01-03_09-00-00.zip", "second!");
  put(folder() / "notes.txt", "a text file is listed too");
  put(folder() / "windows-backup-2025-01-03_09-00-00.zip.part", "a longer name after its prefix");
  // The next three entries must not be listed: a directory, a symbolic link even though its target
  // is a regular file, and a name holding the byte 0xff, which never occurs in UTF-8 and so could
  // not be put in the JSON answer as it is.
  fs::create_directories(folder() / "a-folder");
  fs::create_symlink(folder() / "notes.txt", folder() / "link.zip");
  put(folder() / std::string("bad-\xff-name.zip"), "not Unicode");
  set_time(folder() / "windows-backup-2025-01-02_10-00-00.zip", 1735812000, 0);
  set_time(folder() / "windows-backup-2025-01-03_09-00-00.zip", 1741338902, 123456700);
  set_time(folder() / "notes.txt", 1735812000, 250'000'000);
  set_time(folder() / "windows-backup-2025-01-03_09-00-00.zip.part", 1735812000, 5'000);

  const Json listed = ok("list_local_backup");
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["filename"]);
  // Names are ordered as plain text, descending. The ".part" name comes first because a longer
  // name sorts after its own prefix, and "notes.txt" comes last because 'n' is below 'w'. The
  // modification times play no part.
  EXPECT_EQ(names, (std::vector<std::string>{"windows-backup-2025-01-03_09-00-00.zip.part",
                                             "windows-backup-2025-01-03_09-00-00.zip",
                                             "windows-backup-2025-01-02_10-00-00.zip", "notes.txt"}));
  // The nanoseconds 123456700 need all nine digits, trailing zeros included. The length 7 is the
  // size of "second!" in bytes.
  EXPECT_EQ(listed[1].dump(),
            Json({{"filename", "windows-backup-2025-01-03_09-00-00.zip"},
                  {"path", (folder() / "windows-backup-2025-01-03_09-00-00.zip").string()},
                  {"last_modified", "2025-03-07T09:15:02.123456700+00:00"},
                  {"content_length", 7}})
                .dump());
  // The fraction is written in groups of three digits, as many as the value needs: none for a
  // whole second, ".250" for 250,000,000 nanoseconds and ".000005" for 5,000.
  EXPECT_EQ(listed[2]["last_modified"], "2025-01-02T10:00:00+00:00");
  EXPECT_EQ(listed[3]["last_modified"], "2025-01-02T10:00:00.250+00:00");
  EXPECT_EQ(listed[0]["last_modified"], "2025-01-02T10:00:00.000005+00:00");
  EXPECT_EQ(listed[3]["content_length"], 25);
}

// An archive cut short by a kill is left under its writer's temporary name: never listed, and
// removed once no writer holds it; one still being written stays.
class SurvivesBackupListing : public BackupCommandsTest {};

TEST_F(SurvivesBackupListing, AnArchiveCutShortIsNeitherListedNorKept) {
  // The temporary name carries a process number. This one belongs to a process that has ended,
  // while the other file below carries the test's own number and is also held open by a writer.
  const std::string cut = fmt::format("windows-backup-2025-01-02_10-00-00.tmp-{}-{}", test_support::ended_process(),
                                      std::string(21, 'a'));
  const std::string writing = fmt::format("windows-backup-2025-01-03_10-00-00.tmp-{}-{}", ::getpid(), std::string(21, 'b'));
  put(folder() / cut, "half an archive");
  put(folder() / writing, "an archive being written");
  // The hold must be taken after the file is written and last through the listing, because the
  // listing is what clears away abandoned archives.
  const test_support::HeldFile writer(folder() / writing);
  ASSERT_TRUE(writer.held());
  put(folder() / "windows-backup-2025-01-04_10-00-00.zip", "whole");
  const Json listed = ok("list_local_backup");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["filename"], "windows-backup-2025-01-04_10-00-00.zip");
  EXPECT_FALSE(fs::exists(folder() / cut));
  EXPECT_TRUE(fs::exists(folder() / writing));
}

TEST_F(LocalBackupCommands, DeleteRemovesOnlyPlainNamesInTheFolder) {
  put(folder() / "keep.zip", "x");
  put(folder() / "gone.zip", "x");
  EXPECT_EQ(call("delete_local_backup", {{"filename", "gone.zip"}}), "ok null");
  EXPECT_FALSE(fs::exists(folder() / "gone.zip"));
  // Deleting a file that is already gone succeeds as well and only leaves a line in the log, so a
  // repeated request does no harm.
  EXPECT_EQ(call("delete_local_backup", {{"filename", "gone.zip"}}), "ok null");
  EXPECT_TRUE(log_->contains("[Backup] Local backup file not found: gone.zip"));
  // The names cover both separators, an absolute path, the two dot names and the empty name. The
  // backslash is refused although Linux would allow it in a file name.
  for (const std::string bad : {"..\\zelto.yaml", "../zelto.yaml", "/etc/passwd", "..", ".", ""})
    EXPECT_EQ(call("delete_local_backup", {{"filename", bad}}), R"(err {"detail":"Invalid backup file name"})") << bad;
  EXPECT_TRUE(fs::exists(home_ / "zelto.yaml"));
  EXPECT_TRUE(fs::exists(folder() / "keep.zip"));
}

TEST_F(LocalBackupCommands, ImportTakesZipFilesUnderTheirOwnName) {
  // What no restore would take is not imported either, in the restore's words.
  put(root_ / "out" / "Backup.ZIP", "zip bytes");
  EXPECT_EQ(call("import_local_backup", {{"source", (root_ / "out" / "Backup.ZIP").string()}}),
            R"(err {"detail":"failed to read the backup archive: Not a zip archive"})");
  auto made = run(core::backup::create_backup());
  ASSERT_TRUE(made) << made.error().full();
  const std::string archive = slurp(made->path);
  put(root_ / "out" / "Backup.ZIP", archive);
  EXPECT_EQ(call("import_local_backup", {{"source", (root_ / "out" / "Backup.ZIP").string()}}), R"(ok "Backup.ZIP")");
  EXPECT_EQ(slurp(folder() / "Backup.ZIP"), archive);
  // An archive of the same name is never overwritten, even when the content is identical.
  EXPECT_EQ(call("import_local_backup", {{"source", (root_ / "out" / "Backup.ZIP").string()}}),
            R"(err {"detail":"Backup file already exists: Backup.ZIP"})");
  // A file that already lies in the folder is its own import.
  EXPECT_EQ(call("import_local_backup", {{"source", (folder() / "Backup.ZIP").string()}}), R"(ok "Backup.ZIP")");
  // The name ".zip" counts as a file without an extension, since a leading dot starts the name
  // itself. It is refused like "backup".
  for (const char* bad : {".zip", "backup", "backup.tar"}) {
    put(root_ / "out" / bad, "x");
    EXPECT_EQ(call("import_local_backup", {{"source", (root_ / "out" / bad).string()}}),
              R"(err {"detail":"Only .zip backup files are supported"})")
        << bad;
  }
  // The directory has the right extension, so it reaches the later check that the path is a
  // regular file.
  fs::create_directories(root_ / "out" / "folder.zip");
  EXPECT_EQ(err("import_local_backup", {{"source", (root_ / "out" / "folder.zip").string()}}),
            (Json{{"detail", "Backup path is not a file: " + (root_ / "out" / "folder.zip").string()}}));
  // None of the refused imports left a copy behind, not even a partial one.
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"Backup.ZIP"}));
}

TEST_F(LocalBackupCommands, RestoreBringsTheBackupBackOrAnswersTheWholeChain) {
  ASSERT_EQ(call("create_local_backup"), "ok null");
  const std::string name = names_in(folder()).at(0);
  // The home now differs from the archive in a profile, the base configuration and two settings,
  // so each can be seen to come back or to stay.
  put(home_ / "profiles" / "L1.yaml", "proxies: [changed]\n");
  put(home_ / "config.yaml", "mixed-port: 9999\n");
  set_settings([](config::IZelto& z) {
    z.theme_mode = "light";
    z.webdav_url = "https://dav.example/now";
  });

  EXPECT_EQ(call("restore_local_backup", {{"filename", name}}), "ok null");
  EXPECT_EQ(slurp(home_ / "profiles" / "L1.yaml"), "proxies: [old]\n");
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7000\n");
  EXPECT_EQ(store()->settings()->committed()->theme_mode, "dark");
  // The WebDAV address set after the backup survives, while the theme saved beside it goes back to
  // the archive's value.
  EXPECT_EQ(store()->settings()->committed()->webdav_url, "https://dav.example/now");

  EXPECT_EQ(call("restore_local_backup", {{"filename", "absent.zip"}}),
            R"(err {"detail":"Backup file not found: absent.zip"})");
  const std::string before = slurp(home_ / "config.yaml");
  EXPECT_EQ(call("restore_local_backup", {{"filename", "..\\other.zip"}}), R"(err {"detail":"Invalid backup file name"})");
  EXPECT_EQ(slurp(home_ / "config.yaml"), before);

  // The system proxy left half put back ends the restore with its own code and the whole chain.
  struct FailingProxy : feat::backup::RestoreServices {
    runtime::Task<std::shared_ptr<void>> hold_core_operations() override { co_return std::make_shared<int>(0); }
    runtime::Task<Status> apply_system_proxy() override {
      // The mark goes on last and so becomes the outermost message, ahead of the context and the
      // cause. The error's code still comes through both layers.
      co_return std::unexpected(utils::mark_partial_write(
          utils::sysproxy_error(utils::SysproxyError::SystemCallFailed).context("the proxy could not be turned off")));
    }
    runtime::Task<Status> refresh_proxy_guard() override { co_return Status{}; }
    runtime::Task<Status> patch_zelto(config::IZelto) override { co_return Status{}; }
  };
  // Set only now, because the successful restore above runs with the fixture's usual services.
  services_double_.restore = std::make_shared<FailingProxy>();
  const Json refused = err("restore_local_backup", {{"filename", name}});
  EXPECT_EQ(refused["code"], "SYSPROXY_SYSTEM_CALL_FAILED") << refused.dump();
  const std::string detail = refused["detail"];
  // Every message of the chain, outermost first.
  EXPECT_TRUE(detail.starts_with("the system proxy was left partly applied")) << detail;
  EXPECT_NE(detail.find(": the proxy could not be turned off: "), std::string::npos) << detail;
  EXPECT_FALSE(refused.contains("operation")) << refused.dump();
}

class WebdavBackupCommands : public BackupCommandsTest {
 protected:
  // Saves the account through the command, as the page does, rather than writing the settings
  // directly. The password can be given so that a test can follow a change on the server.
  void use(const ApacheDav& dav, std::string password = ApacheDav::kPassword) {
    Json account{{"url", dav.url()}, {"username", ApacheDav::kUser}, {"password", std::move(password)}};
    ASSERT_EQ(call("save_webdav_config", account), "ok null");
  }
  // Reads the server's folder on disk, which adds nothing to its request log.
  std::vector<std::string> uploaded(const ApacheDav& dav) { return names_in(dav.served() / "clash-zelto-tam-backup"); }
};

TEST_F(WebdavBackupCommands, CreateNeedsTheThreeSettings) {
  ApacheDav dav;
  // The password is left out on purpose. The command has to notice this before it contacts the
  // server, hence the empty request log at the end.
  set_settings([&](config::IZelto& z) {
    z.webdav_url = dav.url();
    z.webdav_username = ApacheDav::kUser;
  });
  const Json refused = err("create_webdav_backup");
  EXPECT_FALSE(refused.contains("code")) << refused.dump();
  EXPECT_EQ(refused["detail"], "Unable to create web dav client, please make sure the webdav config is correct");
  EXPECT_TRUE(dav.requests().empty());
}

TEST_F(WebdavBackupCommands, ARestoreBringsTheBackupBackAndKeepsTheAccountInForce) {
  ApacheDav dav;
  use(dav);
  // This path goes into the archive. After the restore the later one must still be in force, so
  // the archive's script is not taken over.
  set_settings([](config::IZelto& z) { z.startup_script = "/home/u/before.sh"; });
  ASSERT_EQ(call("create_webdav_backup"), "ok null");
  const auto names = uploaded(dav);
  ASSERT_EQ(names.size(), 1u);
  auto temporary = core::backup::private_archive_dir();
  ASSERT_TRUE(temporary);
  EXPECT_TRUE(fs::is_empty(*temporary));

  // Everything changes after the backup, the account's password and the start-up script included.
  put(home_ / "profiles" / "L1.yaml", "proxies: [changed]\n");
  put(home_ / "profiles.yaml", "current: L1\nitems:\n- uid: L1\n  type: local\n  name: renamed\n  file: L1.yaml\n");
  set_settings([](config::IZelto& z) {
    z.theme_mode = "light";
    z.startup_script = "/home/u/now.sh";
  });
  // The server's password changed too; the new one is saved before the restore.
  dav.set_password("n3w:pw");
  use(dav, "n3w:pw");

  EXPECT_EQ(call("restore_webdav_backup", {{"filename", names[0]}}), "ok null");
  EXPECT_EQ(slurp(home_ / "profiles" / "L1.yaml"), "proxies: [old]\n");
  // The store is read without being renewed, so the restore itself has put the archive's profiles
  // into memory and not just on disk.
  EXPECT_EQ(store()->profiles()->committed()->items->at(0).name, "one");
  const auto settings = store()->settings()->committed();
  EXPECT_EQ(settings->theme_mode, "dark");
  EXPECT_EQ(settings->webdav_password, "n3w:pw");
  EXPECT_EQ(settings->webdav_url, dav.url());
  EXPECT_EQ(settings->startup_script, "/home/u/now.sh");
  // The committed settings hold the password in plain form, but its text must not appear in the
  // saved file.
  EXPECT_EQ(slurp(home_ / "zelto.yaml").find("n3w:pw"), std::string::npos) << "stored enciphered";
}

TEST_F(WebdavBackupCommands, RefusedNamesReachNoServerAndAMissingOneChangesNothing) {
  ApacheDav dav;
  use(dav);
  // Saving the account may already have made requests, so the refused names are measured against
  // this count and not against zero.
  const std::size_t seen = dav.requests().size();
  for (const std::string bad : {"..\\profiles.yaml", "/etc/passwd", "../profiles.yaml"})
    EXPECT_EQ(call("restore_webdav_backup", {{"filename", bad}}), R"(err {"detail":"Invalid backup file name"})") << bad;
  EXPECT_EQ(dav.requests().size(), seen);

  const std::string profiles = slurp(home_ / "profiles.yaml");
  const std::string settings = slurp(home_ / "zelto.yaml");
  // The name is well formed and passes the check, so this call does reach the server and fails
  // there with a 404.
  const Json missing = err("restore_webdav_backup", {{"filename", "windows-backup-2020-01-01_00-00-00.zip"}});
  EXPECT_FALSE(missing.contains("code")) << missing.dump();
  const std::string detail = missing["detail"];
  EXPECT_NE(detail.find(": "), std::string::npos) << "the causes follow: " << detail;
  EXPECT_NE(detail.find("404"), std::string::npos) << detail;
  EXPECT_TRUE(log_->contains("[Backup] Failed to download WebDAV backup file windows-backup-2020-01-01_00-00-00.zip: "));
  // The download fails before anything is replaced, so both files keep their exact text.
  EXPECT_EQ(slurp(home_ / "profiles.yaml"), profiles);
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), settings);
}

}  // namespace
}  // namespace tolvane::cmd
