// The checks of Bilibili, ChatGPT Web, Claude, Gemini and YouTube Premium against stub replies, and
// the runner's real requests held by the stub.
#include <gtest/gtest.h>

#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/unlock-stub.h"
#include "src/utils/network/unlock-client.h"

namespace tolvane::utils::network {
namespace {

using namespace std::chrono_literals;
using media_unlock::CheckClient;
using media_unlock::normalize_region;
using media_unlock::UnlockItem;
using testing_support::UnlockStub;
using Route = UnlockStub::Route;
using CheckFn = runtime::Task<UnlockItem> (*)(CheckClient&);

const std::string kMainland = "http://bilibili.test" + std::string(media_unlock::kBilibiliMainlandPath);
const std::string kHkMoTw = "http://bilibili.test" + std::string(media_unlock::kBilibiliHkMoTwPath);
const std::string kChatTrace = "http://chatgpt.test/cdn-cgi/trace";
const std::string kCompliance = "http://openai.test/compliance/cookie_requirements";
const std::string kClaudeTrace = "http://claude.test/cdn-cgi/trace";
const std::string kGemini = "http://gemini.test/";
const std::string kYoutube = "http://youtube.test/premium?hl=en";

class MediaUnlockChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
    previous_ = runtime::install_shared(rt_);
    saved_ = environment();
    NetworkEnvironment env = saved_;
    env.mixed_port = [port = stub_.port()]() -> runtime::Task<std::uint16_t> { co_return port; };
    set_environment(env);
    auto built = runtime::block_on(*rt_, build_unlock_http_client({"http://bilibili.test", "http://chatgpt.test",
                                                                   "http://openai.test", "http://claude.test",
                                                                   "http://gemini.test", "http://youtube.test"}));
    ASSERT_TRUE(built);
    client_ = *built;
  }
  void TearDown() override {
    client_.reset();
    set_environment(saved_);
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  UnlockItem check(CheckFn fn) { return runtime::block_on(*rt_, fn(*client_)).value(); }

  // One row of a table: the routes, the check, and what its record says.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Route>> routes;
    CheckFn fn;
    std::string status;
    std::optional<std::string> region;
  };
  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (const auto& [url, route] : c.routes) stub_.route(url, route);
      UnlockItem item = check(c.fn);
      EXPECT_EQ(item.status, c.status);
      EXPECT_EQ(item.region, c.region);
      EXPECT_TRUE(item.check_time.has_value());
    }
  }

  UnlockStub stub_;
  std::shared_ptr<runtime::Runtime> rt_, previous_;
  NetworkEnvironment saved_;
  std::shared_ptr<CheckClient> client_;
};

Route body(std::string text, unsigned status = 200) { return Route{status, {}, std::move(text)}; }

TEST_F(MediaUnlockChecks, BilibiliJudgesTheCodeAlone) {
  auto mainland = &media_unlock::check_bilibili_mainland;
  expect({
      {"code 0 with HTTP 412", {{kMainland, body(R"({"code":0,"message":"x"})", 412)}}, mainland, "Yes", std::nullopt},
      {"-10403", {{kMainland, body(R"({"code":-10403,"region":"CN"})")}}, mainland, "No", std::nullopt},
      {"10403", {{kMainland, body(R"({"code":10403})")}}, mainland, "Failed", std::nullopt},
      {"a string", {{kMainland, body(R"({"code":"0"})")}}, mainland, "Failed", std::nullopt},
      {"a fraction", {{kMainland, body(R"({"code":0.0})")}}, mainland, "Failed", std::nullopt},
      {"an HTML page", {{kMainland, body("<html>busy</html>", 503)}}, mainland, "Failed", std::nullopt},
      {"text after the object", {{kMainland, body(R"({"code":0} more)")}}, mainland, "Failed", std::nullopt},
      {"no answer", {{kMainland, Route{200, {}, "", false, false, true}}}, mainland, "Failed", std::nullopt},
  });
  // The two editions are separate requests with their own names and queries.
  stub_.route(kMainland, body(R"({"code":-10403})"));
  stub_.route(kHkMoTw, body(R"({"code":0})"));
  UnlockItem hk = check(&media_unlock::check_bilibili_hk_mo_tw);
  EXPECT_EQ(hk.name, "哔哩哔哩港澳台");
  EXPECT_EQ(hk.status, "Yes");
  EXPECT_EQ(check(&media_unlock::check_bilibili_mainland).name, "哔哩哔哩大陆");
  EXPECT_EQ(stub_.urls().back(), kMainland);
}

