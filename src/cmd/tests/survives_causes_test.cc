// Every error answer keeps its cause: a subscription update names why the download failed (the
// status, the size bound, the time-out, the refused certificate), and a write that a full disk
// refuses names the system's reason, whichever command saved the file. The full disk is the
// process's file-size limit, which refuses a write as a full disk does, for root as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libs/test-support/temp-dir.h"
#include "platform/image/tests/icon-samples.h"
#include "src/cmd/tests/profile-fixture.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::cmd {
namespace {

using config::IProfiles;
using config::PrfItem;
using config::testing::FileSizeLimit;

class SurvivesCauses : public testing::ProfileBench<> {
 protected:
  // A remote item "Rcause" (not current, so no core update follows) that downloads from `url`.
  void remote_from(const std::string& url) {
    PrfItem remote = item("Rcause", "remote", "Rcause.yaml");
    remote.name = "Cause";
    remote.url = url;
    commit_list(IProfiles{std::nullopt, std::vector<PrfItem>{remote, item("L1", "local", "L1.yaml")}});
  }
  // The texts of the notices of one key sent so far.
  std::vector<std::string> notice_texts(const std::string& key) {
    std::vector<std::string> out;
    for (const Json& p : events("zelto://notice-message"))
      if (p.is_array() && p.size() >= 2 && p[0] == key) out.push_back(p[1].get<std::string>());
    return out;
  }
};

TEST_F(SurvivesCauses, AFailedUpdateNamesTheDownloadsReason) {
  test_support::TempDir served;
  testing_support::ServerProcess plain({"--root", served.path.string()});
  testing_support::TestPki pki;
  testing_support::ServerProcess tls(pki.server_args());
  testing_support::SilentServer silent;
  constexpr std::uint64_t kOver = (std::uint64_t{64} << 20) + 1;
  struct Row {
    std::string what, url;
    Json option;
    std::string cause;  // what the detail holds after "failed to fetch remote profile"
  };
  const std::vector<Row> rows = {
      {"a refused status", plain.url("/status/404"), nullptr, " with status 404 Not Found"},
      {"the size bound", plain.url("/profile/" + std::to_string(kOver)), nullptr,
       ": response exceeded the 67108864 byte limit"},
      // The certificate's issuer is no root the program knows: both verifiers refuse it.
      {"a refused certificate", tls.url("/status/200", "https"), nullptr, "SSL certificate problem"},
      // The download's own limit (curl's, in real time), at its lowest: one second per attempt.
      {"the time-out", silent.url("/sub.yaml"), Json{{"timeout_seconds", 1}}, "timed out after 1"},
  };
  for (const auto& row : rows) {
    remote_from(row.url);
    Json args{{"index", "Rcause"}};
    if (!row.option.is_null()) args["option"] = row.option;
    const Json refused = value_of(call("update_profile", args));
    const std::string detail = refused.value("detail", "");
    EXPECT_EQ(refused.value("code", ""), "PROFILE_UPDATE_FAILED") << row.what;
    EXPECT_TRUE(detail.starts_with("failed to fetch remote profile")) << row.what << ": " << detail;
    EXPECT_NE(detail.find(row.cause), std::string::npos) << row.what << ": " << detail;
    // The user's notice says the same.
    const auto shown = notice_texts("update_failed_even_with_clash");
    ASSERT_FALSE(shown.empty()) << row.what;
    EXPECT_EQ(shown.back(), "Cause - " + detail) << row.what;
  }
}

// The settings, a profile's file, a new profile and an icon, each saved onto a full disk: every
// answer ends with the system's words.
TEST_F(SurvivesCauses, AFullDiskAnswersWithTheSystemsReason) {
  test_support::TempDir served;
  put(served.path / "icon.png", platform::image::samples::encoded("png"));
  testing_support::ServerProcess srv({"--root", served.path.string()});
  commit_list(with_companions());
  const std::string big(64 * 1024, '#');
  struct Row {
    std::string command;
    Json args;
    std::string outer;  // the command's own words, which stay in front
  };
  const std::vector<Row> rows = {
      {"patch_zelto_config", {{"payload", {{"theme_mode", "dark"}}}}, ""},
      {"save_webdav_config", {{"url", "https://dav.example.test/" + big}, {"username", "u"}, {"password", "p"}}, ""},
      {"save_profile_file", {{"index", "L1"}, {"fileData", "rules: []\n" + big}}, ""},
      {"create_profile", {{"item", {{"type", "local"}}}, {"fileData", big}}, "failed to write to file \""},
      {"download_icon_cache", {{"url", srv.url("/files/icon.png")}, {"name", "full.png"}}, "Failed to write the icon"},
  };
  const std::string reason = std::strerror(EFBIG);
  for (const auto& row : rows) {
    std::string shown;
    {
      FileSizeLimit full(16);
      shown = call(row.command, row.args);
    }
    const std::string detail = value_of(shown).value("detail", "");
    EXPECT_TRUE(shown.starts_with("err ")) << row.command << ": " << shown;
    EXPECT_TRUE(detail.starts_with(row.outer)) << row.command << ": " << detail;
    EXPECT_NE(detail.find(": " + reason), std::string::npos) << row.command << ": " << detail;
  }
}

}  // namespace
}  // namespace tolvane::cmd
