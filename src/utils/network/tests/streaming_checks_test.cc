// The checks of Bahamut Anime, Netflix, Prime Video, Spotify, TikTok and Disney+ against stub
// replies through the real check client, and a full run of all twelve checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "libs/logging/capture.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/unlock-check-test.h"
#include "src/utils/network/tests/unlock-stub.h"
#include "src/utils/network/unlock-client.h"

namespace tolvane::utils::network::streaming_checks {
namespace {

using media_unlock::CheckClient;
using media_unlock::normalize_region;
using media_unlock::UnlockItem;
using testing_support::UnlockStub;
using Route = UnlockStub::Route;

const std::string kDevice = "http://bahamut.test/ajax/getdeviceid.php";
// Ends in device=abc, so the check finds this route only after reading the id "abc" out of the
// device reply.
const std::string kToken = "http://bahamut.test/ajax/token.php?adID=89422&sn=37783&device=abc";
const std::string kAnimePage = "http://bahamut.test/";
const std::string kSpeed = "http://fast.test/speedtest";
// The two titles probed side by side. kRegionPage is a third title, asked only for the region.
const std::string kTitleA = "http://netflix.test/title/81280792";
const std::string kTitleB = "http://netflix.test/title/70143836";
const std::string kRegionPage = "http://netflix.test/title/80018499";
const std::string kPrime = "http://prime.test/";
const std::string kSpotify = "http://spotify.test/api/content/v1/country-selector?platform=web&format=json";
const std::string kTrace = "http://tiktok.test/cdn-cgi/trace";
const std::string kTikTokHome = "http://tiktok.test/";
const std::string kDevices = "http://disneyapi.test/devices";
const std::string kExchange = "http://disneyapi.test/token";
const std::string kGraph = "http://disneyapi.test/graph/v1/device/graphql";
const std::string kSite = "http://disneyplus.test/";
// A different host from kSite: the Disney+ check turns to this page when the GraphQL reply is no
// use.
const std::string kMainPage = "http://www.disneyplus.test/";

// The status comes last and defaults to 200, so a row names it only when it pairs a body with an
// unusual status.
Route body(std::string text, unsigned status = 200) { return Route{status, {}, std::move(text)}; }
Route status(unsigned code) { return Route{code, {}, ""}; }
Route redirect(unsigned code, std::string to) { return Route{code, {{"Location", std::move(to)}}, ""}; }
// The last flag makes the request fail without a reply, so the 200 in front is not seen by the
// check.
const Route kRefused{200, {}, "", false, false, true};
// The status and headers arrive but the body ends early. The request succeeds and only reading the
// body fails, which some checks report differently from a refused connection.
Route cut(std::string text, unsigned code = 200) { return Route{code, {}, std::move(text), false, true}; }

class StreamingCheck : public UnlockCheckTest {
 protected:
  // One row: the routes of a fresh stub, the check, what its record says.
  struct Case {
    // Names the row in the failure output through SCOPED_TRACE.
    std::string what;
    // The addresses this row answers; a row lists just the steps its check is expected to reach.
    std::vector<std::pair<std::string, Route>> routes;
    std::string status;
    // nullopt means no region was found, while "" means one was found and it was empty. The
    // comparison keeps the two apart.
    std::optional<std::string> region;
  };
  // Each row runs on a stub and a client of its own, so no row sees another's routes or cookies.
  void expect(CheckFn fn, const std::string& name, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Must come before the routes are set, because it replaces the stub they are set on.
      fresh_stub();
      for (const auto& [url, route] : c.routes) stub_->route(url, route);
      UnlockItem item = check(fn);
      EXPECT_EQ(item.name, name);
      EXPECT_EQ(item.status, c.status);
      EXPECT_EQ(item.region, c.region);
      EXPECT_TRUE(item.check_time.has_value());
    }
  }
  // The addresses asked of the current stub, so the list starts anew with each fresh_stub().
  std::vector<std::string> urls() const { return stub_->urls(); }

};

TEST_F(StreamingCheck, BahamutAnime) {
  const Route device = body(R"({"deviceid":"abc","x":1})");
  const Route token = body(R"({"animeSn":1})");
  // The check has three steps: a device id, a token page that must contain "animeSn", and the main
  // page for the region. The first two decide the status, the third can only add a region. HTTP
  // status codes are not looked at: a 500 and a 403 with usable bodies still end in "Yes". The id
  // must be a JSON string, the token text is matched with its case, and a data-geo value needs its
  // closing quote.
  expect(&media_unlock::check_bahamut_anime, "Bahamut Anime",
         {
             {"all good, TW", {{kDevice, device}, {kToken, token}, {kAnimePage, body(R"(<div data-geo="TW">)")}}, "Yes",
              normalize_region("TW")},
             {"lower-case value as found", {{kDevice, device}, {kToken, token}, {kAnimePage, body(R"(data-geo="tw")")}},
              "Yes", normalize_region("tw")},
             {"no deviceid", {{kDevice, body(R"({"device":"abc"})")}}, "Failed", std::nullopt},
             {"a numeric deviceid", {{kDevice, body(R"({"deviceid":12})")}}, "Failed", std::nullopt},
             {"not JSON", {{kDevice, body("<html>")}}, "Failed", std::nullopt},
             {"device refused", {{kDevice, kRefused}}, "Failed", std::nullopt},
             {"an error status with a good body goes on",
              {{kDevice, body(R"({"deviceid":"abc"})", 500)}, {kToken, body("animeSn", 403)}, {kAnimePage, body("")}},
              "Yes", std::nullopt},
             {"token in another case", {{kDevice, device}, {kToken, body("AnimeSn")}}, "No", std::nullopt},
             {"token refused", {{kDevice, device}, {kToken, kRefused}}, "No", std::nullopt},
             {"main page unreachable", {{kDevice, device}, {kToken, token}, {kAnimePage, kRefused}}, "Yes", std::nullopt},
             {"empty geo value", {{kDevice, device}, {kToken, token}, {kAnimePage, body(R"(data-geo="")")}}, "Yes", ""},
             {"no closing quote", {{kDevice, device}, {kToken, token}, {kAnimePage, body(R"(data-geo="TW)")}}, "Yes",
              std::nullopt},
         });

  // The token address ends with the device id, the device reply's cookie goes with both later
  // requests, and all three carry the Windows user agent.
  fresh_stub();
  stub_->route(kDevice, Route{200, {{"Set-Cookie", "nologinuser=c1; Path=/"}}, R"({"deviceid":"abc"})"});
  // The token and page replies set no cookie, so the one seen later can only come from the device
  // reply.
  stub_->route(kToken, token);
  stub_->route(kAnimePage, body(R"(data-geo="TW")"));
  ASSERT_EQ(check(&media_unlock::check_bahamut_anime).status, "Yes");
  auto seen = stub_->requests();
  // Exactly three, in the order device, token, page; the indexes below rely on it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].url.ends_with("device=abc"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("User-Agent"), std::string(media_unlock::kBahamutUserAgent)) << i;
    EXPECT_EQ(seen[i].header("Cookie").has_value(), i > 0) << i;
  }
  // Only the name and value go back; the Path attribute stays with the client.
  EXPECT_EQ(seen[2].header("Cookie"), "nologinuser=c1");
}

TEST_F(StreamingCheck, Netflix) {
  // The speed test comes first: a 403 there is final, and a country in its first target settles
  // the check, even with status 500. Otherwise both titles are asked. Two 404s mean originals
  // only, a 403 from either means "No", and a 200 or 301 from one is enough for "Yes" even beside
  // a 404 or 500. Other pairs are reported with both statuses, title A first. The 302 row names
  // 302 itself, so title redirects are not followed. After a "Yes" the region page's Location
  // gives the region.
  expect(&media_unlock::check_netflix, "Netflix",
         {
             {"speed test 403", {{kSpeed, status(403)}}, "No (IP Banned By Netflix)", std::nullopt},
             {"500 with one target", {{kSpeed, body(R"({"targets":[{"location":{"country":"SG"}}]})", 500)}}, "Yes",
              normalize_region("SG")},
             {"no targets, both 404", {{kSpeed, body(R"({"targets":[]})")}, {kTitleA, status(404)}, {kTitleB, status(404)}},
              "Originals Only", std::nullopt},
             {"not JSON, 200 and 403", {{kSpeed, body("<html>")}, {kTitleA, status(200)}, {kTitleB, status(403)}}, "No",
              std::nullopt},
             {"probe A 403 first", {{kSpeed, kRefused}, {kTitleA, status(403)}, {kTitleB, status(200)}}, "No",
              std::nullopt},
             {"302 and 302", {{kSpeed, kRefused}, {kTitleA, redirect(302, "/x")}, {kTitleB, redirect(302, "/x")}},
              "Failed (状态码: 302 Found_302 Found)", std::nullopt},
             {"599 and 404", {{kSpeed, kRefused}, {kTitleA, status(599)}, {kTitleB, status(404)}},
              "Failed (状态码: 599 <unknown status code>_404 Not Found)", std::nullopt},
             {"probe A no answer", {{kSpeed, kRefused}, {kTitleA, kRefused}, {kTitleB, status(200)}}, "Failed",
              std::nullopt},
             {"301 and 500, the region page's locale",
              {{kSpeed, kRefused},
               {kTitleA, redirect(301, "http://netflix.test/sg-zh/title/81280792")},
               {kTitleB, status(500)},
               {kRegionPage, redirect(301, "http://netflix.test/sg-zh/title/80018499")}},
              "Yes", normalize_region("sg")},
             {"404 and 200, no location",
              {{kSpeed, kRefused}, {kTitleA, status(404)}, {kTitleB, status(200)}, {kRegionPage, status(200)}}, "Yes",
              normalize_region("us")},
             {"region page unreachable",
              {{kSpeed, kRefused}, {kTitleA, status(404)}, {kTitleB, status(200)}, {kRegionPage, kRefused}},
              "Yes (但无法获取区域)", std::nullopt},
         });
}

TEST_F(StreamingCheck, NetflixLogsItsThreeFailuresAndAsksBothTitlesAtOnce) {
  // Set up before the check starts, so none of its log lines are missed.
  logging::ScopedCapture capture;
  stub_->route(kSpeed, body("not json"));
  // The fourth field holds the reply back until release() is called for the address.
  stub_->route(kTitleA, Route{404, {}, "", true});
  stub_->route(kTitleB, Route{200, {}, "", true});
  stub_->route(kRegionPage, kRefused);
  // Spawned rather than run with check(), which would block here while the test still has to
  // release the replies.
  auto run = runtime::spawn(*rt_, media_unlock::check_netflix(*client_));
  // Both title pages wait at the stub together before either is answered.
  ASSERT_TRUE(stub_->wait_in_flight(2));
  // Needed for the check to finish: the join below waits for both title replies.
  stub_->release(kTitleA);
  stub_->release(kTitleB);
  // join() hands back a result that may itself have failed, hence the ASSERT before the item is
  // used.
  auto item = runtime::block_on(*rt_, run.join());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, "Yes (但无法获取区域)");
  std::vector<std::string> errors;
  for (const auto& line : capture->lines()) {
    // Lines of other levels may occur in this part; only the errors are counted.
    if (line.level != logging::Level::Error) continue;
    errors.push_back(line.message);
    EXPECT_EQ(line.target, "app");
    EXPECT_EQ(logging::module_path_of(line.file), "libs::media_unlock::netflix");
  }
  // One error for the speed test body that is no JSON and one for the refused region page. The
  // third failure, a refused speed test, cannot happen in the same run and follows below.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("[Network] 解析 Fast.com API 响应失败: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("[Network] 获取 Netflix 区域信息失败: ")) << errors[1];

  // Without this the lines of the first run would be counted again below.
  capture->clear();
  fresh_stub();
  stub_->route(kSpeed, kRefused);
  stub_->route(kTitleA, status(404));
  stub_->route(kTitleB, status(404));
  EXPECT_EQ(check(&media_unlock::check_netflix).status, "Originals Only");
  // Counts lines of every level. Two 404s end the check without asking for the region page, so the
  // refused speed test is all there is to log.
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_TRUE(capture->lines()[0].message.starts_with("[Network] Fast.com API 请求失败: "));
}

TEST_F(StreamingCheck, NetflixRegionCodeFromTheLocation) {
  struct Row {
    std::optional<std::string_view> location;
    std::string code;
  };
  // The code is the path piece right after the host, up to its first '-': "sg-zh" gives "sg". It
  // is not checked against known countries, so "title" comes back as it is, and case is kept. A
  // missing header, a path without a host, an empty piece or one with bytes outside ASCII gives
  // "us".
  for (const Row& r : std::vector<Row>{
           {std::nullopt, "us"},
           {"https://www.netflix.com/sg-zh/title/80018499", "sg"},
           {"https://www.netflix.com/title/80018499", "title"},
           {"/sg", "us"},
           {"https://www.netflix.com/-zh/title", "us"},
           {"https://www.netflix.com/JP", "JP"},
           {"https://www.netflix.com/d\xc3\xa9/title", "us"},
           {"https://www.netflix.com//x", "us"},
       })
    EXPECT_EQ(media_unlock::netflix_region_code(r.location), r.code) << r.location.value_or("(none)");
}

TEST_F(StreamingCheck, PrimeVideo) {
  // The page is searched as text, whatever its status: a 403 with a territory is still "Yes". The
  // restriction marker wins over a territory on the same page. The territory marker must match to
  // the character, so a blank after the colon or a missing closing quote is a page error, while an
  // empty value counts as found. A refused request and a body cut short have messages of their
  // own.
  expect(&media_unlock::check_prime_video, "Prime Video",
         {
             {"403 with a territory", {{kPrime, body(R"({"currentTerritory":"DE"})", 403)}}, "Yes", normalize_region("DE")},
             {"both markers", {{kPrime, body(R"(isServiceRestricted "currentTerritory":"DE")")}},
              "No (Service Not Available)", std::nullopt},
             {"lower case kept", {{kPrime, body(R"("currentTerritory":"us")")}}, "Yes", normalize_region("us")},
             {"empty territory", {{kPrime, body(R"("currentTerritory":"")")}}, "Yes", ""},
             {"a blank after the colon", {{kPrime, body(R"("currentTerritory": "DE")")}}, "Failed (PAGE ERROR)",
              std::nullopt},
             {"marker at the very end", {{kPrime, body(R"(x"currentTerritory":")")}}, "Failed (PAGE ERROR)", std::nullopt},
             {"empty page", {{kPrime, body("")}}, "Failed (PAGE ERROR)", std::nullopt},
             {"refused", {{kPrime, kRefused}}, "Failed (Network Connection)", std::nullopt},
             {"body cut short", {{kPrime, cut(R"("currentTerritory":"DE")")}}, "Failed (Cannot Read Response)",
              std::nullopt},
         });
}

TEST_F(StreamingCheck, Spotify) {
  // The address after the redirect, whose first path piece carries the region.
  const std::string se = "http://spotify.test/se-sv/api/content/v1/country-selector";
  // The region in the final address wins over the one in the body: /se-sv/ with "FR" in the body
  // gives SE. An address that still starts with /api has no region, so the body's countryCode is
  // used, and an empty code there means none. That is also why a body cut short after the redirect
  // still gives "Yes" with a region. A 451 is a "No" that keeps its region, and the refusal text
  // is found in any case.
  expect(&media_unlock::check_spotify, "Spotify",
         {
             {"redirected to se-sv, body FR", {{kSpotify, redirect(302, se)}, {se, body(R"({"countryCode":"FR"})")}}, "Yes",
              normalize_region("SE")},
             {"at /api, fr in the body", {{kSpotify, body(R"({"countryCode":"fr"})")}}, "Yes", normalize_region("FR")},
             {"at /api, empty code", {{kSpotify, body(R"({"countryCode":""})")}}, "Yes", std::nullopt},
             {"451", {{kSpotify, body(R"({"countryCode":"CN"})", 451)}}, "No", normalize_region("CN")},
             {"500", {{kSpotify, body("", 500)}}, "Failed", std::nullopt},
             {"refusal in capitals", {{kSpotify, body("NOT AVAILABLE IN YOUR COUNTRY")}}, "No", std::nullopt},
             {"unreadable 200 body", {{kSpotify, redirect(302, se)}, {se, cut(R"({"countryCode":"FR"})")}}, "Yes",
              normalize_region("SE")},
             {"refused", {{kSpotify, kRefused}}, "Failed", std::nullopt},
         });
  // Nothing stands before the '-', so the region is empty.
  EXPECT_EQ(media_unlock::spotify_region_from_url("https://www.spotify.com/-en/x"), "");
  // Only the lower-case "api" is passed over; in capitals it is taken for a region.
  EXPECT_EQ(media_unlock::spotify_region_from_url("https://www.spotify.com/API/x"), "API");
  // The query is cut off before the piece is turned to capitals.
  EXPECT_EQ(media_unlock::spotify_region_from_url("https://www.spotify.com/premium?x=1"), "PREMIUM");
  // The body marker allows no blank after the colon.
  EXPECT_EQ(media_unlock::spotify_region_from_body(R"("countryCode": "US")"), std::nullopt);
}

TEST_F(StreamingCheck, TikTok) {
  // The trace page is asked first and the home page only when the trace does not settle the check.
  // What each page gives is combined: a trace 403 stays "No" while the region comes from home, and
  // a trace 500 leaves the status to home while its own region is kept. A loc= line is not read as
  // a region, so the first row needs the home page, where "us-east" is cut to US. Without a region
  // and without a home page the result is "Failed", even though the trace answered 200.
  expect(&media_unlock::check_tiktok, "TikTok",
         {
             {"trace lines, home us-east", {{kTrace, body("fl=1\nloc=US\n")}, {kTikTokHome, body(R"({"region":"us-east"})")}},
              "Yes", normalize_region("US")},
             {"trace 403, home JP", {{kTrace, body("", 403)}, {kTikTokHome, body(R"("region":"JP")")}}, "No",
              normalize_region("JP")},
             {"trace with a region", {{kTrace, body(R"({"region":"US"})")}}, "Yes", normalize_region("US")},
             {"trace 500 with a region, home plain", {{kTrace, body(R"("region":"US")", 500)}, {kTikTokHome, body("hi")}},
              "Yes", normalize_region("US")},
             {"trace 200 without region, home unreachable", {{kTrace, body("fl=1\n")}, {kTikTokHome, kRefused}}, "Failed",
              std::nullopt},
             {"both unreachable", {{kTrace, kRefused}, {kTikTokHome, kRefused}}, "Failed", std::nullopt},
             {"blanks around the colon", {{kTrace, body(R"("region" : "jp")")}}, "Yes", normalize_region("JP")},
         });
  // A region on the trace page ends the check after one request.
  fresh_stub();
  stub_->route(kTrace, body(R"({"region":"US"})"));
  ASSERT_EQ(check(&media_unlock::check_tiktok).status, "Yes");
  // The home page has no route here and must not be asked.
  EXPECT_EQ(urls(), std::vector<std::string>{kTrace});
  // The refusal text is matched in any case and turns a 200 into "No".
  EXPECT_EQ(media_unlock::tiktok_status(200, "Access DENIED"), "No");
  EXPECT_EQ(media_unlock::tiktok_status(204, ""), "Yes");
  // The status is judged before the text: a 500 is "Failed" even with the refusal in its body.
  EXPECT_EQ(media_unlock::tiktok_status(500, "access denied"), "Failed");
  // The part before the '-' is empty, which counts as no region.
  EXPECT_EQ(media_unlock::tiktok_region(R"("region":"-x")"), std::nullopt);
}

TEST_F(StreamingCheck, DisneyPlus) {
  const Route device = body(R"({"assertion":"as-1"})");
  const Route token = body(R"({"refresh_token":"rt-1"})");
  const Route site = status(200);
  // The same as body(); the name only marks the GraphQL replies in the rows.
  auto graph = [](std::string text, unsigned code = 200) { return body(std::move(text), code); };
  // Each step needs something from the one before: the device reply gives an assertion, the
  // exchange a refresh token, and GraphQL the country and the supported flag. A device 403 or
  // "forbidden-location" in the token reply means a ban, even beside a usable value. "JP" is "Yes"
  // whatever the flag or the site says; other countries go by the flag, which must be a JSON
  // boolean, so the string "true" is unknown. The main page is the way out when GraphQL gives an
  // error status or an empty body, and its region is marked as such.
  expect(&media_unlock::check_disney_plus, "Disney+",
         {
             {"proxy down", {{kDevices, kRefused}}, "Failed (Network Connection)", std::nullopt},
             {"device 403", {{kDevices, body(R"({"assertion":"a"})", 403)}}, "No (IP Banned By Disney+)", std::nullopt},
             {"device HTML", {{kDevices, body("<html>")}}, "Failed (Cannot extract assertion)", std::nullopt},
             {"token with forbidden-location", {{kDevices, device}, {kExchange, body(R"({"refresh_token":"r","x":"forbidden-location"})")}},
              "No (IP Banned By Disney+)", std::nullopt},
             {"token 401 JSON error", {{kDevices, device}, {kExchange, body(R"({"error":"unauthorized"})", 401)}},
              "Failed (Cannot extract refresh token: 401 Unauthorized)", std::nullopt},
             {"token 403 cut short", {{kDevices, device}, {kExchange, cut("x", 403)}}, "Failed (Cannot read token response)",
              std::nullopt},
             {"site unreachable, US true", {{kDevices, device}, {kExchange, token}, {kSite, kRefused},
                                            {kGraph, graph(R"({"countryCode":"US","inSupportedLocation":true})")}},
              "No", std::nullopt},
             {"site unreachable, JP", {{kDevices, device}, {kExchange, token}, {kSite, kRefused},
                                       {kGraph, graph(R"({"countryCode":"JP","inSupportedLocation":false})")}},
              "Yes", normalize_region("JP")},
             {"US true", {{kDevices, device}, {kExchange, token}, {kSite, site},
                          {kGraph, graph(R"({"data":{"x":{"countryCode":"US","inSupportedLocation":true}}})")}},
              "Yes", normalize_region("US")},
             {"US false", {{kDevices, device}, {kExchange, token}, {kSite, site},
                           {kGraph, graph(R"({"countryCode":"US","inSupportedLocation":false})")}},
              "Soon", normalize_region("US") + "（即将上线）"},
             {"US without the flag", {{kDevices, device}, {kExchange, token}, {kSite, site},
                                      {kGraph, graph(R"({"countryCode":"US","inSupportedLocation":"true"})")}},
              "Failed (Unknown region status for US)", std::nullopt},
             {"GraphQL 403, main page DE", {{kDevices, device}, {kExchange, token}, {kSite, site},
                                            {kGraph, graph("", 403)}, {kMainPage, body(R"({"region":"DE"})")}},
              "Yes", normalize_region("DE") + " (from main page)"},
             {"GraphQL 403, no region", {{kDevices, device}, {kExchange, token}, {kSite, site},
                                         {kGraph, graph("", 403)}, {kMainPage, body("<html>")}},
              "Failed (GraphQL: 403 Forbidden)", std::nullopt},
             {"GraphQL 200 empty", {{kDevices, device}, {kExchange, token}, {kSite, site}, {kGraph, graph("")},
                                    {kMainPage, kRefused}},
              "Failed (GraphQL: 200 OK)", std::nullopt},
             {"GraphQL blanks", {{kDevices, device}, {kExchange, token}, {kSite, site}, {kGraph, graph("   ")},
                                 {kMainPage, kRefused}},
              "Failed (Invalid GraphQL Response)", std::nullopt},
             {"GraphQL without a country", {{kDevices, device}, {kExchange, token}, {kSite, site},
                                            {kGraph, graph(R"({"errors":[]})")}, {kMainPage, kRefused}},
              "No", std::nullopt},
             {"lower-case jp is no Japan", {{kDevices, device}, {kExchange, token}, {kSite, site},
                                            {kGraph, graph(R"({"countryCode":"jp","inSupportedLocation":true})")}},
              "Yes", normalize_region("jp")},
         });
}

TEST_F(StreamingCheck, DisneyPlusWireFormsAndThePreviewFlag) {
  const std::string preview = "http://disneyplus.test/preview/home";
  const std::string capital = "http://disneyplus.test/Preview/home";
  // A 500 with an assertion goes on. The blank and the slash are there to show the form encoding:
  // "a b/c" is sent as a+b%2Fc.
  stub_->route(kDevices, body(R"({"assertion":"a b/c"})", 500));
  // The token decodes to r"1, so it has to be escaped again when it is put into the GraphQL body.
  stub_->route(kExchange, body(R"({"refresh_token":"r\"1"})"));
  stub_->route(kSite, redirect(302, preview));
  stub_->route(preview, status(200));
  stub_->route(kGraph, body(R"({"countryCode":"US","inSupportedLocation":true})"));
  // "No" although the country is supported: the site led to its /preview page.
  EXPECT_EQ(check(&media_unlock::check_disney_plus).status, "No");
  auto seen = stub_->requests();
  // Device, token, site, the preview page the redirect led to, and GraphQL. The followed redirect
  // is a request of its own, which puts GraphQL at index 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  // Compared byte for byte, so the order of the keys counts as well as their values.
  EXPECT_EQ(seen[0].body,
            R"({"applicationRuntime":"chrome","attributes":{},"deviceFamily":"browser","deviceProfile":"windows"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&latitude=0&longitude=0&platform="
            "browser&subject_token=a+b%2Fc&subject_token_type=urn%3Abamtech%3Aparams%3Aoauth%3Atoken-type%3Adevice");
  // The exchange is a form post, unlike the device request, which sends JSON.
  EXPECT_EQ(seen[1].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[4].body,
            R"({"query":"mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { )"
            R"(activeSession { sessionId } } }","variables":{"input":{"refreshToken":"r\"1"}}})");
  // The client token goes to the three API requests only.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    bool api = seen[i].url.starts_with("http://disneyapi.test/");
    EXPECT_EQ(seen[i].header("authorization"), api ? std::optional<std::string>("Bearer test-client-token")
                                                    : std::nullopt)
        << seen[i].url;
  }
  // Requests one at a time.
  EXPECT_EQ(stub_->max_in_flight(), 1u);

  // "Preview" in capitals is not the preview page.
  fresh_stub();
  // An empty assertion is accepted and passed on, whereas a reply without one fails the check.
  stub_->route(kDevices, body(R"({"assertion":""})"));
  stub_->route(kExchange, body(R"({"refresh_token":"r"})"));
  stub_->route(kSite, redirect(302, capital));
  stub_->route(capital, status(200));
  stub_->route(kGraph, body(R"({"countryCode":"US","inSupportedLocation":true})"));
  EXPECT_EQ(check(&media_unlock::check_disney_plus).status, "Yes");
  // The '&' straight after the '=' shows that the field was sent with an empty value and not left
  // out.
  EXPECT_TRUE(stub_->requests()[1].body.find("&subject_token=&") != std::string::npos);
}

TEST_F(StreamingCheck, DisneyPlusMainPageWithAnEmptyRegion) {
  stub_->route(kDevices, body(R"({"assertion":"a"})"));
  stub_->route(kExchange, body(R"({"refresh_token":"r"})"));
  stub_->route(kSite, status(200));
  // An error status with no body is what sends the check to the main page.
  stub_->route(kGraph, body("", 500));
  stub_->route(kMainPage, body(R"("region":"")"));
  UnlockItem item = check(&media_unlock::check_disney_plus);
  EXPECT_EQ(item.status, "Yes");
  // The empty region is kept and the suffix, which starts with a blank, is added to it.
  EXPECT_EQ(item.region, " (from main page)");
}

// All twelve real checks against one stub: twelve records, each from its own service's requests.
class StreamingCheckFullRun : public StreamingCheck {};

TEST_F(StreamingCheckFullRun, TwelveRealChecksAnswerTwelveRecords) {
  // The two Bilibili checks share a host and differ only by path, so each needs its own route and
  // code; -10403 is the refusal.
  stub_->route("http://bilibili.test" + std::string(media_unlock::kBilibiliMainlandPath), body(R"({"code":0})"));
  stub_->route("http://bilibili.test" + std::string(media_unlock::kBilibiliHkMoTwPath), body(R"({"code":-10403})"));
  stub_->route("http://chatgpt.test/cdn-cgi/trace", body("loc=JP\n"));
  stub_->route("http://openai.test/compliance/cookie_requirements", body("{}"));
  stub_->route("http://claude.test/cdn-cgi/trace", body("loc=US\n"));
  stub_->route("http://gemini.test/", body(R"(,2,1,200,"USA")"));
  stub_->route("http://youtube.test/premium?hl=en", body(R"(YouTube Premium "GL":"us")"));
  stub_->route(kDevice, body(R"({"deviceid":"abc"})"));
  stub_->route(kToken, body("animeSn"));
  stub_->route(kAnimePage, body(R"(data-geo="TW")"));
  // The country settles the Netflix check here, which is why the title pages have no routes.
  stub_->route(kSpeed, body(R"({"targets":[{"location":{"country":"SG"}}]})"));
  stub_->route(kDevices, body(R"({"assertion":"a"})"));
  stub_->route(kExchange, body(R"({"refresh_token":"r"})"));
  stub_->route(kSite, status(200));
  // A usable GraphQL reply, so the Disney+ main page needs no route either.
  stub_->route(kGraph, body(R"({"countryCode":"US","inSupportedLocation":true})"));
  stub_->route(kPrime, body(R"("currentTerritory":"DE")"));
  stub_->route(kSpotify, body(R"({"countryCode":"FR"})"));
  // The region on the trace page ends the TikTok check before its home page.
  stub_->route(kTrace, body(R"({"region":"US"})"));
  std::vector<UnlockItem> streamed;
  std::mutex mu;
  auto results = runtime::block_on(*rt_, media_unlock::check_all_unlock(client_, [&](const UnlockItem& item) {
                                     // The runtime has threads of its own and the callback may be
                                     // called from them, so the list is filled under a lock.
                                     std::lock_guard lock(mu);
                                     streamed.push_back(item);
                                   }));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 12u);
  // The same records in the same order: what was reported on the way matches the final list.
  EXPECT_EQ(streamed, *results);
  std::map<std::string, UnlockItem> by_name;
  // A repeated name would overwrite the earlier record, so the size check below proves that all
  // twelve names differ.
  for (const UnlockItem& item : *results) by_name[item.name] = item;
  ASSERT_EQ(by_name.size(), 12u);
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> expected{
      {"哔哩哔哩大陆", {"Yes", std::nullopt}},
      {"哔哩哔哩港澳台", {"No", std::nullopt}},
      {"ChatGPT Web", {"Yes", normalize_region("JP")}},
      {"Claude", {"Yes", normalize_region("US")}},
      {"Gemini", {"Yes", normalize_region("USA")}},
      {"YouTube Premium", {"Yes", normalize_region("US")}},
      {"Bahamut Anime", {"Yes", normalize_region("TW")}},
      {"Netflix", {"Yes", normalize_region("SG")}},
      {"Disney+", {"Yes", normalize_region("US")}},
      {"Prime Video", {"Yes", normalize_region("DE")}},
      {"Spotify", {"Yes", normalize_region("FR")}},
      {"TikTok", {"Yes", normalize_region("US")}},
  };
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    // ASSERT, because by_name[name] would otherwise add a blank record for a missing name and the
    // comparisons would blame the wrong thing.
    ASSERT_TRUE(by_name.count(name));
    EXPECT_EQ(by_name[name].status, want.first);
    EXPECT_EQ(by_name[name].region, want.second);
  }
  // Every service's own host was asked: no record came from a check that sends nothing.
  std::set<std::string> hosts;
  for (const std::string& url : urls()) hosts.insert(url.substr(0, url.find('/', 7)));
  for (const char* host : {"http://bilibili.test", "http://chatgpt.test", "http://openai.test", "http://claude.test",
                           "http://gemini.test", "http://youtube.test", "http://bahamut.test", "http://fast.test",
                           "http://disneyapi.test", "http://disneyplus.test", "http://prime.test", "http://spotify.test",
                           "http://tiktok.test"})
    EXPECT_TRUE(hosts.count(host)) << host;
  // The checks run side by side, but at most four requests may be open at the stub at any moment.
  EXPECT_LE(stub_->max_in_flight(), 4u);
}

}  // namespace
}  // namespace tolvane::utils::network::streaming_checks
