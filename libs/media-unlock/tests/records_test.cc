// The records, the region texts, the check time, the reply records, the JSON search and the page
// scans: the pure parts of the streaming checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/base/space.h"
#include "libs/json/reader.h"
#include "libs/media-unlock/check-time.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/json-search.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/reply-records.h"
#include "libs/media-unlock/unlock-item.h"
#include "libs/runtime/manual-clock.h"

namespace tolvane::media_unlock {
namespace {

using namespace std::chrono;

const std::string kUS = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";  // the flag of US
// H is 7 letters after A and K is 10, so the last bytes are 0xA6 + 7 = 0xAD and 0xA6 + 10 = 0xB0.
const std::string kHK = "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0";
const std::string kGB = "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7";

// TZ for one test, put back after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    // The old value is copied before setenv may overwrite it. saved_ stays empty when TZ was not
    // set, which the destructor needs to tell "unset" from "set to empty".
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
  }
  // Guards in one scope are destroyed in reverse order, so stacked ones step back through the
  // zones to the first value.
  ~ScopedTz() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(MediaUnlockRecords, PendingListAndServiceIndex) {
  auto items = get_unlock_items();
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items.front().to_json(), R"({"name":"哔哩哔哩大陆","status":"Pending","region":null,"check_time":null})");
  EXPECT_EQ(items.back().name, "TikTok");
  // Two calls give equal lists, as pending records carry no check time.
  EXPECT_EQ(items, get_unlock_items());
  // These are byte counts: six characters of three UTF-8 bytes each make 18, and the seven of the
  // next name make 21.
  EXPECT_EQ(std::string_view(UNLOCK_SERVICE_NAMES[0]).size(), 18u);
  EXPECT_EQ(std::string_view(UNLOCK_SERVICE_NAMES[1]).size(), 21u);
  struct Row {
    std::string_view name;
    // 255 is the answer for an unknown name. Matching is exact, so another letter case, a trailing
    // blank and an empty name all miss.
    int index;
  } rows[] = {{"哔哩哔哩大陆", 0}, {"哔哩哔哩港澳台", 1}, {"Netflix", 7}, {"TikTok", 11}, {"netflix", 255},
              {"Netflix ", 255},  {"ChatGPT", 255},    {"YouTube", 255}, {"", 255}};
  for (const Row& r : rows) EXPECT_EQ(unlock_item_order(r.name), r.index) << r.name;
}

TEST(MediaUnlockRecords, BuildersStampTheTimeAndKeepTheRegionAsGiven) {
  // The manual clock and the UTC zone together make the stamped time a fixed text that can be
  // compared.
  runtime::ScopedManualClock clock;
  ScopedTz tz("UTC");
  auto a = make_unlock_item("Claude", "Yes", std::nullopt);
  auto b = make_unlock_item("Claude", "Yes", "");
  EXPECT_EQ(a.to_json(), R"({"name":"Claude","status":"Yes","region":null,"check_time":"2026-01-01 00:00:00"})");
  EXPECT_EQ(b.region, "");  // empty is present
  EXPECT_EQ(a.check_time, b.check_time);

  // This builder adds the flag itself, while an empty region stays empty and present.
  EXPECT_EQ(disney_plus_yes_item("US").region, kUS + "US");
  EXPECT_EQ(disney_plus_yes_item("").region, "");
  // "{}" is valid JSON without the token, so the record reports the HTTP status with its reason
  // phrase.
  auto failed = disney_plus_token_or_item(read_token_response("{}"), 403);
  ASSERT_TRUE(std::holds_alternative<UnlockItem>(failed));
  EXPECT_EQ(std::get<UnlockItem>(failed).status, "Failed (Cannot extract refresh token: 403 Forbidden)");
  EXPECT_EQ(std::get<UnlockItem>(failed).region, std::nullopt);
  // 299 has no standard reason phrase, which brings out the placeholder text.
  auto odd = disney_plus_token_or_item(read_token_response("x"), 299);
  EXPECT_EQ(std::get<UnlockItem>(odd).status, "Failed (Cannot extract refresh token: 299 <unknown status code>)");
  // A readable token comes back as the string alternative instead of a record, and the extra key
  // is ignored.
  auto token = disney_plus_token_or_item(read_token_response(R"({"refresh_token":"r1","x":[1]})"), 200);
  EXPECT_EQ(std::get<std::string>(token), "r1");
}

