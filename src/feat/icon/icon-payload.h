// Whether downloaded bytes are an icon: a PNG, ICO or BMP picture that decodes whole, or an SVG
// document, and never an HTML page (a portal's login page or an error page served with status 200).
// SVG is only recognised as text here and never rendered.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::feat::icon {

// What the checks read: the bytes after a UTF-8 byte-order mark and leading ASCII white space (not
// the vertical tab), at most 2048 of them, as text with U+FFFD for broken sequences, A-Z lowered.
[[nodiscard]] std::string icon_payload_head(std::string_view bytes);

// Success for a complete PNG, ICO or BMP picture or an SVG document; otherwise why not: an HTML
// page, the decoder's reason for a picture it refuses (its size bound, a file cut short), or bytes
// that are none of these.
[[nodiscard]] Status check_icon_payload(std::string_view bytes);
// Whether `check_icon_payload` succeeds.
[[nodiscard]] bool is_valid_icon_payload(std::string_view bytes);

}  // namespace tolvane::feat::icon
