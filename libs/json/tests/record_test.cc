// The generic record codec: keys from the described members in the record's styles, its renames, how
// absent optionals are written, unlisted keys kept or skipped, and the fixed error texts with their
// positions.
#include "libs/json/record.h"

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>

namespace tolvane::json {
namespace {

// This record has its own form, which holds inside Outer too: an absent level is written as null
// here, while Outer omits its absent optional.
struct Inner {
  std::string geo_ip;
  std::optional<std::uint8_t> level;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (geo_ip, level))
constexpr RecordForm<Inner> record_form(const Inner*) {
  return {.name = "struct Inner", .read = KeyStyle::Kebab, .written = KeyStyle::Camel, .absent = Absent::Null};
}

// The renamed key replaces both styles: source_ip is read and written as sourceIP, not as
// source-ip or sourceIp.
constexpr KeyRename kRenames[] = {{"source_ip", "sourceIP"}};
struct Outer {
  bool enable = false;
  std::uint16_t mixed_port = 0;
  std::string source_ip;
  std::optional<std::vector<std::int32_t>> exclude_uid;
  std::vector<Inner> inner;
  OtherMembers others;
  friend bool operator==(const Outer&, const Outer&) = default;
};
// others is not in this list, so it never becomes a key itself; the form names it as the place for
// unlisted keys. The listed order is the order the expected texts show.
BOOST_DESCRIBE_STRUCT(Outer, (), (enable, mixed_port, source_ip, exclude_uid, inner))
constexpr RecordForm<Outer> record_form(const Outer*) {
  return {.name = "struct Outer",
          .read = KeyStyle::Kebab,
          .written = KeyStyle::Camel,
          .renames = kRenames,
          .absent = Absent::Omit,
          .others = &Outer::others};
}

// A failed read comes back as text too, so one string comparison checks both good and bad input.
std::string round_trip(std::string_view text) {
  auto r = read_record<Outer>(text);
  return r ? write_record(*r) : "ERROR " + r.error().message();
}

TEST(LayoutCodec, DescribedRecordsReadAndWriteInTheirStyles) {
  struct Case {
    std::string_view text, written;
  };
  // In the second case mixedPort is the written style, not the read style mixed-port. It therefore
  // counts as unlisted: the member keeps its 0, and the output holds mixedPort twice, first 0 and
  // then 1.
  const Case cases[] = {
      {R"({"enable":true,"mixed-port":7897,"sourceIP":"1.2.3.4","exclude-uid":[1,-2],"inner":[{"geo-ip":"x"}]})",
       R"({"enable":true,"mixedPort":7897,"sourceIP":"1.2.3.4","excludeUid":[1,-2],"inner":[{"geoIp":"x","level":null}]})"},
      // Absent and null optionals are left out here; unlisted keys come back after the listed ones.
      {R"({"exclude-uid":null,"zz":{"b":1,"a":2},"mixedPort":1})",
       R"({"enable":false,"mixedPort":0,"sourceIP":"","inner":[],"mixedPort":1,"zz":{"a":2,"b":1}})"},
      // The nested record keeps no unlisted keys.
      {R"({"inner":[{"level":3,"x":[1,{"y":null}]}]})",
       R"({"enable":false,"mixedPort":0,"sourceIP":"","inner":[{"geoIp":"","level":3}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.written) << c.text;
}

TEST(LayoutCodec, DescribedRecordsTellTheFixedErrors) {
  struct Case {
    std::string_view text, error;
  };
  // A wrong scalar is reported just after its last byte: in {"enable":1} the 1 is the eleventh
  // byte, so column 11. A list is reported at its opening bracket, hence column 0. A duplicate is
  // reported once the second key is read, before its value: column 23.
  const Case cases[] = {
      {R"([1])", "ERROR invalid type: sequence, expected struct Outer at line 1 column 0"},
      {R"({"enable":1})", "ERROR invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"mixed-port":70000})", "ERROR invalid value: integer `70000`, expected u16 at line 1 column 19"},
      {R"({"exclude-uid":[1.5]})", "ERROR invalid type: floating point `1.5`, expected i32 at line 1 column 19"},
      {R"({"enable":true,"enable":false})", "ERROR duplicate field `enable` at line 1 column 23"},
      {R"({"inner":[{"level":256}]})", "ERROR invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"inner":[7]})", "ERROR invalid type: integer `7`, expected struct Inner at line 1 column 11"},
      {R"({"source_ip":"x"} x)", "ERROR trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.error) << c.text;
}

// Digits stay attached to their word: iproute2_fallback becomes Iproute2Fallback inside the camel
// key, and inet4 is not split.
TEST(LayoutCodec, KeyStyles) {
  EXPECT_EQ(styled_key("auto_redirect_iproute2_fallback_rule_index", KeyStyle::Camel),
            "autoRedirectIproute2FallbackRuleIndex");
  EXPECT_EQ(styled_key("inet4_address", KeyStyle::Kebab), "inet4-address");
  EXPECT_EQ(styled_key("event_id", KeyStyle::Snake), "event_id");
}

}  // namespace
}  // namespace tolvane::json
