/*
 * Checks three functions on data built in memory: the tray's entries from a profile list, whether
 * a uid bears on the current profile, and the fingerprint of a profile's DNS policy. The first two
 * take a list filled through item(); the third takes a uid and a mapping parsed from inline YAML.
 * The fingerprint answers in two layers: the outer result fails on input it cannot encode, the
 * inner optional is empty when there is no policy to hash, hence the double dereferences.
 */
#include "src/config/profile-services.h"

#include <gtest/gtest.h>

#include "src/config/tests/yaml-fixture.h"

namespace tolvane::config {
namespace {

using testing::parse_mapping;

// Either part may be nullopt, because the tray test needs items that lack a uid or a name.
PrfItem item(std::optional<std::string> uid, std::optional<std::string> name) {
  PrfItem i;
  i.uid = std::move(uid);
  i.name = std::move(name);
  return i;
}

TEST(TrayProfileEntries, ListsNamedItemsAndMarksTheCurrent) {
  IProfiles list;
  // An absent item list and an empty one are told apart: nullopt here, an empty vector below.
  EXPECT_EQ(tray_profile_entries(list), std::nullopt);
  list.items.emplace();
  EXPECT_EQ(tray_profile_entries(list), std::vector<TrayProfileEntry>{});
  list.items->push_back(item("a", "A"));
  list.items->push_back(item("b", std::nullopt));
  list.items->push_back(item(std::nullopt, "C"));
  list.items->push_back(item("d", "D"));
  list.current = "d";
  // "b" has no name and "C" no uid, so both are left out; the others keep their list order.
  EXPECT_EQ(*tray_profile_entries(list),
            (std::vector<TrayProfileEntry>{{"a", "A", false}, {"d", "D", true}}));
}

TEST(IsCurrentRelated, CompanionsAndGlobalFallbacks) {
  IProfiles list;
  list.items.emplace();
  list.items->push_back(item("cur", "Current"));
  list.items->push_back(item("other", "Other"));
  EXPECT_FALSE(is_current_related(list, "Merge"));  // no current profile
  list.current = "cur";
  EXPECT_TRUE(is_current_related(list, "cur"));
  // The current item has no option yet, so it falls back to the global item of each kind.
  for (const char* global : {"Merge", "Script", "Rules", "Proxies", "Groups"}) EXPECT_TRUE(is_current_related(list, global));
  EXPECT_FALSE(is_current_related(list, "other"));
  PrfOption o;
  o.merge = "m1";
  (*list.items)[0].option = o;
  EXPECT_TRUE(is_current_related(list, "m1"));
  // The item's own merge "m1" takes the place of the global "Merge". Its script is still unset, so
  // "Script" goes on counting.
  EXPECT_FALSE(is_current_related(list, "Merge"));
  EXPECT_TRUE(is_current_related(list, "Script"));
  list.current = "gone";
  // A current uid without an item behind it has no companions or fallbacks; it is related only to
  // itself.
  EXPECT_FALSE(is_current_related(list, "Script"));
  EXPECT_TRUE(is_current_related(list, "gone"));
}

TEST(DnsPolicyFingerprint, CanonicalAndTiedToTheUid) {
  EXPECT_EQ(*profile_dns_policy_fingerprint("u", parse_mapping("mode: rule\n")), std::nullopt);
  EXPECT_EQ(*profile_dns_policy_fingerprint("u", parse_mapping("dns: [a]\n")), std::nullopt);
  // Empty and blank values count as absent, and nameserver is not one of the hashed keys, so
  // nothing is left to hash.
  EXPECT_EQ(*profile_dns_policy_fingerprint(
                "u", parse_mapping("dns:\n  nameserver-policy: {}\n  proxy-server-nameserver: '  '\n  nameserver: [x]\n")),
            std::nullopt);
  auto a = profile_dns_policy_fingerprint(
      "u", parse_mapping("dns:\n  nameserver-policy:\n    'geosite:cn': [a, b]\n    '+.x': c\n"));
  auto b = profile_dns_policy_fingerprint(
      "u", parse_mapping("dns: !t\n  nameserver-policy:\n    '+.x': c\n    'geosite:cn': [a, b]\n"));
  auto other_uid = profile_dns_policy_fingerprint(
      "v", parse_mapping("dns:\n  nameserver-policy:\n    'geosite:cn': [a, b]\n    '+.x': c\n"));
  // Only the order of mapping keys is evened out. The order inside a list is part of the value, so
  // [b, a] gives another digest than [a, b].
  auto other_value = profile_dns_policy_fingerprint(
      "u", parse_mapping("dns:\n  nameserver-policy:\n    'geosite:cn': [b, a]\n    '+.x': c\n"));
  // Both layers of each result are checked first, since dereferencing an empty one below would be
  // undefined.
  ASSERT_TRUE(a && *a && b && *b && other_uid && *other_uid && other_value && *other_value);
  EXPECT_EQ(**a, **b);
  EXPECT_NE(**a, **other_uid);
  EXPECT_NE(**a, **other_value);
  EXPECT_EQ((*a)->size(), 64u);
  EXPECT_EQ((*a)->find_first_not_of("0123456789abcdef"), std::string::npos);
  // SHA-256 of "u", a zero byte and {"nameserver-policy":{"x":"c"}}.
  EXPECT_EQ(**profile_dns_policy_fingerprint("u", parse_mapping("dns:\n  nameserver-policy: {x: c}\n")),
            "2b7844be153a6d334bb67cdd569de068433ab66d75280f61f6db2813f6090f4c");
  // The hashed form has string keys, so a sequence used as a key makes the outer result fail
  // instead of giving nullopt.
  auto bad = profile_dns_policy_fingerprint("u", parse_mapping("dns:\n  nameserver-policy:\n    ? [a]\n    : b\n"));
  EXPECT_FALSE(bad);
}

TEST(DnsPolicyFingerprint, EntriesTable) {
  // Shared by two rows whose YAML differs in key order, an empty entry and a tag.
  const std::string fp = "f3ddc0dc5614a5dc35ab96d940d1c95b872b8e3f6928f98237bdc72d07f114c4";
  struct Row {
    const char* what;
    const char* uid;
    const char* yaml;
    std::optional<std::string> want;
  } rows[] = {
      {"no dns", "p1", "mode: rule\n", std::nullopt},
      {"dns not a mapping", "p1", "dns: [1]\n", std::nullopt},
      {"only other keys", "p1", "dns: {enable: true, nameserver: [127.0.0.53]}\n", std::nullopt},
      {"empty values", "p1", "dns: {nameserver-policy: {}, proxy-server-nameserver: [], proxy-server-nameserver-policy: '  '}\n",
       std::nullopt},
      {"scalars do not count", "p1", "dns: {nameserver-policy: 5, proxy-server-nameserver: true}\n", std::nullopt},
      // The file's order of the entries does not count; empty ones are left out.
      {"fixed order", "p1",
       "dns: {nameserver-policy: {'+.lan': system}, proxy-server-nameserver-policy: {}, proxy-server-nameserver: [127.0.0.53]}\n", fp},
      {"tagged dns", "p1", "dns: !x {proxy-server-nameserver: [127.0.0.53], nameserver-policy: {'+.lan': system}}\n", fp},
      {"uid counts", "p2", "dns: {proxy-server-nameserver: [127.0.0.53], nameserver-policy: {'+.lan': system}}\n",
       "c3a980e69dbee658886d93d5b9514a3ea29f04f6e72aa52e1a5075d97ec48355"},
  };
  for (const auto& r : rows) {
    auto got = profile_dns_policy_fingerprint(r.uid, parse_mapping(r.yaml));
    // The outer result must hold even for rows that want nullopt: having no policy is an answer,
    // not an error.
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(*got, r.want) << r.what;
  }
  auto bad = profile_dns_policy_fingerprint("p", parse_mapping("dns: {nameserver-policy: {[a]: b}}\n"));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tolvane::config
