#include "src/enhance/json-reader.h"

#include "src/enhance/script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "libs/yaml/emitter.h"

namespace tolvane::enhance {
namespace {

// What the general parser reads from the same text, in the value model; nothing when it fails.
std::optional<yaml::Value> to_value(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return yaml::Value();
    case nlohmann::ordered_json::value_t::boolean: return yaml::Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_unsigned: return yaml::Value(yaml::Number::from_u64(j.get<std::uint64_t>()));
    case nlohmann::ordered_json::value_t::number_integer: return yaml::Value(yaml::Number::from_i64(j.get<std::int64_t>()));
    case nlohmann::ordered_json::value_t::number_float: return yaml::Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return yaml::Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      yaml::Value::Sequence s;
      for (const auto& e : j) s.push_back(*to_value(e));
      return yaml::Value(std::move(s));
    }
    case nlohmann::ordered_json::value_t::object: {
      yaml::Mapping m;
      for (const auto& [k, e] : j.items()) m.insert(yaml::Value(k), *to_value(e));
      return yaml::Value(std::move(m));
    }
    default: return std::nullopt;
  }
}

std::optional<yaml::Value> general(std::string_view text) {
  try {
    return to_value(nlohmann::ordered_json::parse(text));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The fast reader either declines or reads exactly what the general parser reads, members in the
// same order; the `fast` column says which (a reader that declined everything would agree trivially).
TEST(JsonReader, AgreesWithTheGeneralParser) {
  std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Row {
    std::string text;
    bool fast;
  } rows[] = {
      {R"({"z":1,"a":[true,false,null,-2,1.5,"s"],"m":{"k":{}},"e":[]})", true},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", true},
      {R"({"a":1,"b":2,"a":3})", true},  // a repeated key keeps its place, takes the last value
      {R"([0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])", true},
      {R"([1e2,1E-2,-1.25e+3,0.1,123456789012345678901234567890])", true},
      {R"(["\"\\\/\b\f\n\r\t","\u00e9\u0000\uFFFF","\ud83d\ude00x"])", true},
      {"[\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"]", true},
      // Containers side by side and inside each other, at the same depths in turn.
      {R"({"b":[[1,2],[],[3,[4,5]],{"y":1,"x":[6]}],"a":{"q":{"k":1,"j":2,"k":3},"p":[]},"c":[{"z":1},{"w":[]}]})",
       true},
      {"\"text\"", true},
      {"5", true},
      {R"("\ud800")", false}, {R"("\udc00")", false}, {R"("\ud800\u0041")", false}, {R"("\x")", false},
      {"\"\xc0\x80\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false}, {"\"\xe2\x82\"", false},
      {"\"a\tb\"", false}, {"\"open", false},
      {"01", false}, {"1.", false}, {"-", false}, {".5", false}, {"1e", false}, {"+1", false},
      {"1e400", false}, {"1e-400", false},
      {"{\"a\":1,}", false}, {"[1,]", false}, {"{} x", false}, {"", false}, {"tru", false}, {"nul", false},
      {"{\"a\" 1}", false}, {"{1:2}", false},
      {deep, false},
  };
  for (const auto& r : rows) {
    auto fast = read_json_value(r.text);
    EXPECT_EQ(fast.has_value(), r.fast) << r.text;
    if (!fast) continue;
    auto ref = general(r.text);
    ASSERT_TRUE(ref.has_value()) << r.text;
    EXPECT_TRUE(*fast == *ref) << r.text;
    EXPECT_EQ(yaml::to_string(*fast), yaml::to_string(*ref)) << r.text;  // members in the same order too
  }
}

TEST(JsonReader, RepeatedKeyAndNumberKinds) {
  auto v = read_json_value(R"({"a":1,"b":2,"a":-3,"f":2.0})");
  ASSERT_TRUE(v && v->is_mapping());
  const auto& m = *v->as_mapping();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(*m.at(0).key().as_string(), "a");
  EXPECT_EQ(m.at(0).value.as_number()->kind(), yaml::Number::Kind::NegInt);
  EXPECT_EQ(m.at(2).value.as_number()->kind(), yaml::Number::Kind::Float);
}

// What the fast reader declines still reads through the general parser.
TEST(JsonReader, DeclinedAnswersStillRead) {
  for (std::string text : {std::string(R"({"tiny":1e-400})"), "{\"deep\":" + std::string(300, '[') + std::string(300, ']') + "}"}) {
    ASSERT_FALSE(read_json_value(text)) << text;
    EXPECT_TRUE(parse_script_result(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tolvane::enhance
