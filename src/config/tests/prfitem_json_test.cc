// The JSON form of the profile records: the compact written form and the reading rules of command
// arguments (objects and positional arrays, strict value kinds, the fixed error texts).
#include <gtest/gtest.h>

#include "libs/json/reader.h"
#include "src/config/profiles.h"

namespace tolvane::config {
namespace {

// Checks how profile records become JSON text and how JSON arguments become records or fixed error
// texts. Each argument literal goes through arg into a json::Value, and that value goes to the
// deserialize_json of a record type. The answer is either a record, compared whole or by field, or
// an error whose full() text is compared exactly. A literal that does not parse fails an
// expectation and is replaced by a default Value, so the test runs on with that default. The tests
// share no state, so their order does not matter.
json::Value arg(std::string_view text) {
  auto v = json::parse_lenient(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(ProfilesJson, WrittenFormMatchesTheYamlRules) {
  IProfiles p;
  p.current = "R1";
  PrfItem a;
  a.uid = "R1";
  a.type = "remote";
  // The entry has a name but no `now`, and the expected text still holds "now":null, so an entry
  // writes both keys.
  a.selected = std::vector<PrfSelected>{{"G", std::nullopt}};
  // The keys go in as z, a and come out as a, z, because std::map iterates in key order.
  a.latency_test_urls = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  a.extra = PrfExtra{1, 2, 3, 4};
  a.updated = 7;
  // Two settings have values. The five keys from merge to groups are written as null when absent,
  // while other unset settings are left out.
  PrfOption o;
  o.with_proxy = true;
  o.update_interval = 60;
  a.option = o;
  a.home = "https://x/";
  // The default item shows which keys an item writes even when absent: uid, type, name, file and
  // updated.
  p.items = std::vector<PrfItem>{a, PrfItem{}};
  EXPECT_EQ(p.to_json(),
            R"({"current":"R1","items":[{"uid":"R1","type":"remote","name":null,"file":null,)"
            R"("selected":[{"name":"G","now":null}],"latency_test_urls":{"a":"2","z":"1"},)"
            R"("extra":{"upload":1,"download":2,"total":3,"expire":4},"updated":7,)"
            R"("option":{"with_proxy":true,"update_interval":60,"merge":null,"script":null,"rules":null,)"
            R"("proxies":null,"groups":null},"home":"https://x/"},)"
            R"({"uid":null,"type":null,"name":null,"file":null,"updated":null}]})");
  EXPECT_EQ(IProfiles{}.to_json(), R"({"current":null,"items":null})");

  // What is written reads back to the same list.
  auto back = IProfiles::deserialize_json(arg(p.to_json()));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(*back, p);
}

TEST(PrfItemJson, ArrayFormReadsByPosition) {
  auto from_array = PrfItem::deserialize_json(
      arg(R"(["R1","remote","Sub",null,null,"https://s/",null,null,null,5,null,null])"));
  // The object form may leave keys out, and an unknown key is skipped whatever its value. A
  // left-out key equals a null in the array form.
  auto from_object = PrfItem::deserialize_json(
      arg(R"({"uid":"R1","type":"remote","name":"Sub","url":"https://s/","updated":5,"unknown":[1]})"));
  ASSERT_TRUE(from_array.has_value()) << from_array.error().full();
  ASSERT_TRUE(from_object.has_value()) << from_object.error().full();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(PrfItemJson, BadArgumentsAndTheirErrors) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  // No conversion between kinds takes place: "5" is not a number and 5 is not text. Arrays fail on
  // both sides of twelve elements, with a different text for too few (11) and too many (13).
  // Errors in nested records carry no field path.
  const std::vector<Case> cases = {
      {"fraction", R"({"updated":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"negative", R"({"updated":-1})", "invalid value: integer `-1`, expected u64"},
      {"string digits", R"({"updated":"5"})", "invalid type: string \"5\", expected u64"},
      {"string flag", R"({"option":{"with_proxy":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {"number text", R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {"map null value", R"({"latency_test_urls":{"a":null}})", "invalid type: null, expected a string"},
      {"short array", R"(["a","b","c","d","e","f","g","h","i","j","k"])",
       "invalid length 11, expected struct PrfItem with 12 elements"},
      {"long array", R"([null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {"not a record", R"("R1")", "invalid type: string \"R1\", expected struct PrfItem"},
      {"extra missing", R"({"extra":{"upload":1,"download":2,"total":3}})", "missing field `expire`"},
      {"extra short", R"({"extra":[1,2,3]})", "invalid length 3, expected struct PrfExtra with 4 elements"},
      {"option short", R"({"option":[]})", "invalid length 0, expected struct PrfOption with 12 elements"},
      {"selected short", R"({"selected":[["G"]]})", "invalid length 1, expected struct PrfSelected with 2 elements"},
      {"selected not a list", R"({"selected":{"name":"G"}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = PrfItem::deserialize_json(arg(c.text));
    // A case that reads without an error ends the whole test here, because error() may be used
    // only when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(PrfItemJson, NullIsAbsentAndValuesKeepTheirKind) {
  auto r = PrfItem::deserialize_json(arg(R"({"uid":null,"updated":null,"extra":null,"option":null,"name":"x"})"));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->uid, std::nullopt);
  EXPECT_EQ(r->updated, std::nullopt);
  EXPECT_EQ(r->name, "x");
  // This is 2^64 - 1, the largest u64. A double cannot hold it exactly, so the check also shows
  // that no digits are lost on the way.
  auto max = PrfItem::deserialize_json(arg(R"({"updated":18446744073709551615})"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->updated, UINT64_MAX);
}

TEST(ProfilesJson, ListArgumentForms) {
  auto p = IProfiles::deserialize_json(arg(R"({"current":"R1"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->current, "R1");
  EXPECT_FALSE(p->items.has_value());
  // The array form needs both elements, although the object above may leave `items` out.
  auto short_list = IProfiles::deserialize_json(arg(R"(["R1"])"));
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().full(), "invalid length 1, expected struct IProfiles with 2 elements");
  auto wrong = IProfiles::deserialize_json(arg("5"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().full(), "invalid type: integer `5`, expected struct IProfiles");
  auto option = PrfOption::deserialize_json(arg(R"({"allow_auto_update":false,"timeout_seconds":10})"));
  ASSERT_TRUE(option.has_value());
  // An optional equals false only when it holds a value, so this also tells false from absent.
  EXPECT_EQ(option->allow_auto_update, false);
  EXPECT_EQ(option->timeout_seconds, 10u);
}

}  // namespace
}  // namespace tolvane::config
