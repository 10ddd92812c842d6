// The profile commands through the dispatcher, in-process: listing and reading, creation, import
// against the loopback subscription server, update, deletion of an item that is not current,
// reordering, patching and the editor's save of files the core never sees; and the two small
// functions around the profile switch (the roll-back and the profile-file write).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "libs/logging/capture.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/help-atomic.h"
#include "src/cmd/profile-switch.h"
#include "src/cmd/tests/profile-fixture.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::cmd {
namespace {

using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using feat::backup::AutoBackupTrigger;

class ProfileCommandsTest : public testing::ProfileBench<> {
 protected:
  // The background save has written "profiles.yaml" with `text` (bounded real-time wait for a task
  // this test does not hold).
  bool wait_for_file_with(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (slurp(home_ / "profiles.yaml").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> uids() {
    std::vector<std::string> out;
    auto list = committed();
    if (list->items)
      for (const auto& i : *list->items) out.push_back(i.uid.value_or("?"));
    return out;
  }
};

// ---- listing and reading ----

TEST_F(ProfileCommandsTest, ListingKeepsTheRecordsKeys) {
  commit_list(IProfiles{std::nullopt, std::vector<PrfItem>{}});
  EXPECT_EQ(call("get_profiles"), R"(ok {"current":null,"items":[]})");
  commit_list(IProfiles{});
  EXPECT_EQ(call("get_profiles"), R"(ok {"current":null,"items":null})");

  IProfiles list;
  PrfItem bare = item("L1", "local", "L1.yaml");
  PrfItem companions = item("R1", "remote");
  companions.option = PrfOption{};
  companions.option->merge = "m1";
  list.items = std::vector<PrfItem>{bare, companions};
  list.current = "L1";
  commit_list(list);
  // Read in the text's own order: the items' members come in the records' order, not sorted.
  const std::string shown = call("get_profiles");
  ASSERT_TRUE(shown.starts_with("ok ")) << shown;
  const auto listed = nlohmann::ordered_json::parse(shown.substr(3));
  ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(listed), (std::vector<std::string>{"current", "items"}));
  EXPECT_EQ(keys(listed["items"][0]), (std::vector<std::string>{"uid", "type", "name", "file", "updated"}));
  EXPECT_EQ(keys(listed["items"][1]["option"]),
            (std::vector<std::string>{"merge", "script", "rules", "proxies", "groups"}));
  EXPECT_EQ(listed["current"], "L1");
  // A draft in progress is not listed.
  store()->profiles()->edit_draft([](IProfiles& p) { p.current = "R1"; });
  EXPECT_EQ(value_of(call("get_profiles"))["current"], "L1");
}

TEST_F(ProfileCommandsTest, NextUpdateTimeFromTheTimersEntries) {
  IProfiles list;
  PrfItem due = item("R1", "remote", "R1.yaml");
  due.updated = 1'700'000'000;
  due.option = PrfOption{};
  due.option->update_interval = 90;
  PrfItem never = item("R2", "remote", "R2.yaml");
  never.updated = 0;
  never.option = due.option;
  list.items = std::vector<PrfItem>{due, never, item("L1", "local", "L1.yaml")};
  commit_list(list);
  EXPECT_EQ(call("get_next_update_time", {{"uid", "R1"}}), "ok null") << "no timer entry before a refresh";
  ASSERT_TRUE(run(services->refresh_timer()));
  EXPECT_EQ(call("get_next_update_time", {{"uid", "R1"}}), "ok " + std::to_string(1'700'000'000 + 90 * 60));
  EXPECT_EQ(call("get_next_update_time", {{"uid", "R2"}}), "ok null");
  EXPECT_EQ(call("get_next_update_time", {{"uid", "L1"}}), "ok null");
}

TEST_F(ProfileCommandsTest, ReadAndViewAnItemsFile) {
  IProfiles list = with_companions();
  (*list.items)[6].file.reset();  // L1 without file
  commit_list(list);
  EXPECT_EQ(call("read_profile_file", {{"index", "R1"}}), R"(ok "proxies: []\n")");
  EXPECT_EQ(call("view_profile", {{"index", "R1"}}), "ok null");
  EXPECT_EQ(app_->opener->opened(), (std::vector<std::string>{profile_file("R1.yaml").string()}));

  fs::remove(profile_file("R1.yaml"));
  EXPECT_EQ(call("read_profile_file", {{"index", "R1"}}), R"(ok "")");
  EXPECT_EQ(value_of(call("view_profile", {{"index", "R1"}})),
            (Json{{"code", "PROFILE_OPEN_FAILED"},
                  {"detail", "file not found \"" + profile_file("R1.yaml").string() + "\""}}));
  EXPECT_EQ(value_of(call("view_profile", {{"index", "L1"}})),
            (Json{{"code", "PROFILE_OPEN_FAILED"}, {"detail", "the file field is null"}}));
  EXPECT_EQ(value_of(call("read_profile_file", {{"index", "L1"}})),
            (Json{{"code", "PROFILE_READ_FAILED"}, {"detail", "could not find the file"}}));
  EXPECT_EQ(value_of(call("read_profile_file", {{"index", "nope"}})),
            (Json{{"code", "PROFILE_READ_FAILED"}, {"detail", "failed to get the profile item \"uid:nope\""}}));
  // A draft in progress is what the readers see.
  store()->profiles()->edit_draft([](IProfiles& p) { (*p.items)[0].file = "m1.yaml"; });
  EXPECT_EQ(call("read_profile_file", {{"index", "R1"}}), R"(ok "proxies: []\n")");
}

// A hand-edited "profiles.yaml" whose `file` leaves the folder: no command reads, opens or writes
// outside it.
TEST_F(ProfileCommandsTest, AFileOutsideTheFolderIsRefusedByReadViewAndSave) {
  const fs::path outside = root_ / "x";
  put(outside, "secret\n");
  for (const std::string& file : {std::string("../x"), outside.string(), std::string("/etc/passwd")}) {
    SCOPED_TRACE(file);
    IProfiles list;
    list.items = std::vector<PrfItem>{item("L1", "local", file)};
    store()->profiles()->edit_draft([&](IProfiles& p) { p = list; });
    store()->profiles()->apply();
    const Json single = "profile file must be a single filename";
    EXPECT_EQ(value_of(call("read_profile_file", {{"index", "L1"}})), (Json{{"code", "PROFILE_READ_FAILED"}, {"detail", single}}));
    EXPECT_EQ(value_of(call("view_profile", {{"index", "L1"}})), (Json{{"code", "PROFILE_OPEN_FAILED"}, {"detail", single}}));
    EXPECT_EQ(value_of(call("save_profile_file", {{"index", "L1"}, {"fileData", "rules: []\n"}})), (Json{{"detail", single}}));
  }
  EXPECT_EQ(slurp(outside), "secret\n");
  EXPECT_TRUE(app_->opener->opened().empty());
}

// ---- creation ----

TEST_F(ProfileCommandsTest, ALocalProfileWithItsCompanions) {
  EXPECT_EQ(call("create_profile", {{"item", {{"type", "local"}}}}), "ok null");
  const auto made = uids();
  ASSERT_EQ(made.size(), 6u);
  const std::string letters = "msrpgL";
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(made[i][0], letters[i]) << made[i];
  const PrfItem local = committed()->items->back();
  EXPECT_EQ(local.name, "Local File");
  EXPECT_EQ(local.desc, "");
  EXPECT_EQ(local.file, made[5] + ".yaml");
  EXPECT_TRUE(local.updated && *local.updated > 0);
  ASSERT_TRUE(local.option);
  EXPECT_EQ(local.option->merge, made[0]);
  EXPECT_EQ(local.option->groups, made[4]);
  EXPECT_EQ(committed()->current, made[5]);
  const std::string text = slurp(profile_file(*local.file));
  EXPECT_EQ(text, "# Profile Template for Clash Zelto\n\nproxies: []\n\nproxy-groups: []\n\nrules: []\n");
  EXPECT_EQ(text.size(), 77u);
  EXPECT_NE(slurp(home_ / "profiles.yaml").find(made[5]), std::string::npos);
  EXPECT_TRUE(events("profile-changed").empty());

  // An option naming a merge: four companions, the merge kept; the given text; a given uid is
  // announced (though the item gets its own).
  EXPECT_EQ(call("create_profile", {{"item", {{"type", "local"}, {"uid", "Lpage"}, {"name", "mine"},
                                              {"option", {{"merge", "mkeep"}, {"update_interval", 30}, {"user_agent", "ua"}}}}},
                                    {"fileData", "rules: []\n"}}),
            "ok null");
  const auto after = uids();
  ASSERT_EQ(after.size(), 11u);
  const PrfItem second = committed()->items->back();
  EXPECT_EQ(second.name, "mine");
  EXPECT_EQ(second.option->merge, "mkeep");
  EXPECT_EQ(second.option->update_interval, 30u);
  EXPECT_FALSE(second.option->user_agent);
  EXPECT_EQ(after[6][0], 's');
  EXPECT_EQ(slurp(profile_file(*second.file)), "rules: []\n");
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{"Lpage"}));
}

// A profile file that cannot be written whole (the process's file-size limit stands in for a full
// disk) fails with the write error and leaves no empty file that no list shows.
TEST_F(ProfileCommandsTest, AuditAFailedProfileWriteLeavesNoFile) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small{8192, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Json failed = value_of(call("create_profile", {{"item", {{"type", "local"}}}, {"fileData", std::string(64 * 1024, '#')}}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed.value("code", ""), "PROFILE_CREATE_FAILED") << failed.dump();
  EXPECT_TRUE(failed.value("detail", "").starts_with("failed to write to file \"L")) << failed.dump();
  std::set<std::string> listed;
  for (const auto& item : committed()->items.value_or(std::vector<PrfItem>{})) {
    EXPECT_NE(item.type, "local");
    if (item.file) listed.insert(*item.file);
  }
  for (const auto& e : fs::directory_iterator(home_ / "profiles"))
    EXPECT_TRUE(listed.contains(e.path().filename().string())) << "a file no list shows: " << e.path();
}

TEST_F(ProfileCommandsTest, CreationRefusals) {
  struct Row {
    Json item;
    std::string detail;
  } rows[] = {
      {{{"type", "merge"}}, "invalid profile item type \"merge\""},
      {{{"name", "no type"}}, "type should not be null"},
      {{{"type", "remote"}}, "url should not be null"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(value_of(call("create_profile", {{"item", r.item}})),
              (Json{{"code", "PROFILE_CREATE_FAILED"}, {"detail", r.detail}}))
        << r.item.dump();
  }
  EXPECT_TRUE(uids().empty());
  // A record its reader refuses never reaches the body.
  const std::string refused = call("create_profile", {{"item", {{"updated", "yesterday"}}}});
  EXPECT_TRUE(refused.starts_with("err \"invalid args `item` for command `create_profile`")) << refused;
}

// ---- import and update ----

class ProfileCommandsImport : public ProfileCommandsTest {
 protected:
  static std::vector<std::string> root_args() {
    return {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"};
  }
};

TEST_F(ProfileCommandsImport, AnUnreachableServerLeavesTheListAndNoAddressInTheLog) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::unused_loopback_port()) +
                          "/sub?token=s3cr3t-token";
  logging::ScopedCapture logs;
  const Json refused = value_of(call("import_profile", {{"url", url}}));
  EXPECT_EQ(refused["code"], "PROFILE_IMPORT_FAILED");
  EXPECT_TRUE(refused["detail"].get<std::string>().starts_with("导入订阅失败: ")) << refused.dump();
  EXPECT_EQ(refused["detail"].get<std::string>().find("s3cr3t"), std::string::npos) << refused.dump();
  EXPECT_TRUE(logs->contains("[导入订阅] 下载失败: "));
  for (const auto& line : logs->lines()) EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
  EXPECT_TRUE(uids().empty());
  EXPECT_TRUE(events("profile-changed").empty());
}

TEST_F(ProfileCommandsImport, ATls10ServerGetsTheLegacyMessageAlone) {
  testing_support::TestPki pki;
  auto args = pki.server_args();
  args.insert(args.end(), {"--max-tls", "1.0"});
  testing_support::ServerProcess srv(args);
  services->network.platform_ca_file = pki.ca();
  EXPECT_EQ(value_of(call("import_profile", {{"url", srv.url("/echo", "https")}})),
            (Json{{"code", "PROFILE_IMPORT_FAILED"},
                  {"detail", "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure"}}));
}

TEST_F(ProfileCommandsImport, AnImportedSubscriptionAndItsCompanions) {
  testing_support::ServerProcess srv(root_args());
  EXPECT_EQ(call("import_profile", {{"url", srv.url("/files/sub.yaml?token=abc")}}), "ok null");
  const auto made = uids();
  ASSERT_EQ(made.size(), 6u);
  EXPECT_EQ(std::string(1, made[0][0]) + made[1][0] + made[2][0] + made[3][0] + made[4][0] + made[5][0], "msrpgR");
  const PrfItem remote = committed()->items->back();
  EXPECT_EQ(committed()->current, remote.uid);
  EXPECT_TRUE(slurp(profile_file(*remote.file)).starts_with("proxies:"));
  EXPECT_EQ(events("profile-changed"), (std::vector<Json>{*remote.uid}));
  EXPECT_NE(slurp(home_ / "profiles.yaml").find(*remote.uid), std::string::npos);
  EXPECT_TRUE(run(services->next_update_time(*remote.uid)).has_value()) << "the timer schedules it";
  // A bad option record is the dispatcher's refusal.
  const std::string refused = call("import_profile", {{"url", srv.url("/files/sub.yaml")}, {"option", {{"with_proxy", 3}}}});
  EXPECT_TRUE(refused.starts_with("err \"invalid args `option` for command `import_profile`")) << refused;
}

// A subscription the profile readers would refuse (over the 64 MiB file limit, counted after the
// gzip coding is undone) is refused as it arrives: nothing is written, the list stays, an update
// from it keeps the good file, and an endless one stops at the limit.
TEST_F(ProfileCommandsImport, AuditSubscriptionsBeyondTheFileLimitAreRefusedBeforeAnythingIsWritten) {
  test_support::TempDir served;
  testing_support::ServerProcess srv({"--root", served.path.string()});
  // The most bytes one endless answer of the server sent before the client went away.
  auto endless_sent = [&] {
    utils::network::DownloadOptions stats;
    stats.url = srv.url("/stats");
    auto reply = run(utils::network::send_request({}, stats));
    if (!reply) return ~std::uint64_t{0};
    return Json::parse(reply->body).value("endless_sent", ~std::uint64_t{0});
  };
  constexpr std::uint64_t kOver = (std::uint64_t{64} << 20) + (std::uint64_t{1} << 20);
  for (const std::string& path : {"/profile/" + std::to_string(kOver), "/profile/" + std::to_string(kOver) + "?gzip"}) {
    const Json refused = value_of(call("import_profile", {{"url", srv.url(path)}}));
    EXPECT_EQ(refused.value("code", ""), "PROFILE_IMPORT_FAILED") << path;
    EXPECT_NE(refused.value("detail", "").find("response exceeded the 67108864 byte limit"), std::string::npos)
        << path << " " << refused.dump();
  }
  EXPECT_TRUE(uids().empty());
  EXPECT_TRUE(fs::is_empty(home_ / "profiles"));

  const Json endless = value_of(call("import_profile", {{"url", srv.url("/endless")}}));
  EXPECT_NE(endless.value("detail", "").find("byte limit"), std::string::npos) << endless.dump();
  EXPECT_LT(endless_sent(), std::uint64_t{96} << 20) << "the client stopped reading at the limit";
  EXPECT_TRUE(uids().empty());

  // A good subscription, then the server grows it past the limit: the update is refused and the
  // file the program reads stays as it was.
  put(served.path / "grow.yaml", "proxies: []\n");
  ASSERT_EQ(call("import_profile", {{"url", srv.url("/files/grow.yaml")}}), "ok null");
  const PrfItem remote = committed()->items->back();
  ASSERT_EQ(remote.type, "remote");
  const std::string good = slurp(profile_file(*remote.file));
  put(served.path / "grow.yaml", "proxies: []\n#" + std::string(kOver, 'a') + "\n");
  const Json update = value_of(call("update_profile", {{"index", *remote.uid}}));
  EXPECT_EQ(update.value("code", ""), "PROFILE_UPDATE_FAILED") << update.dump();
  EXPECT_EQ(slurp(profile_file(*remote.file)), good);
}

TEST_F(ProfileCommandsTest, UpdatingAnUnknownUid) {
  logging::ScopedCapture logs;
  EXPECT_EQ(value_of(call("update_profile", {{"index", "Rnone"}})),
            (Json{{"code", "PROFILE_UPDATE_FAILED"}, {"detail", "failed to get the profile item \"uid:Rnone\""}}));
  int lines = 0;
  for (const auto& l : logs->lines()) lines += l.message.find("update profile failed: ") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// ---- deletion, reordering, patching ----

TEST_F(ProfileCommandsTest, DeletingAnItemThatIsNotCurrent) {
  IProfiles list = with_companions();
  list.current = "L1";
  commit_list(list);
  EXPECT_EQ(call("delete_profile", {{"index", "R1"}}), "ok null");
  EXPECT_EQ(uids(), (std::vector<std::string>{"L1"}));
  EXPECT_EQ(committed()->current, "L1");
  for (const char* f : {"R1.yaml", "m1.yaml", "s1.js", "r1.yaml", "p1.yaml", "g1.yaml"})
    EXPECT_FALSE(fs::exists(profile_file(f))) << f;
  EXPECT_TRUE(fs::exists(profile_file("L1.yaml")));
  EXPECT_FALSE(fs::exists(home_ / "clash-zelto.yaml")) << "the core is not touched";
  EXPECT_EQ(services->activations, 0);
  EXPECT_TRUE(events("profile-changed").empty());
  EXPECT_EQ(tray_updates(), 1);
  EXPECT_EQ(slurp(home_ / "profiles.yaml").find("R1"), std::string::npos);

  // An unknown uid changes nothing.
  EXPECT_EQ(value_of(call("delete_profile", {{"index", "R1"}})),
            (Json{{"code", "PROFILE_DELETE_FAILED"}, {"detail", "failed to get the profile item \"uid:R1\""}}));
  EXPECT_TRUE(fs::exists(profile_file("L1.yaml")));
}

TEST_F(ProfileCommandsTest, ReorderMovesToTheOthersPlace) {
  struct Row {
    const char* active;
    const char* over;
    std::vector<std::string> order;
  } rows[] = {
      {"A", "C", {"B", "C", "A", "D"}},
      {"D", "B", {"A", "D", "B", "C"}},
      {"A", "A", {"A", "B", "C", "D"}},
  };
  for (const Row& r : rows) {
    IProfiles list;
    list.items = std::vector<PrfItem>{item("A", "local"), item("B", "local"), item("C", "local"), item("D", "local")};
    commit_list(list);
    fs::remove(home_ / "profiles.yaml");
    EXPECT_EQ(call("reorder_profile", {{"activeId", r.active}, {"overId", r.over}}), "ok null");
    EXPECT_EQ(uids(), r.order) << r.active << "->" << r.over;
    EXPECT_TRUE(fs::exists(home_ / "profiles.yaml")) << "saved, even when nothing moved";
  }
  fs::remove(home_ / "profiles.yaml");
  EXPECT_EQ(call("reorder_profile", {{"activeId", "A"}, {"overId", "nope"}}), "ok null");
  EXPECT_FALSE(fs::exists(home_ / "profiles.yaml")) << "an unknown id writes nothing";
}

TEST_F(ProfileCommandsTest, PatchRefusesEscapingFileNamesAndRefreshesTheTimerOnlyForItsSettings) {
  IProfiles list;
  PrfItem r = item("R1", "remote", "R1.yaml");
  r.option = PrfOption{};
  r.option->update_interval = 60;
  list.items = std::vector<PrfItem>{r};
  commit_list(list);
  for (const char* file : {"../x", "a\\b", ".."}) {
    EXPECT_EQ(value_of(call("patch_profile", {{"index", "R1"}, {"profile", {{"file", file}}}})),
              (Json{{"code", "PROFILE_UPDATE_FAILED"}, {"detail", "profile file must be a single filename"}}))
        << file;
  }
  EXPECT_EQ(value_of(call("patch_profile", {{"index", "nope"}, {"profile", {{"name", "x"}}}})),
            (Json{{"code", "PROFILE_UPDATE_FAILED"}, {"detail", "failed to find the profile item \"uid:nope\""}}));
  EXPECT_EQ(committed()->items->front().file, "R1.yaml");

  // A name alone, then the same interval: no timer refresh; a new interval, then a new auto-update
  // switch: one each, for the uid.
  EXPECT_EQ(call("patch_profile", {{"index", "R1"}, {"profile", {{"name", "renamed"}}}}), "ok null");
  EXPECT_EQ(call("patch_profile", {{"index", "R1"}, {"profile", {{"option", {{"update_interval", 60}}}}}}), "ok null");
  EXPECT_EQ(committed()->items->front().name, "renamed");
  EXPECT_EQ(call("patch_profile", {{"index", "R1"}, {"profile", {{"option", {{"update_interval", 120}}}}}}), "ok null");
  ASSERT_TRUE(app_->wait_for_emits(1));
  EXPECT_EQ(call("patch_profile", {{"index", "R1"}, {"profile", {{"option", {{"update_interval", 120}, {"allow_auto_update", false}}}}}}),
            "ok null");
  ASSERT_TRUE(app_->wait_for_emits(2));
  EXPECT_EQ(events("zelto://timer-updated"), (std::vector<Json>{"R1", "R1"}));
  EXPECT_EQ(committed()->items->front().option->allow_auto_update, false);
  EXPECT_EQ(services->generation_steps, 0);
  EXPECT_EQ(call("patch_profile", {{"index", "R1"}, {"profile", {{"selected", Json::array()}}}}), "ok null");
  EXPECT_EQ(services->generation_steps, 1);
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("renamed"), std::string::npos);
}

// ---- the editor's save, without the core ----

TEST_F(ProfileCommandsTest, SavesThatNeverReachTheCore) {
  IProfiles list = with_companions();
  list.current = "L1";  // R1's companions are not current related
  commit_list(list, "a: 1\n");
  const std::string before = slurp(profile_file("m1.yaml"));

  // Null: nothing at all.
  EXPECT_EQ(call("save_profile_file", {{"index", "Merge"}, {"fileData", nullptr}}), R"(ok {"status":"valid"})");
  EXPECT_TRUE(services->backups().empty());

  // A merge file that is no YAML: the outcome, the file byte for byte as before, the merge notice.
  const Json refused = value_of(call("save_profile_file", {{"index", "m1"}, {"fileData", "a: [1, 2\n"}}));
  EXPECT_EQ(refused["status"], "invalid") << refused.dump();
  EXPECT_EQ(refused["kind"], "yamlSyntax") << refused.dump();
  EXPECT_EQ(slurp(profile_file("m1.yaml")), before);
  EXPECT_EQ(notices(), (std::vector<std::string>{"config_validate::merge_syntax_error"}));

  // A new file whose text fails: no file left behind.
  fs::remove(profile_file("m1.yaml"));
  EXPECT_EQ(value_of(call("save_profile_file", {{"index", "m1"}, {"fileData", "a: [1, 2\n"}}))["status"], "invalid");
  EXPECT_FALSE(fs::exists(profile_file("m1.yaml")));

  // Accepted: the text stays, the core is not asked (not current related), no backup for m1.
  EXPECT_EQ(call("save_profile_file", {{"index", "m1"}, {"fileData", "b: 2\n"}}), R"(ok {"status":"valid"})");
  EXPECT_EQ(slurp(profile_file("m1.yaml")), "b: 2\n");
  EXPECT_FALSE(fs::exists(home_ / "clash-zelto.yaml"));
  EXPECT_TRUE(services->backups().empty());
  EXPECT_TRUE(refreshes().empty());

  // Unknown uid, item without file.
  EXPECT_EQ(call("save_profile_file", {{"index", "nope"}, {"fileData", "x"}}),
            R"(err {"detail":"failed to get the profile item \"uid:nope\""})");
  commit_list(IProfiles{std::nullopt, std::vector<PrfItem>{item("L9", "local")}});
  EXPECT_EQ(call("save_profile_file", {{"index", "L9"}, {"fileData", "x"}}), R"(err {"detail":"file field is null"})");
}

// The global script, which the current profile overrides with its own script item: checked in the
// script engine, kept, and a GlobalScript backup started, the core not asked.
TEST_F(ProfileCommandsTest, TheGlobalScriptBesideTheProfilesOwnTriggersTheBackupOnly) {
  IProfiles list = with_companions();
  list.items->push_back(item("Script", "script", "Script.js"));
  commit_list(list, "function main(config) { return config; }\n");
  const std::string good = "function main(config, profileName) {\n  return config;\n}\n";
  EXPECT_EQ(call("save_profile_file", {{"index", "Script"}, {"fileData", good}}), R"(ok {"status":"valid"})");
  EXPECT_EQ(slurp(profile_file("Script.js")), good);
  EXPECT_EQ(services->backups(), (std::vector<AutoBackupTrigger>{AutoBackupTrigger::GlobalScript}));
  EXPECT_FALSE(fs::exists(home_ / "clash-zelto.yaml"));
  // A script without main: put back, the script notice, no backup.
  const Json refused = value_of(call("save_profile_file", {{"index", "Script"}, {"fileData", "var x = 1;\n"}}));
  EXPECT_EQ(refused["kind"], "scriptMissingMain") << refused.dump();
  EXPECT_EQ(slurp(profile_file("Script.js")), good);
  EXPECT_EQ(services->backups().size(), 1u);
}

// Saves of one file run one at a time: whichever order a good and a bad text come in, the good one
// is what the file holds at the end.
TEST_F(ProfileCommandsTest, ConcurrentSavesOfOneFileKeepTheAcceptedText) {
  IProfiles list = with_companions();
  list.current = "L1";
  commit_list(list, "start: 0\n");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string good = "good: " + std::to_string(round) + "\n";
    auto a = invoke_handler(*services, CommandCall{"save_profile_file", {{"index", "m1"}, {"fileData", "bad: [\n"}}, "main", nullptr});
    auto b = invoke_handler(*services, CommandCall{"save_profile_file", {{"index", "m1"}, {"fileData", good}}, "main", nullptr});
    ASSERT_TRUE(a && b);
    auto ra = run(std::move(*a));
    auto rb = run(std::move(*b));
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(platform::shell::answer_tree(**ra).at("status"), "invalid");
    EXPECT_EQ(platform::shell::answer_tree(**rb).at("status"), "valid");
    EXPECT_EQ(slurp(profile_file("m1.yaml")), good);
  }
}

// ---- the switch's roll-back and the profile-file write ----

TEST_F(ProfileCommandsTest, FeatureCommandsRollBackWithoutAndWithAPreviousUid) {
  IProfiles list = with_companions();
  commit_list(list);
  fs::remove(home_ / "profiles.yaml");
  {
    // No previous uid: the draft goes, nothing logged or saved.
    store()->profiles()->edit_draft([](IProfiles& p) { p.current = "L1"; });
    logging::ScopedCapture logs;
    ASSERT_TRUE(run(restore_previous_profiles(std::nullopt)));
    EXPECT_FALSE(store()->profiles()->has_draft());
    EXPECT_EQ(committed()->current, "R1");
    EXPECT_FALSE(logs->contains("尝试恢复"));
    EXPECT_FALSE(fs::exists(home_ / "profiles.yaml"));
  }
  {
    // A previous uid: made current again at once, saved later.
    store()->profiles()->edit_draft([](IProfiles& p) { p.current = "R1"; });
    store()->profiles()->apply();
    store()->profiles()->edit_draft([](IProfiles& p) { p.current = "R1"; });
    logging::ScopedCapture logs;
    ASSERT_TRUE(run(restore_previous_profiles(std::string("L1"))));
    EXPECT_FALSE(store()->profiles()->has_draft());
    EXPECT_EQ(committed()->current, "L1");
    EXPECT_TRUE(logs->contains("尝试恢复到之前的配置: L1"));
    ASSERT_TRUE(wait_for_file_with("current: L1"));
  }
  {
    // A uid deleted meanwhile: committed as it is, saved.
    fs::remove(home_ / "profiles.yaml");
    ASSERT_TRUE(run(restore_previous_profiles(std::string("Rgone"))));
    EXPECT_EQ(committed()->current, "L1");
    ASSERT_TRUE(wait_for_file_with("current: L1"));
  }
}

TEST_F(ProfileCommandsTest, FeatureCommandsProfileFileWriteAndRemoval) {
  make_home();
  fs::create_directories(home_ / "profiles");
  const fs::path file = profile_file("w.yaml");
  // Written byte for byte, no header line added.
  auto write = [&](const fs::path& path, std::string text, bool keep) {
    auto done = run(write_profile_file(path, std::move(text), keep));
    EXPECT_TRUE(done.has_value()) << "joined";
    return done ? *done : std::expected<void, CommandError>{};
  };
  const std::string text = "a: 1\r\n\tb: \xE4\xB8\xAD\n";
  ASSERT_TRUE(write(file, text, true).has_value());
  EXPECT_EQ(slurp(file), text);
  ASSERT_TRUE(write(file, "", false).has_value());
  EXPECT_FALSE(fs::exists(file));
  // Removing a file that is not there: the system's text, no code.
  auto absent = write(file, "", false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), CommandError::from_text("No such file or directory"));
  // A folder that is not there.
  auto nowhere = write(home_ / "none" / "x.yaml", "x", true);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_FALSE(nowhere.error().code.has_value());
  EXPECT_NE(nowhere.error().detail.find("No such file or directory"), std::string::npos) << nowhere.error().detail;
}

// A writer killed in the middle of its write (here by the kernel, at its file-size limit) leaves the
// previous text in place.
TEST(ProfileCommandsWrite, AWriterKilledMidWriteLeavesTheOldFile) {
  test_support::TempDir tmp("tvn-profile-write");
  const fs::path file = tmp.path / "p.yaml";
  std::ofstream(file, std::ios::binary) << "old: text\n";
  const std::string big(1 << 20, 'x');
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)utils::help::write_atomic_sync(file, big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old: text\n");
}

}  // namespace
}  // namespace tolvane::cmd
