/*
 * Reads version text into its parts, writes the parts back as text and orders two versions.
 * Parsing cuts from the right: build metadata after the first plus, then the pre-release after the
 * first hyphen, and what remains must be exactly three numbers. The ordering functions rely on the
 * form that parsing enforces and don't check the identifiers again.
 */
#include "libs/semver/semver.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace tolvane::semver {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number without leading zeros that fits 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic wraps silently. With out at
    // 1844674407370955161, a next digit of 5 still fits and 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    // Empty parts are kept, so "a..b" gives "a", "" and "b", and an empty text gives one empty
    // part; the callers' checks then refuse them.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers; others by ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // With no leading zeros the longer number is the larger, so 2 ranks below 11 and numbers too
    // long for 64 bits still compare without conversion.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros in pre-release numbers
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // The shared positions tie, so the shorter list ranks lower: alpha comes before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid semantic version: {}", text)); };
  Version v;
  std::string_view rest = text;
  // The build is cut off first because its identifiers may contain hyphens: in "1.0.0+a-b" the
  // hyphen must not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(id)) return bad();
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      // Refusing "01" here is what lets compare_identifier rank numbers by length; build
      // identifiers such as "007" are kept, as they compare only as text.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split_dots(rest);
  if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
      !read_number(numbers[2], v.patch))
    return bad();
  return v;
}

std::string to_string(const Version& v) {
  // Each part is formatted onto the text: g++ 12 at -O3 took the prefixing of a part ("-" + part) for
  // an overlapping copy.
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) fmt::format_to(std::back_inserter(out), "-{}", fmt::join(v.pre, "."));
  if (!v.build.empty()) fmt::format_to(std::back_inserter(out), "+{}", fmt::join(v.build, "."));
  return out;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Settled before the lists are compared, since there an empty list would rank lowest, while a
  // release must rank above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Two build texts order by their bytes.
  return fmt::format("{}", fmt::join(a.build, ".")).compare(fmt::format("{}", fmt::join(b.build, "."))) <=> 0;
}

}  // namespace tolvane::semver