TEST(MediaUnlockRecords, CheckTimeIsLocalWallTime) {
  ScopedTz tz("Asia/Shanghai");
  // 20:30:15.999 UTC plus eight hours is 04:30:15 on the next day; the milliseconds are cut off,
  // not rounded up.
  auto at = sys_days{2025y / March / 7} + 20h + 30min + 15s + 999ms;
  EXPECT_EQ(local_time_string(at), "2025-03-08 04:30:15");
  ScopedTz berlin("Europe/Berlin");
  // Berlin is one hour ahead of UTC in winter, so 08:05:03 becomes 09:05:03.
  EXPECT_EQ(local_time_string(sys_days{2025y / March / 7} + 8h + 5min + 3s + 250ms), "2025-03-07 09:05:03");
  // Daylight-saving time: 01:00 UTC on 30 March is 03:00 summer time.
  EXPECT_EQ(local_time_string(sys_days{2025y / March / 30} + 1h), "2025-03-30 03:00:00");
  ScopedTz unknown("No/Such_Zone");
  EXPECT_EQ(local_time_string(sys_days{2025y / March / 7} + 23h + 59min + 59s), "2025-03-07 23:59:59");  // UTC
}

TEST(MediaUnlockRecords, RegionFlagsBeforeTheCodeAsGiven) {
  // The unchanged rows fail at different points: UK, EU and XK are capital letters but unassigned,
  // " US" has three bytes but one is a blank, and the accented letter is two bytes outside A to Z.
  // An already flagged text is ten bytes long, so neither length matches.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"US", kUS + "US"}, {"us", kUS + "us"}, {"usa", kUS + "usa"}, {"uS", kUS + "uS"}, {"HKG", kHK + "HKG"},
      {"GBR", kGB + "GBR"}, {"UK", "UK"},   {"EU", "EU"},   {"XK", "XK"},   {" US", " US"}, {"US ", "US "},
      {"", ""},           {"12", "12"},     {"U1", "U1"},   {"\xC3\xA9", "\xC3\xA9"}, {"Hong Kong", "Hong Kong"},
      {kUS + "US", kUS + "US"},
  };
  for (const Row& r : rows) EXPECT_EQ(normalize_region(r.in), r.out) << r.in;
  // Rows of the table: newer codes in, and alpha-3 codes to their alpha-2 flag.
  EXPECT_EQ(normalize_region("SSD").substr(0, 8), normalize_region("SS").substr(0, 8));
  // The first 8 bytes are the flag, two symbols of four bytes each. PRK shows that the alpha-2
  // code comes from the table and not from the first two letters, which would give PR.
  EXPECT_EQ(normalize_region("PRK").substr(0, 8), normalize_region("KP").substr(0, 8));
  // 8 flag bytes plus the 3 letters as given; an unrecognised code would come back with size 3.
  EXPECT_EQ(normalize_region("CUW").size(), 11u);
}

TEST(MediaUnlockRecords, ReplyRecordsReadByTheSharedRules) {
  // The positional form: a list of one element stands for the object.
  auto device = bahamut::read_device_response(R"(["id"])");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceid, "id");
  EXPECT_EQ(bahamut::read_device_response("[]").error().message(),
            "invalid length 0, expected struct DeviceResponse with 1 element at line 1 column 2");
  EXPECT_FALSE(bahamut::read_device_response(R"({"deviceid":5})"));
  EXPECT_FALSE(bahamut::read_device_response(R"({"assertion":"a"})"));  // the other check's key
  EXPECT_TRUE(disney::read_device_response(R"({"assertion":"a"})"));
  // Text after the value fails the read, while the blank and newline in the next case are allowed.
  EXPECT_FALSE(read_token_response(R"({"refresh_token":"t"} x)"));
  EXPECT_TRUE(read_token_response("{\"refresh_token\":\"t\"} \n"));

  // The unused keys "x" and "city" are skipped at their own levels.
  auto fast = read_fast_response(R"({"x":1,"targets":[{"location":{"country":"JP","city":"T"}}]})");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->targets.at(0).location.country, "JP");
  // An empty list is a valid answer with no targets, but a target without a country fails the
  // whole reply.
  EXPECT_TRUE(read_fast_response(R"({"targets":[]})"));
  EXPECT_FALSE(read_fast_response(R"({"targets":[{"location":{"city":"T"}}]})"));

  EXPECT_EQ(read_bilibili_response(R"({"code":-10403})")->code, -10403);
  // In turn: a fraction, a repeated key with equal values, a number in quotes, a page instead of
  // JSON, an empty body, trailing text and a missing member.
  for (const char* bad : {R"({"code":0.5})", R"({"code":0,"code":0})", R"({"code":"0"})", "<html>", "",
                          R"({"code":0} x)", R"({"message":"ok"})"})
    EXPECT_FALSE(read_bilibili_response(bad)) << bad;
  // Column 16 is the closing quote of the second key: the first member fills columns 2 to 9, the
  // comma is 10 and the key runs from 11 to 16.
  EXPECT_EQ(read_bilibili_response(R"({"code":0,"code":1})").error().message(),
            "duplicate field `code` at line 1 column 16");
}

