/*
 * Checks that walking a YAML sequence yields its text items in order and skips the rest.
 */
#include <gtest/gtest.h>

#include "core-controller/records/group-yaml.h"

namespace tolvane::core_controller {
namespace {

std::vector<std::string> texts(const yaml::Value* value) {
  auto iter = group_yaml_str_iter(value);
  std::vector<std::string> out;
  while (auto item = group_yaml_str_iter_next(iter)) out.push_back(*item);
  // Asking again after the end must still give nothing.
  EXPECT_FALSE(group_yaml_str_iter_next(iter).has_value());
  return out;
}

TEST(GroupYaml, YieldsTextItemsThroughTags) {
  // The tag on `sub-b` is looked through and the quoted text counts, while the number, nested
  // list, map and null are passed over.
  auto doc = yaml::parse("use:\n  - sub-a\n  - !provider sub-b\n  - 5\n  - [nested]\n  - {k: v}\n  - null\n  - 'quoted'\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(texts(doc->get("use")), (std::vector<std::string>{"sub-a", "sub-b", "quoted"}));
}

TEST(GroupYaml, NoSequenceYieldsNothing) {
  // A lone text is not treated as a list of one.
  auto doc = yaml::parse("use: sub-a\nempty: []\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(texts(doc->get("use")).empty());
  EXPECT_TRUE(texts(doc->get("empty")).empty());
  EXPECT_TRUE(texts(doc->get("missing")).empty());
  EXPECT_TRUE(texts(nullptr).empty());
}

}  // namespace
}  // namespace tolvane::core_controller
