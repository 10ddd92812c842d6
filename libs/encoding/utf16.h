// UTF-16 little-endian, the text form of the registry, task definitions and dial-up entry names,
// to and from the program's UTF-8. Broken input never stops a conversion that is lossy by contract:
// invalid UTF-8 and unpaired surrogates become U+FFFD; the strict reader refuses them instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::encoding {

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// UTF-8 as UTF-16LE bytes, without a byte-order mark or terminating NUL.
[[nodiscard]] std::string utf16le_from_utf8(std::string_view utf8);
// UTF-16LE bytes as UTF-8, every unit included (NULs too); an odd last byte is dropped.
[[nodiscard]] std::string utf8_from_utf16le(std::string_view bytes);
// The same, refusing an unpaired surrogate or an odd length.
[[nodiscard]] std::optional<std::string> utf8_from_utf16le_strict(std::string_view bytes);

}  // namespace tolvane::encoding
