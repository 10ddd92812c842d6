/*
 * Tests the edit of a config's lists by prepared additions and deletions, first with small cases
 * compared as YAML text, then with one large list built in code. The large case calls
 * apply_seq_edit directly and checks the length and both ends of the list.
 */
#include "src/enhance/seq.h"

#include <gtest/gtest.h>

#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

// Each row pairs a case name with the YAML expected for it; since the comparison is on text, the
// order of keys and items counts as well.
TEST(SeqEdit, Table) {
  expect_table(
      "seq", "seq.yaml",
      {
          {"swap-order", "a: 1\nc: 3\nb: 2\nrules:\n- r1\n"},
          {"missing-rules", "a: 1\nrules: []\n"},
          {"rules-not-list", "rules:\n- p\n- q\n"},
          {"delete-whole-text", "rules:\n- 'DOMAIN,a.com,DIRECT'\n"},
          {"delete-by-name",
           "proxies:\n- name: !t P1\n  type: ss\n- name: P2\n- 7\nproxy-groups:\n- name: G\n  type: url-test\n"
           "  proxies:\n  - P2\n- type: select\n  name: S\n  proxies:\n  - DIRECT\n"},
          {"inject-first-select",
           "proxies:\n- name: A\n  type: ss\n- name: A\n- N\n- name: M\n- N\nproxy-groups:\n- name: U\n"
           "  type: url-test\n  proxies:\n  - A\n- name: S1\n  type: Select\n  proxies:\n  - A\n  - N\n  - M\n"
           "  - B\n  - 3\n  - DIRECT\n- name: S2\n  type: select\n  proxies:\n  - C\n"},
          {"inject-without-members", "proxies:\n- N\nproxy-groups:\n- name: T\n  type: select\n  proxies:\n  - N\n"
                                     "- notagroup\n"},
          {"merge-in-rules-slot", "mode: rule\n"},
      });
}

// A 50,000-rule list with a few thousand deletes stays one pass; the moved items keep their text.
TEST(SeqEdit, BigListDeletesByText) {
  yaml::Value::Sequence rules;
  config::SeqMap seq;
  for (int i = 0; i < 50000; ++i) {
    rules.emplace_back("DOMAIN,h" + std::to_string(i) + ".example,DIRECT");
    // Every tenth rule is marked for deletion, which makes 5,000 deletes, each with the full text
    // of its rule.
    if (i % 10 == 0) seq.delete_.push_back("DOMAIN,h" + std::to_string(i) + ".example,DIRECT");
  }
  yaml::Mapping config;
  config.insert("rules", yaml::Value(std::move(rules)));
  seq.append.emplace_back("MATCH,DIRECT");
  auto out = apply_seq_edit(std::move(seq), std::move(config), "rules");
  const auto& list = *out.get("rules")->as_sequence();
  // 50,000 rules less 5,000 deleted plus one appended gives 45,001. Rule h0 is among the deleted,
  // so h1 moves to the front.
  ASSERT_EQ(list.size(), 45001u);
  EXPECT_EQ(*list[0].as_string(), "DOMAIN,h1.example,DIRECT");
  EXPECT_EQ(*list.back().as_string(), "MATCH,DIRECT");
}

}  // namespace
}  // namespace tolvane::enhance