TEST(MediaUnlockRecords, JsonSearchOwnMemberFirstThenByName) {
  // The hit is copied into a string of its own, because the parsed document ends with this lambda.
  auto find = [](std::string_view text, std::string_view key) {
    auto doc = json::parse_strict(text);
    EXPECT_TRUE(doc) << text;
    auto hit = find_json_string(*doc, key);
    return hit ? std::optional<std::string>(*hit) : std::nullopt;
  };
  // The object's own member wins although the nested one stands earlier in the text.
  EXPECT_EQ(find(R"({"x":{"countryCode":"DE"},"countryCode":"JP"})", "countryCode"), "JP");
  // A null is not a string, so the search goes on into the nested objects.
  EXPECT_EQ(find(R"({"countryCode":null,"a":{"countryCode":"DE"}})", "countryCode"), "DE");
  // Nested objects are searched in the order of their keys, not of the text: "a" comes before "b".
  EXPECT_EQ(find(R"({"b":{"countryCode":"B"},"a":{"countryCode":"A"}})", "countryCode"), "A");
  EXPECT_EQ(find(R"([{"x":1},{"countryCode":"SE"}])", "countryCode"), "SE");
  EXPECT_EQ(find(R"({"countryCode":5})", "countryCode"), std::nullopt);
  // A string value equal to the key is not a member of that name.
  EXPECT_EQ(find(R"("countryCode")", "countryCode"), std::nullopt);
  // The own member is an object and not a string, so it is searched like any other nested value.
  EXPECT_EQ(find(R"({"countryCode":{"countryCode":"IN"}})", "countryCode"), "IN");
  // The outer "true" is text and not a boolean, so the nested false is the answer. It must be
  // found as a present false, distinct from the nullopt of the next case.
  auto doc = json::parse_strict(R"({"a":{"inSupportedLocation":false},"inSupportedLocation":"true"})");
  EXPECT_EQ(find_json_bool(*doc, "inSupportedLocation"), false);
  EXPECT_EQ(find_json_bool(*json::parse_strict(R"({"inSupportedLocation":"true"})"), "inSupportedLocation"),
            std::nullopt);
}

