// The backup section's commands through the dispatcher, against the scripted WebDAV server as a
// process: the listing and the deletion, the WebDAV account's save with its locks, and the export.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/draft/draft.h"
#include "libs/logging/capture.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/config/config.h"
#include "src/utils/webdav/tests/dav-server.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;
using testing_support::ScriptedDav;

// Two entries: the folder itself, marked as a collection, and one archive of 12 bytes. Their dates
// differ by one second (19:20:44 and 19:20:45), which lets a case below find and replace the
// archive's date alone.
const std::string kListing = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
 <d:response><d:href>/remote.php/dav/clash-zelto-tam-backup/</d:href>
  <d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>
   <d:getlastmodified>Wed, 16 Dec 2026 19:20:44 GMT</d:getlastmodified></d:prop>
   <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
 <d:response><d:href>/remote.php/dav/clash-zelto-tam-backup/windows-backup-2026-12-16_19-20-45.zip</d:href>
  <d:propstat><d:prop><d:resourcetype/><d:getcontentlength>12</d:getcontentlength>
   <d:getlastmodified>Wed, 16 Dec 2026 19:20:45 GMT</d:getlastmodified>
   <d:getcontenttype>application/zip</d:getcontenttype></d:prop>
   <d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)";

// The script maps a method to a list of answers, which is why the braces nest so deep; here the
// list holds one 207 answer.
std::string listing_rules() { return nlohmann::json{{"PROPFIND", {{{"status", 207}, {"body", kListing}}}}}.dump(); }

class FeatureCommandsBackup : public testing::CommandTest {
 protected:
  Json account(const ScriptedDav& dav, std::string password = "pw") {
    return {{"url", dav.url()}, {"username", "alice"}, {"password", std::move(password)}};
  }
  // Returns a copy, so the values stay usable after the store is renewed. A drafted change does
  // not show here until it is committed.
  config::IZelto committed() { return *store()->settings()->committed(); }
};

TEST_F(FeatureCommandsBackup, ListingKeepsTheFilesAndDeletionSendsOneRequest) {
  ScriptedDav dav(listing_rules());
  // The account must be saved first, since the commands below take the server's address from the
  // stored settings.
  ASSERT_EQ(call("save_webdav_config", account(dav)), "ok null");
  // The folder's own collection is left out; the file is answered as the server described it.
  EXPECT_EQ(ok("list_webdav_backup"),
            Json::parse(R"([{"href":"/remote.php/dav/clash-zelto-tam-backup/windows-backup-2026-12-16_19-20-45.zip",
                             "last_modified":"2026-12-16T19:20:45Z","content_length":12,
                             "content_type":"application/zip","tag":null}])"));
  EXPECT_EQ(call("delete_webdav_backup", {{"filename", "a.zip"}}), "ok null");
  auto requests = dav.requests();
  ASSERT_FALSE(requests.empty());
  // Just the last request is compared, because the listing and the client's own setup have sent
  // others before it.
  EXPECT_EQ(requests.back()["method"], "DELETE");
  EXPECT_EQ(requests.back()["path"], "/remote.php/dav/clash-zelto-tam-backup/a.zip");
  // The folder under the home has the same name as the one on the server; the remote deletion
  // leaves no such file there.
  EXPECT_FALSE(fs::exists(home_ / "clash-zelto-tam-backup" / "a.zip"));
}

TEST_F(FeatureCommandsBackup, ANameThatIsNoPlainFileIsRefusedBeforeAnyRequest) {
  ScriptedDav dav;
  ASSERT_EQ(call("save_webdav_config", account(dav)), "ok null");
  // A fresh client would send its MKCOL before the DELETE: nothing at all reaches the server.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    // The refused name is appended as it came, so for the empty name the message ends right after
    // the colon and its space.
    EXPECT_EQ(err("delete_webdav_backup", {{"filename", bad}}),
              (Json{{"detail", std::string("Invalid backup file name: ") + bad}}))
        << bad;
  }
  // The record is checked from the server's start, so this also shows that saving an account sends
  // nothing by itself.
  EXPECT_TRUE(dav.requests().empty());
}

