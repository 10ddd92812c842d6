#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/reply-records.h"

namespace tolvane::media_unlock {
namespace {

constexpr std::string_view kBahamutName = UNLOCK_SERVICE_NAMES[6];

CheckRequest bahamut_request(std::string url) {
  CheckRequest r = CheckRequest::get(std::move(url));
  // Set on the request, so it replaces the client's own.
  r.headers.emplace_back("User-Agent", std::string(kBahamutUserAgent));
  return r;
}

}  // namespace

std::optional<std::string_view> bahamut_geo(std::string_view page) { return value_after_marker(page, "data-geo=\""); }

runtime::Task<UnlockItem> check_bahamut_anime(CheckClient& client) {
  const std::string& site = client.endpoints().bahamut_web;
  // Only bodies decide; no step looks at a status code.
  auto device_op = client.send(bahamut_request(site + "/ajax/getdeviceid.php"));
  auto device_reply = co_await std::move(device_op);
  if (!device_reply) co_return make_unlock_item(kBahamutName, "Failed", std::nullopt);
  auto device = bahamut::read_device_response(device_reply->body);
  if (!device) co_return make_unlock_item(kBahamutName, "Failed", std::nullopt);

  // The device id goes into the query as it came, unescaped.
  auto token_op = client.send(bahamut_request(site + "/ajax/token.php?adID=89422&sn=37783&device=" + device->deviceid));
  auto token_reply = co_await std::move(token_op);
  if (!token_reply || token_reply->body.find("animeSn") == std::string::npos)
    co_return make_unlock_item(kBahamutName, "No", std::nullopt);

  auto page_op = client.send(bahamut_request(site + "/"));
  auto page = co_await std::move(page_op);
  std::optional<std::string> region;
  if (page)
    if (auto geo = bahamut_geo(page->body)) region = normalize_region(*geo);
  co_return make_unlock_item(kBahamutName, "Yes", std::move(region));
}

}  // namespace tolvane::media_unlock
