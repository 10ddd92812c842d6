// The WebDAV client against Apache's mod_dav and against the scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "src/core/backup/webdav-client.h"
#include "src/utils/webdav/tests/dav-server.h"

namespace tolvane::core::backup {
namespace {

namespace fs = std::filesystem;
using testing_support::ApacheDav;
using testing_support::ScriptedDav;
using utils::webdav::WebDavOperation;

// Gives each test its own runtime, log capture and temporary folder. Clients made here hold a
// pointer to the fixture through their settings reader, so they must not outlive it.
class WebDavClientTest : public ::testing::Test {
 protected:
  // Installing answers the runtime that was shared before, which is kept for the destructor. `rt_`
  // is declared ahead of `previous_` and so is already built when this initializer uses it.
  WebDavClientTest() : previous_(runtime::install_shared(rt_)) {}
  ~WebDavClientTest() override {
    // The former runtime is shared again before this one shuts down, so the shared slot never
    // refers to a stopped runtime.
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt_, std::move(task));
  }
  // A client whose settings are the test's, counting how often they are read.
  std::unique_ptr<WebDavClient> client_for(WebDavSettings settings) {
    // Each call counts as one read of the settings, so `reads_` shows whether a client answered
    // from its cache or started afresh.
    return std::make_unique<WebDavClient>([this, settings]() -> runtime::Task<WebDavSettings> {
      ++reads_;
      co_return settings;
    });
  }
  std::unique_ptr<WebDavClient> client_for(const std::string& url) {
    return client_for(WebDavSettings{url, ApacheDav::kUser, ApacheDav::kPassword});
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_.path / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    // Adds one for each line containing the text, however often it occurs there. Callers can pass
    // any part of a message.
    for (const auto& l : log_->lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous_;
  test_support::TempDir tmp_{"tvn-webdav-client"};
  logging::ScopedCapture log_;
  // Atomic because the settings are read inside tasks, which may run on the runtime's threads
  // while the test looks on.
  std::atomic<int> reads_{0};
};

TEST_F(WebDavClientTest, WebDavApacheUploadListDownloadDelete) {
  ApacheDav dav;
  // A typed address with trailing slashes is used without them.
  auto client = client_for(dav.url("///"));
  std::string bytes = std::string("PK\x03\x04", 4) + std::string(3000, 'z');
  // No folder exists on the server yet: the first use of the upload kind has to create it before
  // the file can be sent.
  ASSERT_TRUE(run(client->upload(write_file("local.zip", bytes), "windows-backup-2026-12-16_19-20-44.zip")));
  EXPECT_EQ(test_support::read_file(dav.served() / "clash-zelto-tam-backup" / "windows-backup-2026-12-16_19-20-44.zip"),
            bytes);
  EXPECT_EQ(count_lines("[Backup] Successfully created backup directory"), 1u);

  auto listed = run(client->list());
  ASSERT_TRUE(listed) << listed.error().full();
  // The second kind sends its own MKCOL, which finds the folder there.
  EXPECT_EQ(count_lines("[Backup] Backup directory already exists"), 1u);
  ASSERT_EQ(listed->size(), 1u);
  const auto& entry = (*listed)[0];
  // The href is the server's absolute path, without scheme or host.
  EXPECT_EQ(entry.href, "/dav/clash-zelto-tam-backup/windows-backup-2026-12-16_19-20-44.zip");
  EXPECT_TRUE(entry.last_modified.ends_with("Z")) << entry.last_modified;
  // Four signature bytes and 3000 of filler, so 3004.
  EXPECT_EQ(entry.content_length, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(entry.content_type, "application/zip");
  EXPECT_TRUE(entry.tag.has_value());

  fs::path back = tmp_.path / "back.zip";
  ASSERT_TRUE(run(client->download("windows-backup-2026-12-16_19-20-44.zip", back)));
  EXPECT_EQ(test_support::read_file(back), bytes);
  // All nine permission bits are compared, so the downloaded archive has to be exactly 0600.
  EXPECT_EQ(fs::status(back).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(run(client->remove("windows-backup-2026-12-16_19-20-44.zip")));
  auto empty = run(client->list());
  ASSERT_TRUE(empty);
  // An empty folder is a successful answer with no entries; the folder itself, which a PROPFIND
  // also reports, is not listed.
  EXPECT_TRUE(empty->empty());
  // Settings read once, one MKCOL per kind, and the folder requested without a trailing slash.
  EXPECT_EQ(reads_, 1);
  std::size_t mkcols = 0;
  for (const auto& r : dav.requests()) {
    if (r.starts_with("MKCOL")) {
      ++mkcols;
      // Cutting at the last space drops the protocol from the request line, and the exact
      // comparison then rules out a trailing slash.
      EXPECT_EQ(r.substr(0, r.rfind(' ')), "MKCOL /dav/clash-zelto-tam-backup");
    }
  }
  // Five operations ran, but the second listing reused the client of the first: upload, list,
  // download and delete make four.
  EXPECT_EQ(mkcols, 4u);

  // Deleting a name that is already gone is an error for the caller, not a quiet success.
  auto gone = run(client->remove("windows-backup-2026-12-16_19-20-44.zip"));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().full().find("404"), std::string::npos) << gone.error().full();
}

TEST_F(WebDavClientTest, WebDavApacheFirstUsesAtOnceCreateTheFolderOnce) {
  ApacheDav dav;
  // The backup page lists while an automatic backup uploads: every kind's first use at once, twice.
  auto client = client_for(dav.url());
  // All eight uses are spawned before any is joined, so they can overlap; awaiting each in turn
  // would let the first fill the cache for the others.
  std::vector<runtime::JoinHandle<Result<DavClient>>> uses;
  for (int round = 0; round < 2; ++round)
    for (auto kind : {WebDavOperation::List, WebDavOperation::Upload, WebDavOperation::Download, WebDavOperation::Delete})
      uses.push_back(runtime::spawn(*rt_, client->get_client(kind)));
  for (auto& use : uses) {
    auto joined = run(use.join());
    EXPECT_TRUE(joined) << joined.error().full();
  }
  // One MKCOL per kind, however many asked at once, each answered: the client logs every answer,
  // while the server's access log may still lack the last request when the answer is in.
  EXPECT_EQ(count_lines("[Backup] Successfully created backup directory"), 1u);
  // One creation and three "already exists" make four answers for eight uses, so the second use of
  // each kind waited for the first or found its client.
  EXPECT_EQ(count_lines("[Backup] Backup directory already exists"), 3u);
  EXPECT_EQ(count_lines("Failed to create backup directory"), 0u);
  EXPECT_TRUE(fs::is_directory(dav.served() / "clash-zelto-tam-backup"));
}

TEST_F(WebDavClientTest, WebDavApacheMissingSettingsAndWrongPassword) {
  ApacheDav dav;
  // Nothing set, then one of the three values missing at a time. Each has to give the same error.
  for (WebDavSettings s : {WebDavSettings{}, WebDavSettings{dav.url(), std::nullopt, "p"},
                           WebDavSettings{dav.url(), "u", std::nullopt}, WebDavSettings{std::nullopt, "u", "p"}}) {
    auto client = client_for(s);
    auto r = run(client->list());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), kNoWebDavConfig);
  }
  // The settings are checked before anything is sent, so incomplete ones cause neither a request
  // nor a log line.
  EXPECT_TRUE(dav.requests().empty());
  EXPECT_TRUE(log_->lines().empty());

  // The four clients above counted their reads as well, so the count starts over here.
  reads_ = 0;
  auto client = client_for(WebDavSettings{dav.url(), ApacheDav::kUser, "wrong"});
  auto r = run(client->list());
  ASSERT_FALSE(r);
  // The refusal comes from the MKCOL of the first use, which is why a listing fails with a message
  // about the folder.
  EXPECT_TRUE(r.error().message().starts_with("Failed to create backup directory: WebDAV server answered 401"))
      << r.error().full();
  EXPECT_EQ(count_lines("[Backup] Failed to create backup directory: WebDAV server answered 401"), 1u);
  // The failed MKCOL emptied the caches: the next use reads the settings again.
  discard(run(client->list()), "only the second read of the settings matters");
  EXPECT_EQ(reads_, 2);
}

TEST_F(WebDavClientTest, WebDavScriptedUploadRetriesOnceAfterAFailure) {
  // Replies are used in order: the first PUT gets 500, the second 201.
  ScriptedDav dav(R"({"PUT": [{"status": 500}, {"status": 201}]})");
  auto client = client_for(WebDavSettings{dav.url(), "u", "p"});
  ASSERT_TRUE(run(client->upload(write_file("a.zip", "archive"), "a.zip")));
  EXPECT_EQ(dav.count("PUT"), 2u);
  EXPECT_EQ(count_lines("[Backup] Upload failed: WebDAV server answered 500"), 1u);
  // No manual clock is installed in this test, so the pause of 500ms really passes.
  EXPECT_EQ(count_lines(", retrying in 500ms"), 1u);

  ScriptedDav refusing(R"({"PUT": [{"status": 401}]})");
  auto other = client_for(WebDavSettings{refusing.url(), "u", "p"});
  auto r = run(other->upload(write_file("b.zip", "archive"), "b.zip"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("WebDAV server answered 401")) << r.error().full();
  // A refused password is retried like any other failure; the attempts are not told apart by
  // status.
  EXPECT_EQ(refusing.count("PUT"), 2u);
  // The log spans both clients: one line from the first upload and one from this one. The last
  // attempt's failure is not logged in this form but reaches the caller as the error.
  EXPECT_EQ(count_lines("[Backup] Upload failed:"), 2u);
}

// A server whose answers never end: the download stops at the archive limit and the listing at
// the reply limit, each with its error, and nothing is left in the target file.
TEST_F(WebDavClientTest, AuditServerRepliesAreBounded) {
  ScriptedDav dav(R"({"GET": [{"status": 200, "endless": true}], "PROPFIND": [{"status": 207, "endless": true}]})");
  auto client = client_for(WebDavSettings{dav.url(), "u", "p"});
  const fs::path local = tmp_.path / "download.zip";
  auto fetched = run(client->download("a.zip", local));
  ASSERT_FALSE(fetched);
  // The archive limit is 256 * 1024 * 1024 bytes and the listing's below is 16 * 1024 * 1024.
  // Matching the number shows which of the two stopped the transfer.
  EXPECT_NE(fetched.error().full().find("the reply exceeded the 268435456 byte limit"), std::string::npos)
      << fetched.error().full();
  // Both outcomes are accepted, no file or an empty one; what must not remain is part of an
  // archive.
  EXPECT_TRUE(!fs::exists(local) || fs::file_size(local) == 0);
  auto listed = run(client->list());
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().full().find("the reply exceeded the 16777216 byte limit"), std::string::npos)
      << listed.error().full();
}

TEST_F(WebDavClientTest, WebDavScriptedMkcolOutcomes) {
  // The capitals check that the phrase is matched without regard to case.
  const std::string exists_doc =
      "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
      "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>The resource ALREADY EXISTS</s:message>"
      "</d:error>";
  struct Case {
    nlohmann::json reply;
    bool ok;
    std::string error;
    std::string logged;
  };
  // The status decides before the text does: a 409 fails even though its body says "already
  // exists", while a 403 counts as success only with that phrase. A 405 needs no body at all.
  const std::vector<Case> cases = {
      {{{"status", 409}, {"body", "<d:error xmlns:d=\"DAV:\"><s:exception xmlns:s=\"x\">Conflict</s:exception>"
                                  "<s:message>already exists</s:message></d:error>"}},
       false,
       "Failed to create backup directory: parent directory does not exist",
       "[Backup] Backup directory cannot be created because its parent folder does not exist"},
      {{{"status", 403}, {"body", exists_doc}}, true, "", "[Backup] Backup directory already exists"},
      {{{"status", 405}}, true, "", "[Backup] Backup directory already exists"},
      {{{"status", 403}, {"body", "no"}},
       false,
       "Failed to create backup directory: WebDAV server answered 403 Forbidden: server exception and parse error: no",
       "[Backup] Failed to create backup directory: WebDAV server answered 403 Forbidden"},
  };
  for (const auto& c : cases) {
    // The capture lasts for the whole test, so it is emptied to let each case expect exactly one
    // line.
    log_->clear();
    ScriptedDav dav(nlohmann::json{{"MKCOL", {c.reply}}}.dump());
    auto client = client_for(WebDavSettings{dav.url(), "u", "p"});
    // Getting a client is enough to send the MKCOL, so no DELETE is needed to see its outcome.
    auto r = run(client->get_client(WebDavOperation::Delete));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.reply.dump();
    if (!r) {
      EXPECT_EQ(r.error().full(), c.error);
    }
    // Counted before the second call below, because a refused client is built again and would log
    // its line twice.
    EXPECT_EQ(count_lines(c.logged), 1u) << c.reply.dump();
    // A kept client is answered from the cache; a refused one is built again.
    discard(run(client->get_client(WebDavOperation::Delete)), "only the requests sent matter");
    EXPECT_EQ(dav.count("MKCOL"), c.ok ? 1u : 2u) << c.reply.dump();
  }
}

TEST_F(WebDavClientTest, WebDavScriptedRedirects) {
  // A loop: five addresses, then the refusal.
  ScriptedDav loop(R"({"PROPFIND": [{"status": 307, "location": "http://127.0.0.1:{port}/again"}]})");
  auto client = client_for(WebDavSettings{loop.url(), "u", "p"});
  auto r = run(client->list());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "重定向次数过多");
  // The limit counts addresses visited, the first included: the original and four redirects are
  // requested, and the next one is refused unsent.
  EXPECT_EQ(loop.count("PROPFIND"), 5u);

  // Another port is another origin: it is visited without the credentials.
  ScriptedDav elsewhere;
  // `elsewhere` is started first because its port has to be written into this script.
  ScriptedDav home(R"({"PROPFIND": [{"status": 307, "location": "http://127.0.0.1:)" +
                   std::to_string(elsewhere.port()) + R"(/moved/"}]})");
  auto moved = client_for(WebDavSettings{home.url(), "u", "p"});
  auto listed = run(moved->list());
  ASSERT_TRUE(listed) << listed.error().full();
  // Every request to the configured server carries the credentials, so their absence at the other
  // one is due to the change of origin.
  for (const auto& req : home.requests()) EXPECT_EQ(req["authorization"], "Basic dTpw") << req.dump();
  // Only the redirected PROPFIND arrives there; the folder is created on the configured server
  // alone.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0]["method"], "PROPFIND");
  EXPECT_TRUE(elsewhere.requests()[0]["authorization"].is_null());
}

