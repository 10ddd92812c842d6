// Region display texts: a country code a check found, shown with its flag before it.
//
// The flag is two regional-indicator symbols, one per letter of the country's alpha-2 code. The
// code is recognised in any letter case as an assigned ISO 3166-1 alpha-2 code, or as an alpha-3
// code (then flagged by its alpha-2 code); the table is generated at build time from Debian's
// iso-codes. The text after the flag is the input exactly as given; anything unrecognised (user-
// assigned codes such as XK or EU, UK, surrounding blanks, a region text already flagged) comes
// back unchanged, so the routine never rejects and is idempotent on its own output.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::media_unlock {

[[nodiscard]] std::string normalize_region(std::string_view code);

}  // namespace tolvane::media_unlock
