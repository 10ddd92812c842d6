#include "libs/yaml/budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "libs/yaml/value.h"

namespace tolvane::yaml {
namespace {

// Peak resident memory of this test process (each test runs in its own process under ctest).
long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(Budget, NestingLimitCountsCollectionsRead) {
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  auto block = parse("a:\n  b:\n    c: 1\n", Limits{.max_depth = 2});
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().text(), "recursion limit exceeded at line 3 column 5");
}

TEST(Budget, VeryDeepDocumentStopsTheParser) {
  // 200,000 levels: libyaml alone would need minutes; parsing stops at its own depth limit.
  Document d = Document::parse(nested(200000));
  ASSERT_TRUE(d.syntax_error());
  EXPECT_EQ(d.syntax_error()->text, "recursion limit exceeded at line 1 column 257");
  EXPECT_EQ(d.event_count(), kParseDepthLimit);
  auto v = load(d);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
  // A value nested past the readers' budget but within the parser's still parses, for readers
  // that skip it.
  Document skipped = Document::parse("known: 1\nunknown: " + nested(200) + "\n");
  EXPECT_FALSE(skipped.syntax_error());
}

TEST(Budget, AliasBombsFailWithTheRepetitionLimit) {
  // Nine levels of ten aliases each: a billion leaves if expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto v = parse(bomb);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kRepetitionLimitExceeded);
  EXPECT_LT(peak_rss_mb(), 512);  // expanded, the bomb would need tens of gigabytes
}

TEST(Budget, OneBigAnchorAliasedOftenIsBoundedToo) {
  // Few jumps but each replays a big node: the replayed events are what the budget charges.
  std::string text = "big: &b [";
  for (int i = 0; i < 2000; ++i) text += i ? ", x" : "x";
  text += "]\nrefs:\n";
  for (int i = 0; i < 1000; ++i) text += "- *b\n";
  auto v = parse(text);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kRepetitionLimitExceeded);
  EXPECT_TRUE(v.error().has_mark);
  EXPECT_LT(peak_rss_mb(), 512);  // two million nodes if it were expanded whole
}

TEST(Budget, OrdinaryAliasUseFitsTheBudget) {
  std::string text = "base: &b {type: ss, port: 1}\nproxies:\n";
  for (int i = 0; i < 50; ++i) text += "- *b\n";
  EXPECT_TRUE(parse(text));
}

TEST(Budget, ReadersWalkingTheDocumentShareOneBudget) {
  Document d = Document::parse("a: &x [1, 2]\nb: *x\nc: *x\n");
  Budget budget(d, Limits{.max_depth = 1, .replay_per_event = 1});  // 11 events: 11 units
  ASSERT_TRUE(budget.enter(d.event(0).mark));
  EXPECT_FALSE(budget.enter(d.event(2).mark));  // depth 1 is taken
  budget.leave();
  auto first = budget.follow(7);  // b: 1 jump + 4 events
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  EXPECT_TRUE(budget.follow(9));   // c: 5 more, 10 of 11
  auto third = budget.follow(9);   // would pass the budget
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "repetition limit exceeded at line 3 column 4");
  EXPECT_EQ(*budget.resolve(1), 1u);  // a non-alias costs nothing
}

TEST(Budget, ReadErrorTextForm) {
  ReadError e("invalid value: integer `70000`, expected u16", Mark{0, 56, 18});
  e.path = "zelto_mixed_port";
  EXPECT_EQ(e.text(), "zelto_mixed_port: invalid value: integer `70000`, expected u16 at line 57 column 19");
  ReadError root("invalid type: unit value, expected struct IZelto", Mark{});
  root.path = ".";
  EXPECT_EQ(root.text(), "invalid type: unit value, expected struct IZelto");
  ReadError later("duplicate field `a`");
  later.locate(Mark{3, 1, 0}, "theme_setting").locate(Mark{9, 9, 9}, "other");
  EXPECT_EQ(later.text(), "theme_setting: duplicate field `a` at line 2 column 1");
}

}  // namespace
}  // namespace tolvane::yaml
