/*
 * Judges bytes in three steps whose order matters: HTML is refused by its opening text, then the
 * picture decoder is tried, and SVG markers count last.
 */
#include "src/feat/icon/icon-payload.h"

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "platform/image/icon-decoder.h"

namespace tolvane::feat::icon {

std::string icon_payload_head(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' || bytes[0] == '\f' || bytes[0] == '\r'))
    bytes.remove_prefix(1);
  // The cut is made before the conversion, so it bounds the input: a character split at byte 2048
  // becomes U+FFFD, and the result can be longer than 2048 bytes.
  return ascii_lower(utf8_lossy(bytes.substr(0, 2048)));
}

Status check_icon_payload(std::string_view bytes) {
  std::string head = icon_payload_head(bytes);
  if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head"))
    return fail("the content is an HTML page");
  auto decoded = platform::image::decode_icon(bytes);
  if (decoded) return {};
  // A picture's own format: the decoder's reason is the answer (its size bound, a file cut short).
  if (platform::image::sniff_icon_format(bytes)) return std::unexpected(std::move(decoded).error());
  if (head.starts_with("<svg")) return {};
  // The root may follow a declaration or comments, so it is searched for, but only within the
  // head.
  if ((head.starts_with("<?xml") || head.starts_with("<!doctype svg")) && head.find("<svg") != std::string::npos) return {};
  return fail("not a PNG, ICO or BMP picture or an SVG document");
}

bool is_valid_icon_payload(std::string_view bytes) { return check_icon_payload(bytes).has_value(); }

}  // namespace tolvane::feat::icon
