/*
 * Pins how plain texts resolve, with tables of texts on both sides of each border. The first test
 * covers the kind a text reads as, the second the value and range of integers, and the third which
 * texts need quotes. A changed rule in one reader can show up in several of them, because the
 * quoting test rests on the same classification.
 */
#include "libs/yaml/scalar.h"

#include <gtest/gtest.h>

namespace tolvane::yaml {
namespace {

TEST(Scalar, ClassifiesPlainTexts) {
  struct Case {
    const char* text;
    PlainKind kind;
  };
  const Case cases[] = {
      {"", PlainKind::Null},        {"~", PlainKind::Null},       {"null", PlainKind::Null},
      {"Null", PlainKind::Null},    {"NULL", PlainKind::Null},    {"nULL", PlainKind::String},
      {"true", PlainKind::Bool},    {"True", PlainKind::Bool},    {"FALSE", PlainKind::Bool},
      {"yes", PlainKind::String},   {"on", PlainKind::String},    {"tRUE", PlainKind::String},
      {"0", PlainKind::Int},        {"-0", PlainKind::Int},       {"+80", PlainKind::Int},
      {"0x1F", PlainKind::Int},     {"-0x10", PlainKind::Int},    {"0o17", PlainKind::Int},
      {"0b101", PlainKind::Int},    {"0X1F", PlainKind::String},  {"0123", PlainKind::String},
      {"00", PlainKind::String},    {"1_000", PlainKind::String}, {"+-1", PlainKind::String},
      {"1e3", PlainKind::Float},    {"1.50", PlainKind::Float},   {".5", PlainKind::Float},
      {"1.", PlainKind::Float},     {"-2.5e-3", PlainKind::Float},{".inf", PlainKind::Float},
      {"-.Inf", PlainKind::Float},  {".NaN", PlainKind::Float},   {"inf", PlainKind::String},
      {"1e400", PlainKind::String}, {"e3", PlainKind::String},    {"1e", PlainKind::String},
      {"99999999999999999999999", PlainKind::Int},  // past 64 bits: still integer syntax
      {"a:b", PlainKind::String},   {"127.0.0.1", PlainKind::String},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_plain(c.text), c.kind) << c.text;
}

TEST(Scalar, ReadsIntegerSyntaxAndRange) {
  ParsedInt p;
  ASSERT_EQ(parse_int("0x1F", p), IntSyntax::Fits);
  EXPECT_EQ(p.magnitude, 31u);
  ASSERT_EQ(parse_int("-0x10", p), IntSyntax::Fits);
  EXPECT_TRUE(p.negative);
  EXPECT_EQ(p.magnitude, 16u);
  // The largest 64-bit magnitude, then one more: the last digit alone decides between Fits and
  // TooLarge.
  ASSERT_EQ(parse_int("18446744073709551615", p), IntSyntax::Fits);
  EXPECT_EQ(p.magnitude, UINT64_MAX);
  EXPECT_EQ(parse_int("18446744073709551616", p), IntSyntax::TooLarge);
  EXPECT_EQ(parse_int("080", p), IntSyntax::NotInteger);
  EXPECT_EQ(parse_int("80.0", p), IntSyntax::NotInteger);
  // A prefix needs at least one digit after it, and a sign may stand before the prefix but not
  // behind it.
  EXPECT_EQ(parse_int("0x", p), IntSyntax::NotInteger);
  EXPECT_EQ(parse_int("0x-1", p), IntSyntax::NotInteger);
}

TEST(Scalar, QuotesExactlyTheLookAlikes) {
  // "0123" and "00" classify as texts and are quoted all the same.
  for (const char* t : {"", "true", "False", "NULL", "~", "null", "0123", "00", "1e3", "8080", "-1", "0x1F",
                        ".inf", "-.INF", ".nan", "1.5", "+7"})
    EXPECT_TRUE(looks_like_non_string(t)) << t;
  // "0x" and "1e" begin like numbers but lack the digits that must follow, so they stay bare.
  for (const char* t : {"hello", "yes", "1.2.3", "0x", "v1", "~x", "nulls", "1e", ":", "127.0.0.1"})
    EXPECT_FALSE(looks_like_non_string(t)) << t;
}

}  // namespace
}  // namespace tolvane::yaml
