/*
 * Fetches pages and picks single facts out of their text by plain searching. The trace fetch is
 * the page fetch followed by the line scan. The view-returning functions point into the caller's
 * text, which must outlive the result; the trace scan returns a copy, as its page text is gone
 * once the fetch ends.
 */
#include "libs/media-unlock/page.h"

#include "libs/base/space.h"

namespace tolvane::media_unlock {
runtime::Task<std::optional<std::string>> fetch_page_text(CheckClient& client, std::string url) {
  auto op = client.send(CheckRequest::get(std::move(url)));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->body);
}

std::optional<std::string> trace_region(std::string_view text) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR is dropped only before an LF; on a last line without LF it stays part of the value.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("loc=")) return std::string(line.substr(4));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

runtime::Task<std::optional<std::string>> fetch_trace_region(CheckClient& client, std::string url) {
  auto op = fetch_page_text(client, std::move(url));
  auto text = co_await std::move(op);
  if (!text) co_return std::nullopt;
  co_return trace_region(*text);
}

std::optional<std::string_view> extract_quoted_value(std::string_view text, std::string_view key) {
  // The quotes belong to the needle, so the key region does not match "regionCode".
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = text.find(':', at + needle.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  while (std::size_t space = unicode_space_at_front(rest)) rest.remove_prefix(space);
  // A value that is not a string, such as null or a number, counts as absent. With the key region,
  // "region" : "SG" passes here and yields SG.
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

std::optional<std::string_view> value_after_marker(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // The marker's own closing character is the opening quote, so the value starts right behind it.
  std::size_t from = at + marker.size();
  std::size_t close = text.find('"', from);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(from, close - from);
}

bool text_contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

}  // namespace tolvane::media_unlock
