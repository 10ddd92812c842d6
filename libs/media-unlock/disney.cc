/*
 * Runs a chain in which one reply feeds the next request: device registration yields an assertion,
 * the token exchange turns it into a refresh token, and the GraphQL refresh answers with a country
 * and a support flag. These steps must keep their order, and a failure in the first two ends the
 * check with a status of its own. The site probe before the refresh only sets a flag that is
 * weighed at the end. When the refresh yields no country, the main page's region is tried before
 * the stored failure is reported.
 */
#include "libs/encoding/form-urlencoded.h"
#include "libs/json/reader.h"
#include "libs/json/writer.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/json-search.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/reply-records.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::string_view kDisneyName = UNLOCK_SERVICE_NAMES[8];
constexpr std::string_view kRefreshQuery =
    "mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { activeSession { "
    "sessionId } } }";

UnlockItem item(std::string status, std::optional<std::string> region = std::nullopt) {
  return make_unlock_item(kDisneyName, std::move(status), std::move(region));
}

// A POST to the device API with the client token; the token goes nowhere else.
CheckRequest api_request(CheckClient& client, std::string_view path, std::string_view type, std::string body) {
  CheckRequest r;
  r.method = "POST";
  r.url = client.endpoints().disney_api + std::string(path);
  r.headers.emplace_back("authorization", "Bearer " + client.endpoints().disney_device_api_token);
  r.headers.emplace_back("content-type", std::string(type));
  r.body = std::move(body);
  return r;
}

// Compact JSON with members in ascending byte order of their names.
std::string device_body() {
  json::Writer w;
  w.begin_object();
  w.key("applicationRuntime").string("chrome");
  w.key("attributes").begin_object().end_object();
  w.key("deviceFamily").string("browser");
  w.key("deviceProfile").string("windows");
  w.end_object();
  return w.take();
}

// Takes the assertion as the device reply gave it. The serializer does the escaping, so a value
// encoded beforehand would be escaped twice.
std::string token_form(const std::string& assertion) {
  return encoding::form_urlencoded_serialize({
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"latitude", "0"},
      {"longitude", "0"},
      {"platform", "browser"},
      {"subject_token", assertion},
      {"subject_token_type", "urn:bamtech:params:oauth:token-type:device"},
  });
}

// Builds {"query":…,"variables":{"input":{"refreshToken":…}}}. The objects are closed innermost
// first: input and variables together, then the outer one.
std::string refresh_body(const std::string& refresh_token) {
  json::Writer w;
  w.begin_object();
  w.key("query").string(kRefreshQuery);
  w.key("variables").begin_object().key("input").begin_object().key("refreshToken").string(refresh_token);
  w.end_object().end_object();
  w.end_object();
  return w.take();
}

// Whether the main site sent the browser to a preview or unavailable page (or could not be reached).
runtime::Task<bool> site_unavailable(CheckClient& client) {
  CheckRequest r = CheckRequest::get(client.endpoints().disney_site + "/");
  // The decision rests on the final address alone, so no body is needed.
  r.read = BodyRead::None;
  r.keep_unread = true;
  auto op = client.send(std::move(r));
  auto reply = co_await std::move(op);
  // An unreachable site counts as unavailable. This matters only once the refresh has named a
  // country other than JP; it then makes the result "No".
  if (!reply) co_return true;
  co_return text_contains(reply->final_url, "preview") || text_contains(reply->final_url, "unavailable");
}

}  // namespace

// An absent result leaves the caller's own failure standing. A region found here gives "Yes"
// without any support flag, and the suffix in the region field shows where it came from.
runtime::Task<std::optional<UnlockItem>> check_disney_main_page(CheckClient& client) {
  auto op = fetch_page_text(client, client.endpoints().disney_page + "/");
  auto text = co_await std::move(op);
  if (!text) co_return std::nullopt;
  auto region = extract_quoted_value(*text, "region");
  if (!region) co_return std::nullopt;
  co_return item("Yes", normalize_region(*region) + " (from main page)");
}

