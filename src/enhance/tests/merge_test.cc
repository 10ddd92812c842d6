/*
 * Checks the result of laying a merge item over the configuration, with whole cases from the
 * fixture file and with direct calls. A mapping merges into a mapping, while lists and scalars
 * give way to the new value.
 */
#include "src/enhance/merge.h"

#include <gtest/gtest.h>

#include "src/enhance/tests/drive.h"

namespace tolvane::enhance {
namespace {

using testing::expect_table;

TEST(MergeItem, Table) {
  expect_table("merge", "merge.yaml",
               {
                   {"lists-replace", "mode: rule\nrules:\n- c\nnew: 1\n"},
                   {"dns-one-level",
                    "dns:\n  enable: true\n  nameserver:\n  - 8.8.8.8\n  fallback-filter:\n    geoip: false\n"},
                   {"hosts-whole", "hosts:\n  c: 3.3.3.3\n"},
                   {"tun-deep", "tun:\n  enable: false\n  stack: gvisor\n  inner:\n    a: 1\n    b: 3\n    c: 4\n"},
                   {"null-sets-null", "mode: null\nport: 7890\n"},
                   {"dns-not-mapping", "dns: off\n"},
               });
}

TEST(MergeItem, DeepMergeReplacesAllButMappingIntoMapping) {
  yaml::Value target = *yaml::parse("{a: {b: [1, 2], c: {d: 1}}, e: 1}");
  // `b` becomes [3] and not [1, 2, 3], `c` keeps `d` and gains `f`, and the scalar `e` gives way
  // to a mapping.
  deep_merge_value(target, *yaml::parse("{a: {b: [3], c: {f: 2}}, e: {g: 1}}"));
  EXPECT_EQ(yaml::to_string(target), "a:\n  b:\n  - 3\n  c:\n    d: 1\n    f: 2\ne:\n  g: 1\n");
  // A tagged mapping is not a mapping here: it replaces.
  yaml::Value t2 = *yaml::parse("{a: 1}");
  deep_merge_value(t2, *yaml::parse("!x {b: 2}"));
  EXPECT_TRUE(t2.is_tagged());
}

TEST(MergeItem, ConfigKeysAreNotLowerCased) {
  auto config = std::move(*yaml::parse("{Mode: rule}")->as_mapping());
  // Keys are matched with their case, so `mode` is added beside `Mode` instead of replacing it.
  auto merged = apply_merge_item(std::move(config), *yaml::parse("{mode: global}")->as_mapping());
  EXPECT_EQ(yaml::to_string(yaml::Value(std::move(merged))), "Mode: rule\nmode: global\n");
}

}  // namespace
}  // namespace tolvane::enhance
