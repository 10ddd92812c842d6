/*
 * Splits absolute URLs into encoded parts and joins them again. Both parsers first clean the input
 * and read the scheme. parse_web_url then treats http and https the way browsers do, normalising
 * host, port and path; parse_absolute_url passes those two on to it and keeps other schemes closer
 * to how they were written. The parts are stored ready for joining: user info ends in "@" and a
 * port starts with ":", while query and fragment lack their marks. form_urlencoded_parse stands
 * apart and splits form text into pairs.
 */
#include "src/config/web-url.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "src/utils/text/percent.h"
#include "src/utils/text/split.h"

namespace tolvane::config {

// The URL Standard's parser, narrowed to the two special schemes http and https: their authority
// (user info, host, port) and the serialisation of path, query and fragment.

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first, since other characters give meaningless values. 'F'
// becomes 'f', which is 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The parameter is unsigned so that bytes from 0x80 up, the parts of UTF-8 characters, are not
// taken for negative values and trimmed.
bool c0_or_space(unsigned char c) { return c <= 0x20; }

// Names the place in a URL a text is meant for, which decides the bytes to escape. Path builds on
// Query and Userinfo on Path, so an addition to Query reaches those and SpecialQuery too; Fragment
// stands alone.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the byte has to be written as an escape. '%' is in none of the sets, so an escape
// already present, such as %20, is not escaped a second time.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything past '~'
  switch (set) {
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Appends to out and works byte by byte, so a character of two UTF-8 bytes becomes two escapes: é
// gives %C3%A9.
void encode_into(std::string& out, std::string_view s, Set set) {
  for (unsigned char c : s) {
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view s) { return utils::text::percent_decode_bytes(s); }

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal; nullopt when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  // Just "0x" gets here with nothing left, and it counts as zero. A lone "0" is too short for
  // either prefix and is read as decimal.
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d;
    if (base == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && (c - '0') < base) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The value returned early is still above every limit parse_ipv4 applies, the largest being
    // 2^32, so the host is refused there.
    if (v > 0xFFFFFFFFull * 256) return v;  // clearly too large; keep it from overflowing
  }
  return v;
}

// Whether the host's last label makes it an IPv4 address (a number, or digits only).
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = utils::text::split(host, '.');
  // A final dot leaves an empty last part, which is passed over: for "1.2.3.4." the label looked
  // at is "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts and gives the usual dotted form. The last part fills all the bytes
// that the parts before it leave over, so "127.1" becomes 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = utils::text::split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With four parts the last must stay below 2^8, with two below 2^24, and a single number below
  // 2^32. The check on the number of parts above keeps the shift between 8 and 32.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  // The leading parts take the high bytes. For "127.1" v starts as 1, and 127 shifted by 24 is
  // added.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// An IPv6 literal between brackets, compressed as the standard serialises it.
std::optional<std::string> parse_ipv6(std::string_view s) {
  std::uint16_t addr[8] = {};
  // piece is the index of the next 16-bit group to fill. compress is the index just after the
  // group where "::" stood, or -1 while there has been none.
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (!s.empty() && s[0] == ':') {
    // A single colon may not open an address; just "::" may.
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i = 2;
    piece = 1;
    compress = 1;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      // The first colon after a group is consumed together with that group, so a colon met here
      // belongs to "::", which may occur once.
      if (compress != -1) return std::nullopt;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four digits make a group; a fifth stays unread and is refused below as an unexpected
    // character.
    while (length < 4 && i < s.size() && is_hex(s[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position goes
      // back to read them again as decimal.
      i -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two groups, so it can begin at group 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < s.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          int n = s[i] - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal parts share one group: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The
        // group index therefore moves on after the second and the fourth part.
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // An address may not end in a single colon. With "::" at the end the second colon is still
      // there, and the next round takes it.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    addr[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The groups read after "::" are moved to the end of the address, and zeros fill the gap. For
    // "::1" the 1 was stored at index 1 and piece is 2, so one swap brings it to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int a = 0; a < 8;) {
    if (addr[a] != 0) {
      ++a;
      continue;
    }
    int b = a;
    while (b < 8 && addr[b] == 0) ++b;
    // The strict comparison keeps the first of two equally long runs, and starting from a length
    // of 1 leaves a single zero group written as 0.
    if (b - a > best_len) best = a, best_len = b - a;
    a = b;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && addr[p] == 0) continue;
    ignore0 = false;
    if (best == p) {
      // A group before the run has already written its own colon, so one more completes "::"; at
      // the very start both are needed.
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", addr[p]);
    if (p != 7) out += ':';
  }
  out += ']';
  return out;
}

// Gives the host in normal form: a bracketed IPv6 address, a dotted IPv4 address or a lower-case
// name.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the length minus 2 below cannot go under zero.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so an escaped delimiter such as %2F is refused just like a
  // plain slash.
  std::string domain = percent_decode(input);
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain) {
    // Forbidden domain code points.
    if (c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == 0x7F)
      return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Dots written as %2e count as dots, so escaping them does not keep a segment from being resolved.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// The input as the parser reads it: surrounding C0 controls and spaces gone, tabs and line breaks
// removed.
std::string clean_input(std::string_view text) {
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  return input;
}

// The scheme in lower case, and the position after its colon.
Result<std::pair<std::string, std::size_t>> read_scheme(const std::string& input) {
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return fail("relative URL without a base");
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += ascii_lower(input[k]);
  return std::pair{std::move(scheme), i + 1};
}

Result<WebUrl> parse_web_url(std::string_view text) {
  // authority, path_text and the views cut from them point into this string, so it has to live
  // until the end of the function.
  const std::string input = clean_input(text);
  auto read = read_scheme(input);
  if (!read) return std::unexpected(std::move(read).error());
  auto [scheme, i] = std::move(*read);
  if (scheme != "http" && scheme != "https") return fail("unsupported URL scheme");
  // Special schemes take any run of slashes and backslashes before the authority.
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;

  // Authority: up to the first slash, backslash, question mark or number sign.
  std::size_t auth_end = i;
  while (auth_end < input.size() && input[auth_end] != '/' && input[auth_end] != '\\' && input[auth_end] != '?' &&
         input[auth_end] != '#')
    ++auth_end;
  std::string_view authority(input.data() + i, auth_end - i);
  std::string userinfo;
  // The last @ ends the user info, so earlier ones belong to it and get escaped: "a@b@host" has
  // the user "a%40b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::string_view user = info, pass;
    // The first colon ends the user name; later ones belong to the password and are written as
    // %3A.
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    }
    encode_into(userinfo, user, Set::Userinfo);
    // An empty password loses its colon, so "u:@h" becomes "u@h", and user info that is empty
    // altogether also loses its @.
    if (!pass.empty()) {
      userinfo += ':';
      encode_into(userinfo, pass, Set::Userinfo);
    }
    if (!userinfo.empty()) userinfo += '@';
  }
  std::string_view host_text = authority, port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    char c = authority[k];
    // Colons between brackets belong to an IPv6 address; the first one outside them starts the
    // port.
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      host_text = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }
  if (host_text.empty()) return fail("empty host");
  auto host = parse_host(host_text);
  if (!host) return fail("invalid domain character");
  std::string port;
  // A colon with nothing after it is accepted and means the default port.
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps the 32-bit value from wrapping round on a long row of
      // digits.
      if (value > 65535) return fail("invalid port number");
    }
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (value != default_port) port = ":" + std::to_string(value);
  }

  // Path, query, fragment.
  std::size_t q = auth_end;
  while (q < input.size() && input[q] != '?' && input[q] != '#') ++q;
  std::string_view path_text(input.data() + auth_end, q - auth_end);
  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the slash or backslash that ended the authority
    std::size_t start = 0;
    // k runs one step past the end so that the last segment, which no slash follows, is handled by
    // the same branch.
    for (std::size_t k = 0; k <= path_text.size(); ++k) {
      if (k == path_text.size() || path_text[k] == '/' || path_text[k] == '\\') {
        std::string_view seg = path_text.substr(start, k - start);
        const bool last = k == path_text.size();
        if (is_double_dot(seg)) {
          // ".." at the root has nothing to remove and is ignored, so a path cannot climb above
          // "/".
          if (!segments.empty()) segments.pop_back();
          // A dot segment at the end leaves an empty segment behind, which keeps the final slash:
          // "/a/b/.." becomes "/a/".
          if (last) segments.emplace_back();
        } else if (is_single_dot(seg)) {
          if (last) segments.emplace_back();
        } else {
          std::string enc;
          encode_into(enc, seg, Set::Path);
          segments.push_back(std::move(enc));
        }
        start = k + 1;
      }
    }
  }
  std::string path;
  // Empty segments in the middle are kept, so "/a//b" stays as it is.
  for (const auto& s : segments) path += "/" + s;
  if (path.empty()) path = "/";

  WebUrl url{scheme, userinfo, *host, port, path, std::nullopt, std::nullopt};
  std::size_t f = q;
  if (q < input.size() && input[q] == '?') {
    f = q + 1;
    while (f < input.size() && input[f] != '#') ++f;
    std::string query;
    encode_into(query, std::string_view(input).substr(q + 1, f - q - 1), Set::SpecialQuery);
    // A question mark with nothing after it gives an empty query, not an absent one, and serialize
    // writes the mark again; the fragment follows the same rule.
    url.query = std::move(query);
  }
  if (f < input.size() && input[f] == '#') {
    std::string fragment;
    encode_into(fragment, std::string_view(input).substr(f + 1), Set::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  const std::string input = clean_input(text);
  auto read = read_scheme(input);
  if (!read) return std::unexpected(std::move(read).error());
  auto [scheme, i] = std::move(*read);
  if (scheme == "http" || scheme == "https") {
    // The text has been cleaned already, and cleaning it again changes nothing.
    auto web = parse_web_url(input);
    if (!web) return std::unexpected(std::move(web).error());
    return AbsoluteUrl{web->scheme, web->userinfo + web->host + web->port, web->path, web->query, web->fragment};
  }
  AbsoluteUrl url{scheme, std::nullopt, {}, std::nullopt, std::nullopt};
  std::string_view rest = std::string_view(input).substr(i);
  // The lambda looks at rest as it is at the moment of the call, so every result counts from the
  // part not yet consumed.
  auto end_of = [&](std::string_view stops) {
    auto at = rest.find_first_of(stops);
    return at == std::string_view::npos ? rest.size() : at;
  };
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = end_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view host = authority;
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    if (!host.starts_with('[')) {
      if (auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
      }
    }
    for (char c : port)
      if (!is_digit(c)) return fail("invalid port number");
    // The opaque host's forbidden code points.
    if (!host.starts_with('['))
      for (unsigned char c : host)
        if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
            c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
          return fail("invalid domain character");
    std::string encoded;
    // The authority is kept as one text, with user info and port inside. The checks above ran on
    // the text before escaping, and the host's letter case stays as written.
    encode_into(encoded, authority, Set::Fragment);
    url.authority = std::move(encoded);
    rest.remove_prefix(end);
  }
  const std::size_t path_end = end_of("?#");
  // Dot segments are not resolved for these schemes; the path is escaped and otherwise left alone.
  encode_into(url.path, rest.substr(0, path_end), Set::Fragment);
  rest.remove_prefix(path_end);
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    const std::size_t query_end = end_of("#");
    std::string query;
    // The plain query set leaves an apostrophe as it is, whereas http and https queries have it
    // escaped.
    encode_into(query, rest.substr(0, query_end), Set::Query);
    url.query = std::move(query);
    rest.remove_prefix(query_end);
  }
  if (rest.starts_with('#')) {
    std::string fragment;
    encode_into(fragment, rest.substr(1), Set::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

std::string AbsoluteUrl::serialize() const {
  std::string out = scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebUrl::serialize() const {
  // No separators are needed between these parts, since user info and port carry their own and the
  // path begins with a slash.
  std::string out = scheme + "://" + userinfo + host + port + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Pairs keep the order of the text, and repeated names stay as separate entries.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus;
    // Plus signs become spaces before the escapes are decoded; the other way round, a real plus
    // written as %2B would turn into a space too.
    for (char c : s) plus += c == '+' ? ' ' : c;
    return utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '&') {
      auto piece = text.substr(start, i - start);
      start = i + 1;
      // Doubled, leading or trailing ampersands make no entry, so "a=1&&b=2" gives two pairs.
      if (piece.empty()) continue;
      // Just the first equals sign splits, so "a=b=c" gives the value "b=c"; a piece without one
      // is a name with an empty value.
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), "");
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace tolvane::config