TEST_F(WebDavClientTest, WebDavScriptedSilentServerTimesOutInVirtualTime) {
  ScriptedDav dav(R"({"PROPFIND": [{"silent": true}], "PUT": [{"silent": true}]})");
  auto client = client_for(WebDavSettings{dav.url(), "u", "p"});
  // Both kinds get their clients on the real clock; only the stalled requests wait on the manual one.
  ASSERT_TRUE(run(client->get_client(WebDavOperation::List)));
  ASSERT_TRUE(run(client->get_client(WebDavOperation::Upload)));
  fs::path archive = write_file("a.zip", "archive");

  runtime::ScopedManualClock clock;
  // Spawned and not awaited, since this thread has to move the clock while the request hangs.
  auto listing = runtime::spawn(*rt_, client->list());
  // The request must have set its timers before time moves. Advancing earlier would leave the
  // deadline counting from the later instant, and the listing would not end at 30 seconds.
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(std::chrono::seconds(29));
  // Still pending at 29 seconds and ended by the thirtieth, which pins the listing's limit from
  // both sides.
  EXPECT_FALSE(listing.is_finished());
  clock->advance(std::chrono::seconds(1));
  auto listed = run(listing.join());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().full(), "deadline has elapsed");

  auto upload = runtime::spawn(*rt_, client->upload(archive, "a.zip"));
  ASSERT_TRUE(clock->wait_for_timers(2));
  // An upload is allowed 300 seconds for each attempt, ten times as long as a listing.
  clock->advance(std::chrono::seconds(300));
  ASSERT_TRUE(clock->wait_for_timers(1));  // the pause before the second attempt
  EXPECT_EQ(count_lines("[Backup] Upload failed: deadline has elapsed, retrying in 500ms"), 1u);
  clock->advance(std::chrono::milliseconds(500));
  // The second attempt sets timers of its own, so it gets the full 300 seconds again; the whole
  // upload takes 300 + 0.5 + 300 seconds of virtual time.
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(std::chrono::seconds(300));
  auto uploaded = run(upload.join());
  // Two attempts are the limit: the second timeout is answered at once, with no further pause to
  // advance through.
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().full(), "deadline has elapsed");
}

}  // namespace
}  // namespace tolvane::core::backup