TEST(MediaUnlockPage, TraceLinesAndQuotedValues) {
  EXPECT_EQ(trace_region("fl=1\nloc=JP\nip=2\n"), "JP");
  // The carriage return belongs to the line end and is dropped; without a newline after it, as two
  // cases further on, it stays in the value.
  EXPECT_EQ(trace_region("fl=1\r\nloc=JP\r\nip=2\r\n"), "JP");
  EXPECT_EQ(trace_region("fl=1\nloc=JP"), "JP");
  EXPECT_EQ(trace_region("fl=1\nloc=JP\r"), "JP\r");
  // The key must start its line and be in lower case.
  EXPECT_EQ(trace_region(" loc=JP\nLOC=US\n"), std::nullopt);
  EXPECT_EQ(trace_region("loc=\n"), "");
  // The first loc line decides, and its blanks are kept.
  EXPECT_EQ(trace_region("loc= us \nloc=JP\n"), " us ");

  EXPECT_EQ(extract_quoted_value(R"({"region":"US"})", "region"), "US");
  // Other text may stand between key and colon, and the no-break and ideographic spaces before the
  // value are skipped.
  EXPECT_EQ(extract_quoted_value("\"region\" x : \xC2\xA0\xE3\x80\x80\"US\"", "region"), "US");
  EXPECT_EQ(extract_quoted_value(R"({"region":""})", "region"), "");
  EXPECT_EQ(extract_quoted_value(R"({"region":null})", "region"), std::nullopt);
  // The key is matched with both its quotes, so longer names that contain it do not count.
  EXPECT_EQ(extract_quoted_value(R"({"subregion":"X","regionCode":"Y"})", "region"), std::nullopt);
  // The value ends at the next quote character whatever precedes it, which leaves the backslash as
  // its last character.
  EXPECT_EQ(extract_quoted_value(R"({"region":"U\"S"})", "region"), "U\\");
  EXPECT_EQ(extract_quoted_value(R"({"region":"US)", "region"), std::nullopt);
  EXPECT_EQ(extract_quoted_value(R"({"region":)", "region"), std::nullopt);
  // This is a text scan and not a JSON parse: "region" is a value here, and the scan goes on to
  // the next colon and returns what follows.
  EXPECT_EQ(extract_quoted_value(R"({"a":"region","b":"JP"})", "region"), "JP");
  EXPECT_TRUE(text_contains("", ""));
  EXPECT_FALSE(text_contains("AD-FREE", "ad-free"));
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 de\t\xC2\xA0"), "de");
}

TEST(MediaUnlockPage, GeminiAndYoutubePageDecisions) {
  // HKG is recognised but refused, and keeps its region. In the third row the lower-case code at
  // the first marker settles the result; the valid USA at the second marker is not tried. The
  // others lack a closing quote, three letters or the marker.
  struct Gemini {
    std::string page, status;
    std::optional<std::string> region;
  } gemini[] = {
      {R"(x,2,1,200,"HKG",y)", "No", kHK + "HKG"},
      {R"(,2,1,200,"TWN")", "Yes", normalize_region("TWN")},
      {R"(,2,1,200,"hkg" ,2,1,200,"USA")", "Failed", std::nullopt},
      {R"(,2,1,200,"US)", "Failed", std::nullopt},
      {R"(,2,1,200,"12A")", "Failed", std::nullopt},
      {"no marker", "Failed", std::nullopt},
  };
  for (const Gemini& g : gemini) {
    auto item = gemini_item(g.page);
    EXPECT_EQ(item.status, g.status) << g.page;
    EXPECT_EQ(item.region, g.region) << g.page;
  }

  EXPECT_EQ(youtube_premium_region(R"("GL":"us")"), "US");
  // A null GL has no quoted value, so countryCode is used; the empty GL in the next case is a
  // value and ends the search.
  EXPECT_EQ(youtube_premium_region(R"("GL":null,"countryCode":"jp")"), "JP");
  EXPECT_EQ(youtube_premium_region(R"("GL":"", "countryCode":"JP")"), "");
  // The JSON key wins over the page element, although the element comes first in the text.
  EXPECT_EQ(youtube_premium_region(R"(<i id="country-code"> de </i>"countryCode":"FR")"), "FR");
  // The element's text is trimmed and upper-cased.
  EXPECT_EQ(youtube_premium_region(R"(<i id="country-code"> de </i>)"), "DE");
  // A blank element gives no region, and the single-quoted one after it is not used instead.
  EXPECT_EQ(youtube_premium_region(R"(<i id="country-code">  </i><i id='country-code'>SE</i>)"), std::nullopt);
  // The double-quoted spelling is looked for first, wherever the two stand on the page.
  EXPECT_EQ(youtube_premium_region(R"(<i id='country-code'>SE</i><i id="country-code">NO</i>)"), "NO");
  // The text is read only up to the next tag, and here that is empty.
  EXPECT_EQ(youtube_premium_region(R"(<i id="country-code"><b>SE</b></i>)"), std::nullopt);

  // The refusal phrase beats both the premium text and the status code, so it gives "No" for 200
  // and 403 alike. Without it, 403 and 302 fail even when the page has a premium text, and a 200
  // page needs one of those texts in any letter case or the SPunlimited entry.
  struct Status {
    unsigned code;
    std::string page, status;
  } statuses[] = {
      {200, "Get YouTube Premium", "Yes"},
      {200, "premium is not available in your country. youtube premium", "No"},
      {403, "Premium is not available in your region", "No"},
      {403, "ad-free", "Failed"},
      {200, "", "Failed"},
      {200, "AD-FREE", "Yes"},
      {200, R"({"browseId":"SPunlimited"})", "Yes"},
      {302, "youtube premium", "Failed"},
  };
  for (const Status& s : statuses) EXPECT_EQ(youtube_premium_status(s.code, s.page), s.status) << s.page;
}

}  // namespace
}  // namespace tolvane::media_unlock
