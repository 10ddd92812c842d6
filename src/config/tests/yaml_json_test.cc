#include "src/config/yaml-json.h"

#include <gtest/gtest.h>

#include "libs/yaml/value.h"

namespace tolvane::config {
namespace {

yaml::Mapping mapping_of(std::string_view text) {
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed && parsed->is_mapping()) << text;
  return parsed && parsed->is_mapping() ? *parsed->as_mapping() : yaml::Mapping();
}

// The text keeps the stored order; read back, it is the same value as the tree's, so the page sees
// the same data either way.
TEST(YamlJsonText, StoredOrderAndTheTreesValue) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* json;
  } cases[] = {
      {"keys in stored order, nested too", "port: 7890\nmode: rule\ndns:\n  listen: x\n  enable: true\n",
       R"({"port":7890,"mode":"rule","dns":{"listen":"x","enable":true}})"},
      {"scalars", "a: ~\nb: -3\nc: 1.5\nd: 2.0\ne: .inf\nf: 'q\"\\'\ng: [1, [], {}]\n",
       R"({"a":null,"b":-3,"c":1.5,"d":2.0,"e":null,"f":"q\"\\","g":[1,[],{}]})"},
      {"keys that are numbers or booleans become their text", "1: one\ntrue: yes\nz: 0\n",
       R"({"1":"one","true":"yes","z":0})"},
      {"one text for two keys: the first place, the last value", "'1': a\nb: x\n1: c\n", R"({"1":"c","b":"x"})"},
      {"tags looked through", "a: !custom [1]\n!!str b: 2\n", R"({"a":[1],"b":2})"},
      {"text escaped as JSON wants", "k: \"line\\nnext\\ttab\\u0001\"\n", R"({"k":"line\nnext\ttab\u0001"})"},
  };
  for (const auto& c : cases) {
    const yaml::Mapping m = mapping_of(c.yaml);
    auto text = yaml_to_json_text(m);
    ASSERT_TRUE(text) << c.name << ": " << text.error().full();
    EXPECT_EQ(*text, c.json) << c.name;
    auto tree = yaml_to_json(m);
    ASSERT_TRUE(tree) << c.name;
    // Compared as written: the tree's infinity is written as null, as the text has it.
    EXPECT_EQ(nlohmann::json::parse(*text).dump(), tree->dump()) << c.name;
  }
}

TEST(YamlJsonText, KeysJsonCannotHoldAndBytesThatAreNoText) {
  auto refused = yaml_to_json_text(mapping_of("a:\n  [1]: x\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), yaml_to_json(mapping_of("a:\n  [1]: x\n")).error().full());

  yaml::Mapping m;
  m.push_back_unique(yaml::Value("bad\xff"), yaml::Value(std::string("v\xfe")));
  auto text = yaml_to_json_text(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"bad\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tolvane::config