TEST_F(MediaUnlockChecks, ChatgptClaudeAndGemini) {
  auto chatgpt = &media_unlock::check_chatgpt;
  auto claude = &media_unlock::check_claude;
  auto gemini = &media_unlock::check_gemini;
  const Route refused{200, {}, "", false, false, true};
  expect({
      {"ChatGPT: trace JP, plain compliance",
       {{kChatTrace, body("fl=1\nloc=JP\nip=1\n")}, {kCompliance, body(R"({"ok":true})", 403)}},
       chatgpt, "Yes", normalize_region("JP")},
      {"ChatGPT: no loc line, marker in capitals",
       {{kChatTrace, body("fl=1\n")}, {kCompliance, body(R"({"error":"UNSUPPORTED_COUNTRY"})")}},
       chatgpt, "Unsupported Country/Region", std::nullopt},
      {"ChatGPT: compliance refused", {{kChatTrace, body("loc=JP")}, {kCompliance, refused}}, chatgpt, "Failed",
       normalize_region("JP")},
      {"Claude: loc= cn", {{kClaudeTrace, body("loc= cn\n")}}, claude, "No", normalize_region("CN")},
      {"Claude: empty loc", {{kClaudeTrace, body("loc=\n")}}, claude, "Yes", ""},
      {"Claude: TW", {{kClaudeTrace, body("loc=TW\n")}}, claude, "Yes", normalize_region("TW")},
      {"Claude: no loc line", {{kClaudeTrace, body("ip=1\n")}}, claude, "Failed", std::nullopt},
      {"Gemini: HKG", {{kGemini, body(R"(a,2,1,200,"HKG",b)")}}, gemini, "No", normalize_region("HKG")},
      {"Gemini: TWN on a 403", {{kGemini, body(R"(a,2,1,200,"TWN")", 403)}}, gemini, "Yes", normalize_region("TWN")},
      {"Gemini: first code small", {{kGemini, body(R"(,2,1,200,"hkg",2,1,200,"USA")")}}, gemini, "Failed",
       std::nullopt},
  });
  // The trace strictly before the compliance request.
  auto urls = stub_.urls();
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[0], kChatTrace);
  EXPECT_EQ(urls[1], kCompliance);
}

TEST_F(MediaUnlockChecks, YoutubePremiumStatusAndRegion) {
  auto youtube = &media_unlock::check_youtube_premium;
  expect({
      {"offered", {{kYoutube, body(R"(<title>YouTube Premium</title>"GL":"us")")}}, youtube, "Yes",
       normalize_region("US")},
      {"refused on a 403", {{kYoutube, body("Premium is not available in your region", 403)}}, youtube, "No",
       std::nullopt},
      {"403 with only ad-free", {{kYoutube, body("ad-free", 403)}}, youtube, "Failed", std::nullopt},
      {"empty 200", {{kYoutube, body("")}}, youtube, "Failed", std::nullopt},
      {"element code", {{kYoutube, body(R"(youtube premium <span id="country-code"> de </span>)")}}, youtube, "Yes",
       normalize_region("DE")},
      {"element code on a 500", {{kYoutube, body(R"(<span id="country-code">de</span>)", 500)}}, youtube, "Failed",
       normalize_region("DE")},
  });
}

TEST_F(MediaUnlockChecks, TheRunnerKeepsFourRequestsInFlightAndDropsThoseOverTheLimit) {
  runtime::ScopedManualClock clock;
  for (const std::string& url : {kMainland, kHkMoTw, kChatTrace, kClaudeTrace, kGemini, kYoutube})
    stub_.route(url, Route{200, {}, R"({"code":0})", true});
  auto run = runtime::spawn(*rt_, media_unlock::check_all_unlock(client_, nullptr));
  ASSERT_TRUE(stub_.wait_in_flight(4));
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 4));
  auto first = stub_.urls();
  std::sort(first.begin(), first.end());
  std::vector<std::string> expected{kMainland, kHkMoTw, kChatTrace, kClaudeTrace};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first, expected);
  clock->advance(15s);  // all four pass their limits: their connections go at once
  ASSERT_TRUE(stub_.wait_dropped(4));
  ASSERT_TRUE(stub_.wait_in_flight(2));  // Gemini and YouTube; the six checks not built send nothing
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 2));
  clock->advance(15s);
  auto results = runtime::block_on(*rt_, run.join());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 12u);
  for (const UnlockItem& item : *results) EXPECT_EQ(item.status, "Failed") << item.name;
  EXPECT_TRUE(stub_.wait_dropped(6));
  EXPECT_EQ(stub_.max_in_flight(), 4u);
}

}  // namespace
}  // namespace tolvane::utils::network
