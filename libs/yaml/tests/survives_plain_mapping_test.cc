// The one-pass check of a big document's top-level keys: where it decides, `parse` reads the same
// text without an error as a mapping with the same keys; everything it cannot be sure of it leaves
// to `parse`, whose verdict (error or not) then stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/yaml/plain-mapping.h"
#include "libs/yaml/value.h"

namespace tolvane::yaml {
namespace {

std::vector<std::string> parsed_keys(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& entry : *v.as_mapping()) keys.push_back(*entry.key().as_string());
  return keys;
}

TEST(SurvivesPlainMapping, DecidesOnlyWhatParseReadsTheSameWay) {
  struct Case {
    std::string name, text;
    bool decided;
  };
  std::string deep = "a: ";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  const std::vector<Case> cases = {
      {"a subscription", "proxies:\n  - {name: a, type: ss, port: 1}\nproxy-groups: []\nrules: [MATCH,a]\n", true},
      {"quoted keys and a comment", "# head\n\"proxies\": []\n'proxy-providers': {}\n", true},
      {"an explicit document", "---\nproxies: []\n...\n", true},
      {"plain keys that look like text", "a1: 1\n<<: x\nnull-ish: ~\n", true},
      {"the same key in two mappings", "a: {k: 1}\nb: {k: 2}\n", true},
      {"a duplicate key", "a: 1\na: 2\n", false},
      {"a plain and a quoted duplicate", "a: 1\n\"a\": 2\n", false},
      {"a numeric key", "1: a\n", false},
      {"a null key", "~: a\n", false},
      {"a bool key", "true: a\n", false},
      {"a collection as key", "? [a]\n: b\n", false},
      {"a tag", "a: !!int x\n", false},
      {"an anchor and alias", "a: &x 1\nb: *x\n", false},
      {"too deep for the pass", deep, false},
      {"a list at the root", "- a\n", false},
      {"a scalar at the root", "a\n", false},
      {"empty", "", false},
      {"only a comment", "# nothing\n", false},
      {"two documents", "a: 1\n---\nb: 2\n", false},
      {"a syntax error", "a: [1, 2\nb: 3\n", false},
  };
  for (const auto& c : cases) {
    const auto keys = plain_mapping_keys(c.text);
    EXPECT_EQ(keys.has_value(), c.decided) << c.name;
    if (!keys) continue;
    const auto whole = parse(c.text);
    ASSERT_TRUE(whole && whole->is_mapping()) << c.name;
    EXPECT_EQ(*keys, parsed_keys(*whole)) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::yaml
