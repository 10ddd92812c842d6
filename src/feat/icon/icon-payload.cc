#include "src/feat/icon/icon-payload.h"

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "platform/image/icon-decoder.h"

namespace tolvane::feat::icon {

std::string icon_payload_head(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' || bytes[0] == '\f' || bytes[0] == '\r'))
    bytes.remove_prefix(1);
  return ascii_lower(utf8_lossy(bytes.substr(0, 2048)));
}

bool is_valid_icon_payload(std::string_view bytes) {
  std::string head = icon_payload_head(bytes);
  if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head")) return false;
  if (platform::image::decode_icon(bytes)) return true;
  if (head.starts_with("<svg")) return true;
  if (head.starts_with("<?xml") || head.starts_with("<!doctype svg")) return head.find("<svg") != std::string::npos;
  return false;
}

}  // namespace tolvane::feat::icon