runtime::Task<UnlockItem> check_disney_plus(CheckClient& client) {
  CheckRequest device_request = api_request(client, "/devices", "application/json", device_body());
  device_request.read = BodyRead::Bytes;
  device_request.keep_unread = true;
  auto device_op = client.send(std::move(device_request));
  auto device_reply = co_await std::move(device_op);
  if (!device_reply) co_return item("Failed (Network Connection)");
  // Judged from the status before the body is looked at, so a 403 with an unreadable body is still
  // reported as a ban. The token step below tests in the opposite order.
  if (device_reply->status == 403) co_return item("No (IP Banned By Disney+)");
  // With keep_unread set, a reply can arrive without its body, so body_read is tested before
  // parsing. Both an unread and an unparsable body end in the same status below.
  auto device = device_reply->body_read ? disney::read_device_response(device_reply->body)
                                        : Result<disney::DeviceResponse>(fail("failed to read the response body"));
  if (!device) co_return item("Failed (Cannot extract assertion)");

  CheckRequest token_request =
      api_request(client, "/token", "application/x-www-form-urlencoded", token_form(device->assertion));
  token_request.keep_unread = true;
  auto token_op = client.send(std::move(token_request));
  auto token_reply = co_await std::move(token_op);
  if (!token_reply) co_return item("Failed (Network Connection)");
  // The body is read before the ban test, so an unreadable 403 is a read failure.
  if (!token_reply->body_read) co_return item("Failed (Cannot read token response)");
  const std::string& token_text = token_reply->body;
  // A ban can also show in the text of a reply with another status, so the phrases are tested
  // beside the 403 and before a token is looked for.
  if (token_reply->status == 403 || text_contains(token_text, "forbidden-location") ||
      text_contains(token_text, "403 ERROR"))
    co_return item("No (IP Banned By Disney+)");
  auto token = disney_plus_token_or_item(read_token_response(token_text), token_reply->status);
  // The variant holds either the token or a finished record. The record has to leave here, because
  // std::get<std::string> below would throw on it.
  if (auto* failed = std::get_if<UnlockItem>(&token)) co_return std::move(*failed);
  std::string refresh_token = std::get<std::string>(std::move(token));

  auto site_op = site_unavailable(client);
  bool unavailable = co_await std::move(site_op);

  CheckRequest refresh = api_request(client, "/graph/v1/device/graphql", "application/json", refresh_body(refresh_token));
  refresh.keep_unread = true;  // an unreadable body reads as empty
  auto refresh_op = client.send(std::move(refresh));
  auto refresh_reply = co_await std::move(refresh_op);
  if (!refresh_reply) co_return item("Failed (Network Connection)");

  // The chain below sets either failure or country, never both and never neither, so the fallback
  // can report failure without testing it.
  std::string failure;
  std::optional<std::string> country;
  std::optional<bool> supported;
  const std::string& text = refresh_reply->body;
  if (refresh_reply->status < 200 || refresh_reply->status > 299 || text.empty()) {
    failure = "Failed (GraphQL: " + status_display(refresh_reply->status) + ")";
  } else if (auto doc = json::parse_strict(text); !doc) {
    failure = "Failed (Invalid GraphQL Response)";
  } else if (auto code = find_json_string(*doc, "countryCode"); !code) {
    failure = "No";
  } else {
    // The found code is a view into doc, which lives only as long as this if chain; the copy is
    // what later steps use.
    country = std::string(*code);
    supported = find_json_bool(*doc, "inSupportedLocation");
  }
  // A region on the main page outweighs all three failures, including the "No" given when the
  // reply has no countryCode.
  if (!country) {
    auto fallback_op = check_disney_main_page(client);
    auto fallback = co_await std::move(fallback_op);
    if (fallback) co_return std::move(*fallback);
    co_return item(std::move(failure));
  }
  // Japan is served whatever the flags say; then a preview site means no service here.
  if (*country == "JP") co_return disney_plus_yes_item(*country);
  // Tested before the support flag, so a country flagged as supported still ends in "No" when the
  // site probe failed or landed on such a page.
  if (unavailable) co_return item("No");
  // A missing flag is kept apart from a false one: missing gives this failure, false falls through
  // to "Soon". The test also guards the dereference on the next line.
  if (!supported) co_return item("Failed (Unknown region status for " + *country + ")");
  if (*supported) co_return disney_plus_yes_item(*country);
  co_return item("Soon", normalize_region(*country) + "（即将上线）");
}

}  // namespace tolvane::media_unlock
