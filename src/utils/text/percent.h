// Percent-decoding of URL pieces to raw bytes.
//
// A percent sign with two hexadecimal digits becomes that byte; any other percent sign stays as it
// is. The result is bytes, not text: callers decide whether invalid UTF-8 is refused or replaced.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::utils::text {

[[nodiscard]] std::string percent_decode_bytes(std::string_view text);

}  // namespace tolvane::utils::text
