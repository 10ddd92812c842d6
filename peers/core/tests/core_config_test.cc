/*
 * Checks the YAML reader and the configuration loader built around it. Valid input is compared
 * field by field with the resulting tree or configuration; invalid input must fail with an exact
 * message, apart from the repetition limit, where the start of the message is enough. Tests that
 * need provider files or a home directory use a temporary one, which is also the root that
 * provider paths must stay under.
 */
#include "peers/core/core-config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"

namespace tolvane::peers::core {
namespace {

namespace fs = std::filesystem;

struct TempHome : test_support::TempDir {
  TempHome() : TempDir("core-config") {}
  // Creates the parent directories first, since opening a file for writing does not. The stream
  // closes at the end of its statement, so the text is on disk when write returns.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

TEST(YamlTree, TypesScalarsAndAppliesMergeKeysAndAliases) {
  auto doc = parse_yaml(R"(
base: &b {udp: true, port: 443}
p: {<<: *b, port: 8443, name: "7", hex: 0x10, f: 1.5, n: ~, s: 'true'}
list: [*b, *b]
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().full();
  const Json& p = (*doc)["p"];
  // The merge key brings in port 443 and udp from the anchor, but the mapping's own port wins:
  // 8443.
  EXPECT_EQ(p["port"], 8443);
  EXPECT_EQ(p["udp"], true);
  // Quoting decides the type: "7" and 'true' stay strings, while the plain 0x10 becomes the number
  // 16 and ~ becomes null.
  EXPECT_EQ(p["name"], "7");
  EXPECT_EQ(p["hex"], 16);
  EXPECT_EQ(p["f"], 1.5);
  EXPECT_TRUE(p["n"].is_null());
  EXPECT_EQ(p["s"], "true");
  EXPECT_EQ((*doc)["list"].size(), 2u);
}

TEST(YamlTree, ErrorsNameTheLineAndRefuseDuplicatesAndAliasBombs) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a: b: c\n", "yaml: mapping values are not allowed in this context at line 1 column 5"},
      {"a: 1\nb: 2\na: 3\n", "yaml: duplicate entry with key \"a\" at line 3 column 1"},
      {"a: *nope\n", "yaml: unknown anchor at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto doc = parse_yaml(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.error);
  }
  // Each level repeats the one before it ten times. Level a holds 10 scalars, b 100, and k, the
  // eleventh, would expand to 10^11 from well under a kilobyte of text. The parser must refuse
  // before expanding that far.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails name by one letter, so each list refers to an anchor that is already defined.
  for (char name = 'b'; name <= 'k'; ++name, ++prev)
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", name, name, prev, prev, prev, prev, prev, prev, prev, prev, prev, prev);
  auto doc = parse_yaml(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().message().starts_with("yaml: repetition limit exceeded")) << doc.error().message();
}

TEST(CoreConfig, ReadsTheFixtureWithItsProviders) {
  TempHome home;
  // Both provider files have to exist before the load, because the expected group member sub-1 and
  // the rule count of 2 come from them.
  home.write("providers/sub.yaml", "proxies:\n  - {name: sub-1, type: ss, server: 127.0.0.1, port: 1}\n");
  home.write("rules/ads.txt", "# comment\nads.example.test\n\ntracker.example.test\n");
  auto cfg = load_core_config(fs::path(TOLVANE_SOURCE_DIR) / "peers/core/tests/fixtures/standin.yaml", home.path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().full();
  EXPECT_EQ(cfg->secret, "s3cret");
  EXPECT_EQ(cfg->external_controller, "127.0.0.1:0");
  ASSERT_EQ(cfg->proxies.size(), 3u);
  EXPECT_EQ(cfg->proxies[0].type, "Shadowsocks");
  EXPECT_TRUE(cfg->proxies[0].udp);
  ASSERT_EQ(cfg->groups.size(), 2u);
  EXPECT_EQ(cfg->groups[1].type, "URLTest");
  EXPECT_EQ(cfg->groups[1].proxies.back(), "sub-1");  // provider members follow the named ones
  ASSERT_EQ(cfg->rule_providers.size(), 1u);
  // ads.txt has four lines, but the comment and the blank line do not count.
  EXPECT_EQ(cfg->rule_providers[0].rule_count, 2);
  ASSERT_EQ(cfg->rules.size(), 3u);
  EXPECT_EQ(cfg->rules[0].type, "RuleSet");
  // A RULE-SET rule takes its size from the provider it names.
  EXPECT_EQ(cfg->rules[0].size, 2);
  EXPECT_EQ(cfg->rules[2].type, "Match");
  EXPECT_EQ(cfg->rules[2].target, "Proxy");
}

TEST(CoreConfig, RefusesWhatACoreWouldRefuse) {
  TempHome home;
  // Each row breaks one thing, so the message shows which check fired. The two provider rows cover
  // both ways out of the home directory: climbing with ".." and an absolute path.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"- a\n- b\n", "configuration is not a mapping"},
      {"mixed-port: 70000\n", "mixed-port: invalid port 70000"},
      {"mode: Script\n", "invalid mode: Script"},
      {"log-level: loud\n", "invalid log-level: loud"},
      {"proxies:\n  - {type: ss}\n", "proxy 0: missing name"},
      {"proxies:\n  - {name: a, type: warp}\n", "proxy a: unsupport proxy type: warp"},
      {"proxies:\n  - {name: a, type: ss}\n  - {name: a, type: ss}\n", "proxy a is the duplicate name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [nope]}\n", "proxy group[g]: 'nope' not found"},
      {"proxy-groups:\n  - {name: g, type: balance, proxies: [DIRECT]}\n", "proxy group[g]: unsupported group type: balance"},
      {"proxy-groups:\n  - {name: g, type: select}\n", "proxy group[g]: `use` or `proxies` missing"},
      {"rules:\n  - MATCH,nowhere\n", "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"},
      {"rules:\n  - DOMAIN,a\n", "rules[0] [DOMAIN,a] error: format invalid"},
      {"rules:\n  - WHATEVER,a,DIRECT\n", "rules[0] [WHATEVER,a,DIRECT] error: unsupported rule type: WHATEVER"},
      {"rules:\n  - RULE-SET,none,DIRECT\n", "rules[0] [RULE-SET,none,DIRECT] error: rule set [none] not found"},
      {"proxy-providers:\n  p: {type: file, path: ../../etc/passwd}\n",
       "proxy-provider p: path is not subpath of home directory: ../../etc/passwd"},
      {"rule-providers:\n  r: {type: file, behavior: domain, path: /etc/hosts}\n",
       "rule-provider r: path is not subpath of home directory: /etc/hosts"},
  };
  for (const auto& c : cases) {
    auto cfg = parse_core_config(c.text, home.path);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    // The whole message is compared, so a change of wording in the loader needs the same change
    // here.
    EXPECT_EQ(cfg.error().message(), c.error) << c.text;
  }
  // Logic rules keep their nested commas in the payload; an empty file is a valid configuration.
  auto cfg = parse_core_config("rules:\n  - AND,((DOMAIN,a.test),(NETWORK,UDP)),DIRECT\n", home.path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().full();
  EXPECT_EQ(cfg->rules[0].type, "AND");
  // The type ends at the first comma and the target starts after the last one; everything between
  // them, commas included, is the payload.
  EXPECT_EQ(cfg->rules[0].payload, "((DOMAIN,a.test),(NETWORK,UDP))");
  EXPECT_TRUE(parse_core_config("", home.path).has_value());
}

}  // namespace
}  // namespace tolvane::peers::core
