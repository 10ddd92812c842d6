/*
 * Compares dotted versions by number and recognises a build-tagged variant by text. The second
 * check never parses numbers, so 2.0.0+1 is no build of 2.0.
 */
#include "src/core/manager/version-compare.h"

#include <algorithm>
#include <charconv>

namespace tolvane::core::manager {

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece counts only if it is a number to its very end and fits 64 bits: 3a, an empty piece
    // or an overflow is dropped, and later numbers move up one position.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_at_most(std::string_view a, std::string_view b) {
  auto x = parse_version_numbers(a), y = parse_version_numbers(b);
  // 1.10 against 1.9 stops at 10 and 9 and gives false; 1.2 against 1.2.0 runs out equal and gives
  // true.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return true;
}

bool is_build_variant_of(std::string_view running, std::string_view other) {
  while (running.starts_with('v')) running.remove_prefix(1);
  const auto plus = running.find('+');
  if (plus == std::string_view::npos || plus + 1 == running.size()) return false;
  const std::string_view base = running.substr(0, plus);
  if (base.find('-') != std::string_view::npos) return false;
  while (other.starts_with('v')) other.remove_prefix(1);
  return other == base;
}

}  // namespace tolvane::core::manager
