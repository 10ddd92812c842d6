/*
 * Checks the JSON form of IZelto in both directions. Payload text goes through the lenient parser
 * into deserialize_json, and serialize_json turns the record back into text that is compared
 * exactly. A table pins the message for each kind of refused payload. The closing tests feed
 * nlohmann values to the same deserialize_json and check two helpers that write single members.
 */
#include <gtest/gtest.h>

#include "libs/json/reader.h"
#include "src/config/tests/zelto-fixture.h"
#include "src/config/zelto.h"

namespace tolvane::config {
namespace {

using testing::fixture;

// Syntax errors and errors about the record's values come back through the same Result, so the
// callers need only one check.
Result<IZelto> from_payload(std::string_view text) {
  auto v = json::parse_lenient(text);
  if (!v) return std::unexpected(std::move(v).error());
  return IZelto::deserialize_json(*v);
}

TEST(ZeltoJson, GoldenAnswerAndPayloadRoundTrip) {
  auto z = IZelto::from_yaml_text(fixture("zelto-full.yaml"));
  ASSERT_TRUE(z);
  std::string expected = fixture("zelto-full.json");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // The comparison is byte for byte, so the order of members counts too. The newlines that end the
  // fixture are stripped above because the serialiser writes none.
  EXPECT_EQ(*z->serialize_json(), expected);
  auto back = from_payload(expected);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, *z);
}

TEST(ZeltoJson, EmptyRecordAnswers56Nulls) {
  std::string out = *IZelto{}.serialize_json();
  EXPECT_TRUE(out.starts_with(R"({"app_log_level":null,"app_log_max_size":null,)"));
  std::size_t members = 0;
  // Stepping p past each match lets the next find move on; without it the loop would meet the same
  // match for ever.
  for (std::size_t p = 0; (p = out.find(":null", p)) != std::string::npos; ++p) ++members;
  // The record has 69 fields, and 13 of them are left out when absent or empty, which leaves 56
  // written as null.
  EXPECT_EQ(members, 56u);
  EXPECT_EQ(out.find("webdav"), std::string::npos);
  EXPECT_EQ(out.find("profile_dns_settings"), std::string::npos);
  EXPECT_EQ(*from_payload("{}"), IZelto{});
}

TEST(ZeltoJson, PayloadValueRules) {
  // Keys match exactly, so "Language" and "language " count as unknown and are skipped along with
  // the deeply nested value. Empty texts, lists and objects are values in their own right and
  // differ from absent ones. The two numbers are the largest u16 and the smallest i16.
  auto z = from_payload(R"({"language":"","Language":"x","language ":"y","hotkeys":[],
      "theme_setting":{},"webdav_password":"","home_cards":{"z":1,"a":[1.0,-2]},
      "zelto_mixed_port":65535,"default_latency_timeout":-32768,"unknown":[[[{"deep":1}]]],
      "profile_dns_settings":{"u":[true]},"test_list":[["a","b","c","d"]]})");
  ASSERT_TRUE(z) << z.error().full();
  EXPECT_EQ(z->language, "");
  EXPECT_EQ(z->hotkeys, std::vector<std::string>{});
  EXPECT_EQ(z->theme_setting, IZeltoTheme{});
  // An empty password stays an empty text here, whereas reading the settings file turns an empty
  // stored one into an absent value.
  EXPECT_EQ(z->webdav_password, "");
  EXPECT_EQ(z->zelto_mixed_port, 65535);
  EXPECT_EQ(z->default_latency_timeout, -32768);
  // A record may also come as an array in field order. The optional second element can be missing,
  // but the empty array is refused in the table further down.
  EXPECT_EQ(z->profile_dns_settings.at("u"), (ProfileDnsSettings{true, std::nullopt}));
  EXPECT_EQ(z->test_list->at(0).url, "d");
  std::string out = *z->serialize_json();
  // The free-form value comes out with its keys sorted, and 1.0 keeps its fraction instead of
  // turning into 1.
  EXPECT_NE(out.find(R"("home_cards":{"a":[1.0,-2],"z":1})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("webdav_password":"")"), std::string::npos);

  // By position: 69 elements, the map at position 28.
  std::string positional = "[";
  // Null stands for an absent field at every position but 28: the map there is not optional and
  // needs at least an empty object.
  for (int i = 0; i < 69; ++i) positional += i == 0 ? "" : ",", positional += i == 28 ? "{}" : "null";
  positional += "]";
  EXPECT_EQ(*from_payload(positional), IZelto{});
}

