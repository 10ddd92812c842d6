/*
 * Checks route matching and PAC filling as plain function calls, with no server, runtime or
 * services. The matrix runs each row through `match_route` with one fixed token and compares both
 * kind and link, so a row also pins which refusal wins when several apply. The script test
 * compares sizes as well as text.
 */
#include "src/utils/server/routes.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane::utils::server {
namespace {

using Kind = RouteMatch::Kind;
constexpr std::string_view kRouteToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(MatchRoute, RouteMatrix) {
  struct Case {
    std::string target;
    std::optional<std::string> header;
    Kind kind;
    std::string link;
  };
  const std::string good(kRouteToken);
  std::string one_off = good;
  // The token ends in "f", so this copy has the right length and differs in its last character
  // alone; `good + "0"` covers the opposite case, a right start with one character too many.
  one_off.back() = '0';
  // The link is empty for every kind but `Scheme`, and may be empty there too, since "param=" is
  // accepted. The "Param=x" row still matches because keys are case-sensitive, so it is not
  // counted as a repeat.
  const Case cases[] = {
      {"/commands/visible", good, Kind::Visible, ""},
      {"/commands/visible/", good, Kind::Visible, ""},
      {"/commands/visible?x=1", good, Kind::Visible, ""},
      {"http://127.0.0.1:9/commands/visible", good, Kind::Visible, ""},
      {"/commands/visible", std::nullopt, Kind::NotFound, ""},
      {"/commands/visible", one_off, Kind::NotFound, ""},
      {"/commands/visible", good + "0", Kind::NotFound, ""},
      {"/commands/visible/extra", good, Kind::NotFound, ""},
      {"/commands/visible//", good, Kind::NotFound, ""},
      {"/commands", good, Kind::NotFound, ""},
      {"/commands/", good, Kind::NotFound, ""},
      {"//commands/visible", good, Kind::NotFound, ""},
      {"/Commands/visible", good, Kind::NotFound, ""},
      {"/commands/PAC", good, Kind::NotFound, ""},
      {"/commands/visiblex", good, Kind::NotFound, ""},
      // The token header's bytes are checked before anything else on the token routes.
      {"/commands/visible", std::string("abc\x01"), Kind::InvalidHeader, ""},
      {"/nowhere", std::string("abc\x7f"), Kind::InvalidHeader, ""},
      {"/nowhere", std::string("caf\xc3\xa9"), Kind::InvalidHeader, ""},
      {"/commands/visible", std::string("a\tb"), Kind::NotFound, ""},
      {"/commands/pac", std::string("abc\x01"), Kind::Pac, ""},
      {"/commands/pac", std::nullopt, Kind::Pac, ""},
      {"/commands/pac/", one_off, Kind::Pac, ""},
      // Scheme: the token first, then the query.
      {"/commands/scheme?param=clash%3A%2F%2Fx", good, Kind::Scheme, "clash://x"},
      {"/commands/scheme?other=1&param=a%20b+c", good, Kind::Scheme, "a b c"},
      {"/commands/scheme?param=", good, Kind::Scheme, ""},
      {"/commands/scheme?param=a%2Bb+c", good, Kind::Scheme, "a+b c"},
      {"/commands/scheme?param=50%25&Param=x", good, Kind::Scheme, "50%"},
      {"/commands/scheme?param=%zz%4", good, Kind::Scheme, "%zz%4"},
      {"/commands/scheme?param=%FF", good, Kind::Scheme, "\xEF\xBF\xBD"},
      {"/commands/scheme?param=a&param=b", good, Kind::InvalidQuery, ""},
      {"/commands/scheme", good, Kind::InvalidQuery, ""},
      {"/commands/scheme?", good, Kind::InvalidQuery, ""},
      {"/commands/scheme?PARAM=x", good, Kind::InvalidQuery, ""},
      {"/commands/scheme?param=a&param=b", one_off, Kind::NotFound, ""},
      {"/commands/scheme", std::nullopt, Kind::NotFound, ""},
      {"/commands/scheme?param=a&param=b", std::string("\x01"), Kind::InvalidHeader, ""},
  };
  for (const auto& c : cases) {
    // The request only views the row's strings, so the row must outlive the call; the match owns
    // its link.
    RouteRequest request{c.target, std::nullopt};
    // Without a header the optional stays empty, which is a different case from a header with an
    // empty value.
    if (c.header) request.token_header = *c.header;
    auto match = match_route(request, kRouteToken);
    EXPECT_EQ(match.kind, c.kind) << c.target << " header " << c.header.value_or("<none>");
    EXPECT_EQ(match.link, c.link) << c.target;
  }
}

TEST(PacScript, DefaultScriptAndPlaceholder) {
  EXPECT_EQ(kDefaultPacScript.size(), 121u);
  auto filled = fill_pac_script(kDefaultPacScript, 7897);
  // Both placeholders shrink from 12 bytes to the 4 digits of 7897: 121 - 2 * 8 = 105.
  EXPECT_EQ(filled.size(), 105u);
  EXPECT_EQ(filled,
            "function FindProxyForURL(url, host) {\n"
            "  return \"PROXY 127.0.0.1:7897; SOCKS5 127.0.0.1:7897; DIRECT;\";\n"
            "}\n");
  EXPECT_EQ(fill_pac_script("no placeholder %mixed-port", 1), "no placeholder %mixed-port");
  // Two placeholders side by side: after the first, the search goes on right at the second, giving
  // "80" twice.
  EXPECT_EQ(fill_pac_script("%mixed-port%%mixed-port%", 80), "8080");
  EXPECT_EQ(fill_pac_script("", 80), "");
}

}  // namespace
}  // namespace tolvane::utils::server
