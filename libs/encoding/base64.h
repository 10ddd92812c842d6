// Standard Base64 (RFC 4648, with the "+" and "/" alphabet and "=" padding), read strictly: one
// text for every byte string, so a signature or a stored cipher text cannot be spelled two ways.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::encoding {

// Padded standard Base64.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// The inverse; refuses anything else: a length that is not a multiple of four, white space, another
// alphabet, padding out of place and non-zero bits left over by the last group.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace tolvane::encoding