TEST(ZeltoJson, RefusedPayloadsTellTheReaderMessage) {
  // Builds an array of n nulls, with an empty object at index 28 when asked, so a case can be
  // wrong in its length, in its map or in neither.
  auto nulls = [](int n, bool map_at_28) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + (i == 28 && map_at_28 ? "{}" : "null");
    return s + "]";
  };
  // Numbers are not converted: 7897.0 and "7897" are both refused for a u16, and 1 is refused for
  // a boolean. In the payload with two bad members the error is about app_log_level although
  // zelto_port is written first, so errors follow the order of the record's fields and not that of
  // the text.
  struct Case {
    std::string payload, error;
  } cases[] = {
      {R"({"zelto_mixed_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"zelto_mixed_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"zelto_mixed_port":7897.0})", "invalid type: floating point `7897.0`, expected u16"},
      {R"({"zelto_mixed_port":"7897"})", "invalid type: string \"7897\", expected u16"},
      {R"({"default_latency_timeout":32768})", "invalid value: integer `32768`, expected i16"},
      {R"({"app_log_max_count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"app_log_max_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"proxy_layout_column":256})", "invalid value: integer `256`, expected u8"},
      {R"({"enable_tun_mode":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"enable_tun_mode":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"language":5})", "invalid type: integer `5`, expected a string"},
      {R"({"hotkeys":[null]})", "invalid type: null, expected a string"},
      {R"({"hotkeys":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"test_list":{}})", "invalid type: map, expected a sequence"},
      {R"({"test_list":[null]})", "invalid type: null, expected struct IZeltoTestItem"},
      {R"({"test_list":[["a"]]})", "invalid length 1, expected struct IZeltoTestItem with 4 elements"},
      {R"({"test_list":[["a","b","c","d","e"]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"theme_setting":5})", "invalid type: integer `5`, expected struct IZeltoTheme"},
      {R"({"theme_setting":{"primary_color":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"profile_dns_settings":null})", "invalid type: null, expected a map"},
      {R"({"profile_dns_settings":{"u":{}}})", "missing field `enabled`"},
      {R"({"profile_dns_settings":{"u":[]}})", "invalid length 0, expected struct ProfileDnsSettings with 2 elements"},
      {R"({"profile_dns_settings":{"u":[1]}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"webdav_url":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"zelto_port":"x","app_log_level":1})", "invalid type: integer `1`, expected a string"},
      {"1", "invalid type: integer `1`, expected struct IZelto"},
      {"null", "invalid type: null, expected struct IZelto"},
      {nulls(68, true), "invalid length 68, expected struct IZelto with 69 elements"},
      {nulls(28, false), "invalid length 29, expected struct IZelto with 69 elements"},
      {nulls(70, true), "invalid length 70, expected fewer elements in array"},
      {nulls(69, false), "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    auto z = from_payload(c.payload);
    ASSERT_FALSE(z) << c.payload;
    // These messages carry no key path and no position, unlike those of the YAML reader for the
    // same fields.
    EXPECT_EQ(z.error().message(), c.error) << c.payload;
  }
  std::string seventy = "[";
  for (int i = 0; i < 70; ++i) seventy += i == 0 ? "" : ",", seventy += i == 28 ? "{}" : "null";
  EXPECT_EQ(from_payload(seventy + "]").error().message(), "invalid length 70, expected fewer elements in array");
}

}  // namespace
}  // namespace tolvane::config

#include "src/config/json-members.h"

namespace tolvane::config {
namespace {

TEST(ZeltoJson, NlohmannPayloadKeepsLastKeyAndNumberForms) {
  // nlohmann keeps the last of two equal keys, so 7899 wins. It stores 1, -1 and 1.0 as three
  // different number kinds, and each has to come through unchanged.
  auto payload = nlohmann::json::parse(R"({"zelto_port": 1, "zelto_port": 7899, "home_cards": [1, -1, 1.0]})");
  auto z = IZelto::deserialize_json(payload);
  ASSERT_TRUE(z) << z.error().full();
  EXPECT_EQ(z->zelto_port, 7899);
  EXPECT_EQ(z->home_cards->dump(), "[1,-1,1.0]");
  EXPECT_EQ(IZelto::deserialize_json(nlohmann::json::parse(R"({"zelto_port": 1.5})")).error().message(),
            "invalid type: floating point `1.5`, expected u16");
}

TEST(JsonMembers, TransportAndChunkLength) {
  json::Writer w;
  w.begin_object();
  // The helpers write a key with its value into an object that is already open, so the caller must
  // begin and end it.
  write_transport(w, Transport::Udp);
  // This is the largest 64-bit unsigned value, 2^64 - 1; a detour through a double would change
  // its digits.
  write_chunk_length(w, 18446744073709551615ull);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"transport":"udp","chunkLength":18446744073709551615})");
}

}  // namespace
}  // namespace tolvane::config