TEST_F(FeatureCommandsBackup, FailuresAnswerTheWholeChainWithoutCodeAndLogIt) {
  logging::ScopedCapture logs;
  // No account stored yet.
  EXPECT_EQ(err("list_webdav_backup"),
            (Json{{"detail", "Unable to create web dav client, please make sure the webdav config is correct"}}));

  // A 404, then a listing whose date cannot be read: a failure with a cause.
  const std::string bad_date = std::string(kListing).replace(kListing.rfind("Wed, 16 Dec 2026 19:20:45 GMT"), 29, "yesterday");
  // The answers are used in turn: the first listing gets the 404, the second the 207 whose date is
  // "yesterday". The 29 above is the length of the date text being replaced, and the search from
  // the end picks the archive's date.
  ScriptedDav dav(nlohmann::json{{"PROPFIND", {{{"status", 404}, {"body", "gone"}}, {{"status", 207}, {"body", bad_date}}}}}.dump());
  ASSERT_EQ(call("save_webdav_config", account(dav)), "ok null");
  const Json missing = err("list_webdav_backup");
  // One key means the detail stands alone, without a code beside it.
  ASSERT_EQ(missing.size(), 1u) << missing.dump();
  EXPECT_NE(missing["detail"].get<std::string>().find("404"), std::string::npos) << missing.dump();

  // Drops what the two earlier failures logged; otherwise their lines would pass the filter below
  // as well.
  logs->clear();
  EXPECT_EQ(err("list_webdav_backup"),
            (Json{{"detail", "failed to read the WebDAV listing: invalid HTTP date \"yesterday\""}}));
  std::vector<std::string> lines;
  for (const auto& l : logs->lines())
    if (l.message.find("Failed to list WebDAV backup files: ") != std::string::npos) lines.push_back(l.message);
  // Comparing the whole list shows that the failure is logged exactly once, and with the same
  // chain of causes as the answer.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Backup] Failed to list WebDAV backup files: failed to read the WebDAV listing: invalid HTTP "
                       "date \"yesterday\""}));
}

TEST_F(FeatureCommandsBackup, SavedAccountIsStoredEncipheredAndTheNextOperationUsesIt) {
  ScriptedDav first, second;
  ASSERT_EQ(call("save_webdav_config", account(first, "hunter2-secret")), "ok null");
  // A server without a script lists nothing. This call also makes the client for the first
  // address, without which the later switch to the second would prove nothing.
  ASSERT_EQ(call("list_webdav_backup"), "ok []");
  const std::string file = slurp(home_ / "zelto.yaml");
  for (const char* key : {"webdav_url:", "webdav_username:", "webdav_password:"})
    EXPECT_NE(file.find(key), std::string::npos) << key;
  // The key names can be read in the file, but neither the password nor the address appears there
  // as plain text.
  EXPECT_EQ(file.find("hunter2-secret"), std::string::npos) << file;
  EXPECT_EQ(file.find(first.url()), std::string::npos) << file;

  // The cached client is dropped: the next listing goes to the new address.
  ASSERT_EQ(call("save_webdav_config", account(second)), "ok null");
  ASSERT_EQ(call("list_webdav_backup"), "ok []");
  // One listing each: the first server got the call before the second save and none after it.
  EXPECT_EQ(first.count("PROPFIND"), 1u);
  EXPECT_EQ(second.count("PROPFIND"), 1u);

  // Three empty texts are stored as they are, and read back so.
  ASSERT_EQ(call("save_webdav_config", {{"url", ""}, {"username", ""}, {"password", ""}}), "ok null");
  // Loads the settings from the file again, so the empty values below come from the disk and not
  // from memory.
  renew_store();
  EXPECT_EQ(committed().webdav_url, "");
  EXPECT_EQ(committed().webdav_username, "");
  EXPECT_EQ(committed().webdav_password, "");
}

