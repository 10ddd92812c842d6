/*
 * Makes two requests in turn: the trace supplies the region, the compliance page alone decides the
 * status.
 */
#include "libs/base/ascii.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/page.h"
#include "libs/media-unlock/region.h"

namespace tolvane::media_unlock {

runtime::Task<UnlockItem> check_chatgpt(CheckClient& client) {
  // The trace only costs the region when it fails; the compliance request comes strictly after it.
  auto trace_op = fetch_trace_region(client, client.endpoints().chatgpt_web + "/cdn-cgi/trace");
  std::optional<std::string> loc = co_await std::move(trace_op);
  std::optional<std::string> region;
  // Without a trace the region stays empty and the check goes on.
  if (loc) region = normalize_region(*loc);
  auto compliance_op = fetch_page_text(client, client.endpoints().chatgpt_api + "/compliance/cookie_requirements");
  std::optional<std::string> compliance = co_await std::move(compliance_op);
  std::string status = "Failed";
  // Lowercasing makes the match ignore case. A fetched page without the marker reads as "Yes"; no
  // page at all leaves "Failed".
  if (compliance)
    status = text_contains(ascii_lower(*compliance), "unsupported_country") ? "Unsupported Country/Region" : "Yes";
  co_return make_unlock_item(UNLOCK_SERVICE_NAMES[2], std::move(status), std::move(region));
}

}  // namespace tolvane::media_unlock
