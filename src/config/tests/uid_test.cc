/*
 * Checks the generated profile uids for shape, uniqueness and even use of the alphabet, then the
 * rule that turns a typed web link into a normalized http or https URL or into nothing.
 */
#include <set>

#include <gtest/gtest.h>

#include "src/config/uid.h"

namespace tolvane::config {
namespace {

TEST(ProfileUid, OneLetterAndElevenFromTheAlphabet) {
  for (char letter : std::string("RLmsrpgd")) {
    std::string uid = new_profile_uid(letter);
    ASSERT_EQ(uid.size(), 12u);
    EXPECT_EQ(uid[0], letter);
    for (char c : uid.substr(1)) EXPECT_NE(kUidAlphabet.find(c), std::string_view::npos) << uid;
  }
}

TEST(ProfileUid, ManyDrawsAreDistinctAndUseEveryCharacter) {
  std::set<std::string> seen;
  // One counter per alphabet character, indexed by its position there.
  std::array<int, 62> counts{};
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    std::string uid = new_profile_uid('R');
    EXPECT_TRUE(seen.insert(uid).second) << "repeated " << uid;
    // The fixed first letter is left out, so 20000 draws count 11 characters each.
    for (char c : uid.substr(1)) ++counts[kUidAlphabet.find(c)];
  }
  // 220000 characters over 62 values: about 3548 each. A biased draw (for example a plain modulo
  // of a byte) shows up as characters far off that; these bounds are many deviations wide.
  for (int n : counts) {
    // The standard deviation is about 59, so both bounds lie more than seven of them away. A byte
    // modulo 62 would favour the first 8 characters with 5 chances in 256, about 4297 each, and
    // fail the upper bound.
    EXPECT_GT(n, 3100);
    EXPECT_LT(n, 4000);
  }
}

TEST(WebLink, HttpAndHttpsWithHostOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The accepted rows show the normal form: a default port is dropped and another kept, dot
  // segments are resolved, and backslashes count as slashes. In 0x7f.1 the hexadecimal part is 127
  // and the last part fills the remaining three bytes, giving 127.0.0.1.
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com/"},
      {"  https://Example.COM  ", "https://example.com/"},
      {"HTTP://Sub.Example.com/Path?q=1#top", "http://sub.example.com/Path?q=1#top"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com/a/../b/./c", "http://example.com/b/c"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"https:\\\\example.com\\x", "https://example.com/x"},
      {"http://user:pw@example.com/", "http://user:pw@example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"ftp://example.com/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", "http://path/"},  // slashes before the host are all skipped
      {"http://?q", std::nullopt},
      {"https://#x", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://example.com:99999/", std::nullopt},
      {"http://256.256.256.256/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_url_or_none(c.in), c.out) << "input: " << c.in;
}

}  // namespace
}  // namespace tolvane::config