TEST_F(FeatureCommandsBackup, AFailedSaveKeepsTheValuesInMemoryAndTheClient) {
  ScriptedDav first, second;
  ASSERT_EQ(call("save_webdav_config", account(first)), "ok null");
  // placeholder
  ASSERT_EQ(call("list_webdav_backup"), "ok []");
  const std::string before = slurp(home_ / "zelto.yaml");
  // The file's place is taken by a folder, so the write's rename fails.
  fs::remove(home_ / "zelto.yaml");
  // A file cannot be renamed over a folder, so the write fails at its last step, after the new
  // values are already in memory.
  fs::create_directories(home_ / "zelto.yaml");
  const Json refused = err("save_webdav_config", account(second));
  EXPECT_EQ(refused.size(), 1u) << refused.dump();
  // The refused save leaves the second address in the committed settings, while the listing below
  // still goes to the first server. Memory and client differ here on purpose of the check.
  EXPECT_EQ(committed().webdav_url, second.url());
  ASSERT_EQ(call("list_webdav_backup"), "ok []");
  // Two listings: one before the refused save and one after it.
  EXPECT_EQ(first.count("PROPFIND"), 2u) << "the cached client still points at the old address";
  EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(FeatureCommandsBackup, AnotherSettingsChangeInProgressKeepsItsDraftAndNothingIsStored) {
  ScriptedDav dav, other;
  ASSERT_EQ(call("save_webdav_config", account(dav)), "ok null");
  // Kept to show after each refusal that the file still has the same bytes.
  const std::string file = slurp(home_ / "zelto.yaml");
  auto settings = store()->settings();

  {
    // A settings patch in flight: the update lock, the settings layer reserved, its change drafted.
    auto update_lock = run(config::Config::acquire_update_lock());
    auto layer = settings->layer();
    // Holding the layer as well as the lock copies a real patch in flight. The save is refused for
    // the lock, as the message below shows, and not for the layer.
    auto reservation = draft::reserve_layers({&layer});
    ASSERT_TRUE(reservation);
    settings->edit_draft([](config::IZelto& z) { z.theme_mode = "dark"; });
    EXPECT_EQ(err("save_webdav_config", account(other)), (Json{{"detail", "configuration update is already running"}}));
    // The refused save must not throw away the draft of the change that was there first.
    EXPECT_EQ(settings->latest()->theme_mode, "dark");
    // Only now does the dark theme become part of the committed settings, which is what the check
    // after this block reads.
    draft::commit_reservation(std::move(*reservation));
  }
  EXPECT_EQ(committed().theme_mode, "dark");
  EXPECT_EQ(committed().webdav_url, dav.url());
  // The commit above works in memory alone, so the file does not hold the new theme either.
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), file);

  {
    // The layer reserved by a change that takes no update lock.
    auto layer = settings->layer();
    // With the update lock free, the save gets as far as the layer and is refused there, with a
    // different message from the first block. This reservation is not committed; it ends with the
    // block.
    auto reservation = draft::reserve_layers({&layer});
    ASSERT_TRUE(reservation);
    EXPECT_EQ(err("save_webdav_config", account(other)),
              (Json{{"detail", "configuration layer app_lib::config::zelto::IZelto is being changed elsewhere"}}));
  }
  EXPECT_EQ(committed().webdav_url, dav.url());
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), file);
  ASSERT_EQ(call("list_webdav_backup"), "ok []");
  // The second account was offered twice and refused twice, so its server must not have seen a
  // single request.
  EXPECT_EQ(other.requests().size(), 0u) << "no reset: the client still points at the saved address";
}

TEST_F(FeatureCommandsBackup, ExportCopiesALocalBackupAndCreatesTheDestinationsFolders) {
  put(home_ / "clash-zelto-tam-backup" / "windows-backup-1.zip", "PK archive");
  // Two levels of folders lie between the root and the file, so creating just the last one would
  // not be enough.
  const fs::path to = root_ / "exports" / "deep" / "mine.zip";
  EXPECT_EQ(call("export_local_backup", {{"filename", "windows-backup-1.zip"}, {"destination", to.string()}}), "ok null");
  EXPECT_EQ(slurp(to), "PK archive");
  const fs::path nothing = root_ / "nothing" / "x.zip";
  EXPECT_EQ(err("export_local_backup", {{"filename", "absent.zip"}, {"destination", nothing.string()}}),
            (Json{{"detail", "Backup file not found: absent.zip"}}));
  // A missing source must not leave an empty or partial file at the destination.
  EXPECT_FALSE(fs::exists(nothing));
}

}  // namespace
}  // namespace tolvane::cmd
