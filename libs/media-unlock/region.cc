/*
 * Puts a flag before a country code by way of two lookup tables, filled from the country list at
 * compile time and read-only after that. A code is upper-cased for the lookup only; both code
 * lengths lead to one alpha-2 index, from which the two flag letters are computed.
 */
#include "libs/media-unlock/region.h"

#include <array>
#include <cstdint>

#include "libs/base/ascii.h"

namespace tolvane::media_unlock {
namespace {

struct CountryCode {
  std::string_view alpha3;
  std::string_view alpha2;
};

constexpr CountryCode kCountries[] = {
#include "libs/media-unlock/country-codes.inc"
};
static_assert(std::size(kCountries) == 249);

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Reads the letters as a base-26 number, AA = 0 to ZZ = 675. Callers check for A to Z first, since
// other characters would index outside the tables.
constexpr std::size_t index2(std::string_view a2) { return (a2[0] - 'A') * 26u + (a2[1] - 'A'); }
constexpr std::size_t index3(std::string_view a3) { return ((a3[0] - 'A') * 26u + (a3[1] - 'A')) * 26u + (a3[2] - 'A'); }

// Direct lookups, built at compile time: assigned alpha-2 codes, and alpha-3 → alpha-2 index + 1.
struct Tables {
  std::array<bool, 26 * 26> alpha2{};
  std::array<std::uint16_t, 26 * 26 * 26> alpha3{};
};

constexpr Tables make_tables() {
  Tables t;
  for (const CountryCode& c : kCountries) {
    t.alpha2[index2(c.alpha2)] = true;
    // The + 1 keeps 0 free to mean "not assigned"; the largest value, 676, fits in 16 bits.
    t.alpha3[index3(c.alpha3)] = static_cast<std::uint16_t>(index2(c.alpha2) + 1);
  }
  return t;
}

constexpr Tables kTables = make_tables();

void append_indicator(std::string& out, char letter) {
  // U+1F1E6 + (letter - 'A'): F0 9F 87 A6 … F0 9F 87 BF.
  out += "\xF0\x9F\x87";
  out += static_cast<char>(0xA6 + (letter - 'A'));
}

}  // namespace

std::string normalize_region(std::string_view code) {
  std::string upper = ascii_upper(code);
  std::size_t flag = 0;  // alpha-2 index + 1
  if (upper.size() == 2 && is_upper(upper[0]) && is_upper(upper[1])) {
    // US gives 20 * 26 + 18 = 538, so flag is 539.
    if (kTables.alpha2[index2(upper)]) flag = index2(upper) + 1;
  } else if (upper.size() == 3 && is_upper(upper[0]) && is_upper(upper[1]) && is_upper(upper[2])) {
    flag = kTables.alpha3[index3(upper)];
  }
  if (flag == 0) return std::string(code);
  std::string out;
  out.reserve(8 + code.size());
  // Undoes index2: 538 / 26 = 20 is U and 538 % 26 = 18 is S.
  append_indicator(out, static_cast<char>('A' + (flag - 1) / 26));
  append_indicator(out, static_cast<char>('A' + (flag - 1) % 26));
  out += code;
  return out;
}

}  // namespace tolvane::media_unlock
