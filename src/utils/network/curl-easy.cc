/*
 * Sets up libcurl, grows request header lists, and reduces a transfer's header lines to the latest
 * response block, flagging when the final one ends.
 */
#include "src/utils/network/curl-easy.h"

#include "libs/base/ascii.h"

namespace tolvane::utils::network {

void init_curl_once() {
  // The static's initializer runs once even if several threads arrive together.
  [[maybe_unused]] static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
}

Status append_header(curl_slist*& list, const std::string& line) {
  // On failure curl returns null and leaves the old list intact, so `list` keeps its value and can
  // still be freed.
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (!grown) return fail("failed to add a request header to the HTTP client");
  list = grown;
  return {};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void ResponseHead::read_line(std::string_view line, bool following) {
  // A new status line (redirects, 1xx) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    // Digits accumulate from zero: "HTTP/1.1 302 Found" gives 3, 30, then 302.
    block_status = 0;
    block_has_location = false;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        block_status = block_status * 10 + (line[i] - '0');
    return;
  }
  // The blank line ends a block; it is the final one unless curl goes on to another response.
  if (line == "\r\n" || line == "\n") {
    // A 100 is interim, as is a followed 302 with a Location; a 302 without one is final.
    bool interim = block_status < 200 || (following && is_redirect(block_status) && block_has_location);
    if (!interim) headers_done = true;
    return;
  }
  // Splitting at the first colon leaves later ones, as in a URL, in the value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  if (ascii_iequals(name, "location")) block_has_location = true;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace tolvane::utils::network
