// UTF-8 checks for bytes that come from outside: file contents, file names, header values, URLs,
// environment variables. Here at the base so that every layer checks with the same strict reading.
//
// Validity is the strict reading (no overlong forms, no surrogates, nothing past U+10FFFF); the
// lossy conversion replaces each byte that does not start a valid sequence by U+FFFD and goes on
// with the next byte, so no input is ever refused.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

[[nodiscard]] bool valid_utf8(std::string_view bytes);
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace tolvane
