/*
 * Asks one address per region and judges the answer by the code in its JSON body; both public
 * checks differ only in service name and path.
 */
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/reply-records.h"

namespace tolvane::media_unlock {

runtime::Task<UnlockItem> check_bilibili(CheckClient& client, std::string_view name, std::string url) {
  // The coroutine's own copy, so the name used after the await does not depend on the caller's
  // buffer.
  std::string owned_name(name);
  auto op = client.send(CheckRequest::get(std::move(url)));
  auto reply = co_await std::move(op);
  std::string status = "Failed";
  if (reply) {
    // The HTTP status plays no part: an error page with a JSON body is judged by its code.
    if (auto record = read_bilibili_response(reply->body)) {
      // 0 gives "Yes" and -10403 gives "No"; any other code, like an unreadable body, leaves
      // "Failed".
      if (record->code == 0) status = "Yes";
      else if (record->code == -10403) status = "No";
    }
  }
  co_return make_unlock_item(owned_name, std::move(status), std::nullopt);
}

runtime::Task<UnlockItem> check_bilibili_mainland(CheckClient& client) {
  return check_bilibili(client, UNLOCK_SERVICE_NAMES[0], client.endpoints().bilibili_api + std::string(kBilibiliMainlandPath));
}

runtime::Task<UnlockItem> check_bilibili_hk_mo_tw(CheckClient& client) {
  return check_bilibili(client, UNLOCK_SERVICE_NAMES[1], client.endpoints().bilibili_api + std::string(kBilibiliHkMoTwPath));
}

}  // namespace tolvane::media_unlock
