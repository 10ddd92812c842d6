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
#include "src/utils/network/tests/unlock-check-test.h"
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

// The two Bilibili addresses join the stub's host to the path constants of the checks' own
// library, while the others are spelled out in full. The same strings serve as route keys and as
// the values compared with `stub_->urls()`, so a change of path or query in a check has to be
// matched here.
const std::string kMainland = "http://bilibili.test" + std::string(media_unlock::kBilibiliMainlandPath);
const std::string kHkMoTw = "http://bilibili.test" + std::string(media_unlock::kBilibiliHkMoTwPath);
const std::string kChatTrace = "http://chatgpt.test/cdn-cgi/trace";
const std::string kCompliance = "http://openai.test/compliance/cookie_requirements";
const std::string kClaudeTrace = "http://claude.test/cdn-cgi/trace";
const std::string kGemini = "http://gemini.test/";
const std::string kYoutube = "http://youtube.test/premium?hl=en";

// Adds a table runner to the shared fixture, which supplies `stub_`, `client_`, `rt_` and `check`.
class MediaUnlockChecks : public UnlockCheckTest {
 protected:
  // One row of a table: the routes, the check, and what its record says.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Route>> routes;
    CheckFn fn;
    std::string status;
    // Absent and empty are different results: a Claude trace without a loc line expects nullopt,
    // while `loc=` with nothing after it expects "".
    std::optional<std::string> region;
  };
  // Runs the rows in order against one stub. Nothing here clears the routes between rows, so a row
  // that needs another answer from an address must route that address again. The checks use
  // EXPECT, so one bad row does not hide the rows after it.
  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (const auto& [url, route] : c.routes) stub_->route(url, route);
      UnlockItem item = check(c.fn);
      EXPECT_EQ(item.status, c.status);
      EXPECT_EQ(item.region, c.region);
      EXPECT_TRUE(item.check_time.has_value());
    }
  }

};

// A reply that is delivered normally: the flags after the text keep their defaults. Rows that need
// a held, cut or refused reply spell out the whole Route.
Route body(std::string text, unsigned status = 200) { return Route{status, {}, std::move(text)}; }

// The verdict comes from the JSON `code` and not from the HTTP status: 412 with code 0 is still
// "Yes".
TEST_F(MediaUnlockChecks, BilibiliJudgesTheCodeAlone) {
  auto mainland = &media_unlock::check_bilibili_mainland;
  // Only the integers 0 and -10403 decide anything. 10403 without its sign, the string "0" and the
  // fraction 0.0 all end as "Failed", and so does a valid object with text after it, since the
  // whole body has to parse.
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
  stub_->route(kMainland, body(R"({"code":-10403})"));
  // The two routes give opposite codes, so a mix-up shows: if this check asked the mainland
  // address it would read -10403 and report "No".
  stub_->route(kHkMoTw, body(R"({"code":0})"));
  UnlockItem hk = check(&media_unlock::check_bilibili_hk_mo_tw);
  EXPECT_EQ(hk.name, "哔哩哔哩港澳台");
  EXPECT_EQ(hk.status, "Yes");
  // This check runs last on purpose, because the next line takes the newest recorded address to be
  // the mainland one.
  EXPECT_EQ(check(&media_unlock::check_bilibili_mainland).name, "哔哩哔哩大陆");
  EXPECT_EQ(stub_->urls().back(), kMainland);
}

TEST_F(MediaUnlockChecks, ChatgptClaudeAndGemini) {
  auto chatgpt = &media_unlock::check_chatgpt;
  auto claude = &media_unlock::check_claude;
  auto gemini = &media_unlock::check_gemini;
  // The last flag makes the stub give no answer at all, which differs from an empty 200.
  const Route refused{200, {}, "", false, false, true};
  // ChatGPT takes its status from the compliance page and its region from the trace, so a refused
  // compliance request still leaves JP in the record. Claude's code is trimmed and upper-cased
  // before it is judged: ` cn` becomes CN and gives "No". Gemini goes by the first code after
  // `2,1,200,`: a lower-case "hkg" there fails the check even though "USA" follows later.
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
  auto urls = stub_->urls();
  // The size is asserted first because the next lines index the vector. Entries 0 and 1 belong to
  // the first row of the table, the first check to run in this test.
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[0], kChatTrace);
  EXPECT_EQ(urls[1], kCompliance);
}

TEST_F(MediaUnlockChecks, YoutubePremiumStatusAndRegion) {
  auto youtube = &media_unlock::check_youtube_premium;
  // Status and region are found independently: the page with code 500 is "Failed" yet keeps DE
  // from its element. The region may come from a `"GL"` value or from the country-code element, in
  // lower case and with spaces around it. A refusal text counts on a 403, but "ad-free" on a 403
  // does not count as an offer.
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
  // Every check's first request is held: each batch of four waits out its limit at the stub.
  const std::vector<std::vector<std::string>> batches{
      {kMainland, kHkMoTw, kChatTrace, kClaudeTrace},
      {kGemini, kYoutube, "http://bahamut.test/ajax/getdeviceid.php", "http://fast.test/speedtest"},
      {"http://disneyapi.test/devices", "http://prime.test/",
       "http://spotify.test/api/content/v1/country-selector?platform=web&format=json", "http://tiktok.test/cdn-cgi/trace"},
  };
  // The last argument holds every reply. The body would make both Bilibili checks say "Yes" if it
  // ever got through, so the final "Failed" results also show that nothing was delivered.
  for (const auto& batch : batches)
    for (const std::string& url : batch) stub_->route(url, Route{200, {}, R"({"code":0})", true});
  // Spawned rather than blocked on, because this thread has to move the clock while the runner
  // waits.
  auto run = runtime::spawn(*rt_, media_unlock::check_all_unlock(client_, nullptr));
  std::size_t asked = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    // Requests are counted from the start of the run, so the waits below use 4, 8 and 12, while
    // the number in flight stays at 4.
    asked += 4;
    // All requests must have arrived and all timers must be set before the clock moves. A limit
    // set after the advance would count from the later time, and its request would stay held.
    ASSERT_TRUE(stub_->wait_requests(asked));
    ASSERT_TRUE(stub_->wait_in_flight(4));
    // Four limits, and in the second batch the speed test's own 30 s limit.
    ASSERT_TRUE(test_support::timers_settle_at(*clock, b == 1 ? 5 : 4));
    auto urls = stub_->urls();
    // The last four addresses are this batch. They are sorted because four concurrent requests
    // reach the stub in no fixed order.
    std::vector<std::string> now(urls.end() - 4, urls.end());
    std::sort(now.begin(), now.end());
    std::vector<std::string> expected = batches[b];
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
    clock->advance(15s);  // all four pass their limits: their connections go at once
    ASSERT_TRUE(stub_->wait_dropped(asked));
  }
  auto results = runtime::block_on(*rt_, run.join());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 12u);
  for (const UnlockItem& item : *results) EXPECT_EQ(item.status, "Failed") << item.name;
  // Twelve checks made twelve requests, so none went on to a second one: ChatGPT's compliance
  // address is never asked once the limit has ended its trace.
  EXPECT_EQ(stub_->urls().size(), 12u);
  EXPECT_EQ(stub_->max_in_flight(), 4u);
}

}  // namespace
}  // namespace tolvane::utils::network
