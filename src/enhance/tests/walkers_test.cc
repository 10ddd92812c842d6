/*
 * Tests the walkers that read proxy groups and providers one answer at a time. The table compares
 * everything a walk yields as YAML, and a second test calls next() by hand to show who owns the
 * seen names.
 */
#include "src/enhance/walkers.h"

#include <gtest/gtest.h>

#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

// names lists A once and leaves out GLOBAL and the empty name, while members repeats A and
// includes both, since only the name walker filters. Empty parts and spaces in an excluded type
// list are kept, as D and E show. Provider names follow the order in the mapping, p2 before p1,
// without sorting.
TEST(GroupWalkers, Table) {
  expect_table("walk", "walkers.yaml",
               {
                   {"groups",
                    "names:\n"
                    "- A\n"
                    "- B\n"
                    "- C\n"
                    "- D\n"
                    "- E\n"
                    "providers:\n"
                    "- p2\n"
                    "- p1\n"
                    "members:\n"
                    "- name: A\n"
                    "  providers:\n"
                    "  - p1\n"
                    "  - p2\n"
                    "  excluded_types: []\n"
                    "- name: A\n"
                    "  providers: []\n"
                    "  excluded_types: []\n"
                    "- name: GLOBAL\n"
                    "  providers: []\n"
                    "  excluded_types: []\n"
                    "- name: ''\n"
                    "  providers: []\n"
                    "  excluded_types: []\n"
                    "- name: B\n"
                    "  providers:\n"
                    "  - p2\n"
                    "  - p1\n"
                    "  excluded_types: []\n"
                    "- name: C\n"
                    "  providers:\n"
                    "  - p2\n"
                    "  - p1\n"
                    "  excluded_types:\n"
                    "  - a\n"
                    "  - b\n"
                    "- name: D\n"
                    "  providers: []\n"
                    "  excluded_types:\n"
                    "  - a\n"
                    "  - ''\n"
                    "  - b\n"
                    "- name: E\n"
                    "  providers: []\n"
                    "  excluded_types:\n"
                    "  - a\n"
                    "  - ' b'\n"},
                   {"no-providers",
                    "names:\n"
                    "- A\n"
                    "providers: []\n"
                    "members:\n"
                    "- name: A\n"
                    "  providers: []\n"
                    "  excluded_types: []\n"},
               });
}

// The seen-name set belongs to the caller and spans walks of several lists.
TEST(GroupWalkers, SeenNamesSpanWalks) {
  // Y stands in both lists. It is yielded by the first walk and skipped by the second because both
  // use the same set.
  auto a = *yaml::parse("[{name: X}, {name: Y}]");
  auto b = *yaml::parse("[{name: Y}, {name: Z}]");
  SeenNames seen;
  std::vector<std::string> got;
  // a and b have to stay alive during the loop, as each walker only points into their sequences.
  for (auto* list : {a.as_sequence(), b.as_sequence()}) {
    auto w = collect_proxy_group_names(*list);
    while (auto n = w.next(seen)) got.push_back(*n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"X", "Y", "Z"}));
  // A null mapping counts as an empty one: the first call already gives no value.
  EXPECT_FALSE(mapping_text_keys(nullptr).next().has_value());
}

}  // namespace
}  // namespace tolvane::enhance
