/*
 * Checks how YAML text turns into values and how the resulting mappings behave under lookups,
 * edits, comparison and "<<" merging. Most tests read a text through `must_parse`, then look at
 * kinds, numbers and texts or, through `keys_of`, at the key order that removals and merges change
 * in fixed ways. Failing inputs go to `parse` or `apply_merge` directly, so that the exact error
 * wording can be compared. The tests of big mappings go past the size where lookups become hashed,
 * one of them beside a plain vector that follows the same rules. The tests share no state and can
 * run in any order.
 */
#include "libs/yaml/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libs/yaml/emitter.h"

namespace tolvane::yaml {
namespace {

// A failed parse is recorded as a test failure and null is returned in its place. Callers that
// dereference `as_mapping()` at once therefore rely on their text being well formed.
Value must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? std::move(*v) : Value();
}

// Joins the keys in entry order, so one string comparison checks both which keys exist and where
// they stand. Keys must be texts or numbers; another kind has no number whose text could be taken.
std::string keys_of(const Mapping& m) {
  std::string out;
  for (const auto& e : m) {
    if (!out.empty()) out += ',';
    out += e.key().is_string() ? *e.key().as_string() : e.key().as_number()->text();
  }
  return out;
}

TEST(Value, PlainScalarsResolveQuotedOnesStayTexts) {
  // The nulls, booleans and numbers have quoted or near-miss partners: `~` is null but "~" is a
  // text, TRUE is a boolean but 'true' is a text, and `yes` is no boolean at all.
  Value v = must_parse(
      "n1: ~\nn2: null\nn3:\nq1: 'null'\nq2: \"~\"\nq3: ''\nb1: TRUE\nb2: 'true'\ni1: 0x1F\ni2: -0x10\n"
      "i3: 0123\nf1: 1.50\nf2: .inf\ns: yes\nbig: 99999999999999999999\nneg: -9223372036854775808\n");
  const Mapping& m = *v.as_mapping();
  EXPECT_TRUE(m.get("n1")->is_null());
  EXPECT_TRUE(m.get("n2")->is_null());
  EXPECT_TRUE(m.get("n3")->is_null());
  EXPECT_EQ(*m.get("q1")->as_string(), "null");
  EXPECT_EQ(m.get("q1")->style(), ScalarStyle::SingleQuoted);
  EXPECT_EQ(*m.get("q2")->as_string(), "~");
  EXPECT_EQ(*m.get("q3")->as_string(), "");
  EXPECT_EQ(m.get("b1")->as_bool(), true);
  EXPECT_EQ(*m.get("b2")->as_string(), "true");
  EXPECT_EQ(m.get("i1")->as_u64(), 31u);
  EXPECT_EQ(m.get("i2")->as_i64(), -16);
  // A leading zero keeps the scalar a text, so 0123 turns into neither 123 nor octal 83.
  EXPECT_EQ(*m.get("i3")->as_string(), "0123");
  EXPECT_EQ(m.get("f1")->as_f64(), 1.5);
  EXPECT_TRUE(std::isinf(*m.get("f2")->as_f64()));
  EXPECT_EQ(*m.get("s")->as_string(), "yes");
  // Twenty nines exceed the largest unsigned 64-bit number, 18446744073709551615, so the digits
  // are kept as text instead of being rounded.
  EXPECT_EQ(*m.get("big")->as_string(), "99999999999999999999");
  // The magnitude 2^63 is one more than INT64_MAX and fits the signed range only with its minus
  // sign.
  EXPECT_EQ(m.get("neg")->as_i64(), INT64_MIN);
}

TEST(Value, TagsAndTheirChecks) {
  // The `!!` tags fix the kind whatever the quoting, so '7' becomes a number and 5 a text. A lone
  // `!` forces a text, while the custom tags `!Ref` and `!Sub` stay wrapped around a value
  // resolved as usual.
  Value v = must_parse("a: !!str 5\nb: !!int '7'\nc: !Ref 12\nd: !Ref 'x'\ne: !!float 3\nf: ! 1\ng: !Sub [1]\n");
  const Mapping& m = *v.as_mapping();
  EXPECT_EQ(*m.get("a")->as_string(), "5");
  EXPECT_EQ(m.get("b")->as_u64(), 7u);
  ASSERT_TRUE(m.get("c")->is_tagged());
  EXPECT_EQ(m.get("c")->as_tagged()->tag, "!Ref");
  EXPECT_EQ(m.get("c")->untagged().as_u64(), 12u);
  EXPECT_EQ(*m.get("d")->untagged().as_string(), "x");
  EXPECT_EQ(m.get("e")->as_f64(), 3.0);
  EXPECT_EQ(*m.get("f")->as_string(), "1");
  EXPECT_TRUE(m.get("g")->untagged().is_sequence());

  auto bad = parse("x: !!bool yes\n");
  ASSERT_FALSE(bad);
  // The error is placed at the tag, not at the word: `x`, the colon and the space fill columns 1
  // to 3.
  EXPECT_EQ(bad.error().text(), "invalid value: string \"yes\", expected a boolean at line 1 column 4");
}

TEST(Value, AliasesExpandToCopies) {
  Value v = must_parse("a: &p {host: h, port: 1}\nb: *p\nc: &s text\nd: *s\n");
  EXPECT_EQ(*v.get("a"), *v.get("b"));
  EXPECT_EQ(*v.get("d")->as_string(), "text");
  v.get("b")->as_mapping()->insert("port", 2);
  EXPECT_EQ(v.get("a")->get("port")->as_u64(), 1u);  // a copy, not a shared node
}

TEST(Value, MappingInsertReplacesInPlaceAndAppendsNewKeys) {
  Mapping m;
  m.insert("a", 1);
  m.insert("b", 2);
  m.insert("c", 3);
  // Key "a" already exists, so its value is replaced where it stands and the old 1 is handed back.
  auto old = m.insert("a", 10);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->as_u64(), 1u);
  m.insert("d", 4);
  EXPECT_EQ(keys_of(m), "a,b,c,d");
  EXPECT_EQ(m.get("a")->as_u64(), 10u);
  // The key is new, so `operator[]` first appends it with a null value, which the assignment then
  // overwrites.
  m["e"] = "x";
  EXPECT_EQ(keys_of(m), "a,b,c,d,e");
}

TEST(Value, RemoveSwapsTheLastEntryInShiftRemoveKeepsOrder) {
  Mapping m;
  for (const char* k : {"a", "rules", "b", "c"}) m.insert(k, Value());
  // The last key, c, fills the hole left by "rules", which turns a,rules,b,c into a,c,b. Inserting
  // "rules" again then puts it at the end, not at its former place.
  auto rules = m.remove("rules");
  ASSERT_TRUE(rules);
  m.insert("rules", Value::sequence());
  EXPECT_EQ(keys_of(m), "a,c,b,rules");
  m.shift_remove("a");
  EXPECT_EQ(keys_of(m), "c,b,rules");
  EXPECT_FALSE(m.remove("missing"));
}

TEST(Value, KeysCompareAsYamlValues) {
  // A number, a text and a float are of different kinds or number kinds, so these three keys do
  // not collide although they look alike.
  Value v = must_parse("1: int\n'1': text\n1.0: float\n");
  const Mapping& m = *v.as_mapping();
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(*m.get(Value(1))->as_string(), "int");
  EXPECT_EQ(*m.get("1")->as_string(), "text");
  EXPECT_EQ(*m.get(Value(1.0))->as_string(), "float");
  // 0x1 and 1 are the same number, so the second is a duplicate. The message shows the number's
  // own text and the place of the later key.
  auto dup = parse("a: 1\nport: 1\n0x1: x\n1: y\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate entry with key 1 at line 4 column 1");
  auto dup_text = parse("name: 1\nname: 2\n");
  ASSERT_FALSE(dup_text);
  EXPECT_EQ(dup_text.error().text(), "duplicate entry with key \"name\" at line 2 column 1");
}

// A big mapping switches to hashed lookups; they must agree with the entries through every edit.
TEST(Value, BigMappingLookupsStayRightThroughEdits) {
  Mapping m;
  // 500 entries are far past the threshold of 16, so the index is built and then regrown several
  // times on the way.
  for (int i = 0; i < 500; ++i) m.insert("k" + std::to_string(i), i);
  for (int i = 0; i < 500; i += 7) ASSERT_EQ(m.get("k" + std::to_string(i))->as_u64(), static_cast<unsigned>(i));
  // Removes the 167 multiples of 3, each time moving the last entry into the hole, so the index
  // must follow entries that change position. With the 200 keys added next, 533 text keys remain.
  for (int i = 0; i < 500; i += 3) ASSERT_TRUE(m.remove("k" + std::to_string(i)));
  for (int i = 500; i < 700; ++i) m.insert("k" + std::to_string(i), i);
  // The number 7 is a key of its own beside the texts; the text "7" must still not be found.
  m.insert(Value(7), "seven");
  for (int i = 0; i < 700; ++i) {
    const Value* v = m.get("k" + std::to_string(i));
    if (i < 500 && i % 3 == 0) EXPECT_EQ(v, nullptr) << i;
    else ASSERT_NE(v, nullptr) << i;
  }
  EXPECT_EQ(*m.get(Value(7))->as_string(), "seven");
  EXPECT_EQ(m.get("7"), nullptr);
  m.retain([](const Value& k, const Value&) { return k.is_string(); });
  EXPECT_EQ(m.get(Value(7)), nullptr);
  EXPECT_NE(m.get("k699"), nullptr);
  // The copy must answer lookups from its own entries and index, not only compare equal.
  Mapping copy = m;
  EXPECT_EQ(copy, m);
  EXPECT_NE(copy.get("k698"), nullptr);
}

// Random edits against a plain vector model of the same rules: order and lookups must agree.
TEST(Value, HashedMappingMatchesAPlainModelUnderRandomEdits) {
  // The fixed seed gives the same edits on every run, so a failing step can be reached again.
  std::mt19937 rng(7);
  Mapping m;
  std::vector<std::pair<std::string, int>> model;
  // Gives the position in the model, or -1 for a key that is absent.
  auto model_find = [&](const std::string& k) {
    for (std::size_t i = 0; i < model.size(); ++i)
      if (model[i].first == k) return static_cast<long>(i);
    return -1L;
  };
  for (int step = 0; step < 20000; ++step) {
    // A big key space first, then a small one, so the mapping crosses the index threshold both ways.
    std::string k = "k" + std::to_string(rng() % (step < 12000 ? 300 : 24));
    // Two of the five cases insert, so insertion is twice as likely as each kind of removal or a
    // lookup.
    switch (rng() % 5) {
      case 0: case 1: {
        m.insert(k, step);
        long i = model_find(k);
        if (i >= 0) model[static_cast<std::size_t>(i)].second = step;
        else model.emplace_back(k, step);
        break;
      }
      case 2: {
        m.remove(k);
        long i = model_find(k);
        if (i >= 0) {
          // Mirrors `remove`: the last pair overwrites the removed one and the end is dropped, so
          // the order changes just as in the mapping.
          model[static_cast<std::size_t>(i)] = model.back();
          model.pop_back();
        }
        break;
      }
      case 3: {
        m.shift_remove(k);
        long i = model_find(k);
        // Mirrors `shift_remove`: the later pairs move up by one and keep their order.
        if (i >= 0) model.erase(model.begin() + i);
        break;
      }
      default: {
        const Value* v = m.get(k);
        long i = model_find(k);
        ASSERT_EQ(v != nullptr, i >= 0) << step;
        if (v) { ASSERT_EQ(v->as_i64(), model[static_cast<std::size_t>(i)].second); }
      }
    }
  }
  ASSERT_EQ(m.size(), model.size());
  // Position and lookup are checked apart: `at` reads the entries, while `find` goes through the
  // index when there is one.
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(*m.at(i).key().as_string(), model[i].first);
    ASSERT_EQ(m.find(model[i].first), i);
  }
}

TEST(Value, MappingEqualityIgnoresOrder) {
  EXPECT_EQ(must_parse("{a: 1, b: [x]}"), must_parse("{b: [x], a: 1}"));
  EXPECT_FALSE(must_parse("{a: 1}") == must_parse("{a: '1'}"));
  // Entries at the same places are compared there; any difference, in a key or a value, in order
  // or out of it, still tells them apart.
  EXPECT_EQ(must_parse("{a: 1, b: 2, c: 3}"), must_parse("{a: 1, c: 3, b: 2}"));
  // The third entries differ in their keys, and looking up d in the other mapping finds nothing.
  EXPECT_FALSE(must_parse("{a: 1, b: 2, c: 3}") == must_parse("{a: 1, b: 2, d: 3}"));
  // Both sides have the same keys, but b and c have traded values, so the lookup by key finds c
  // with 2 instead of 3.
  EXPECT_FALSE(must_parse("{a: 1, b: 2, c: 3}") == must_parse("{a: 1, c: 2, b: 3}"));
  EXPECT_FALSE(must_parse("{a: 1, b: 2}") == must_parse("{a: 1, b: 2, c: 3}"));
  EXPECT_FALSE(must_parse("{a: {x: 1, y: 2}}") == must_parse("{a: {x: 1, y: 3}}"));
}

TEST(Value, MergeKeysResolveLikeTheLibraryDefines) {
  // "one" has a key q of its own that clashes with the merged one; "many" merges a list, whose
  // mappings are taken in turn.
  Value v = must_parse(
      "base: &b {a: 1, q: 2}\nother: &o {z: 26}\n"
      "one:\n  <<: *b\n  r: 3\n  q: 9\n"
      "many:\n  x: 0\n  <<: [*b, *o]\n");
  ASSERT_TRUE(apply_merge(v));
  // "<<" is swap-removed (the last key takes its place), merged keys come after, present keys win.
  EXPECT_EQ(keys_of(*v.get("one")->as_mapping()), "q,r,a");
  EXPECT_EQ(v.get("one")->get("q")->as_u64(), 9u);
  // Removing "<<" from the end leaves x; the first list item adds a and q, the second z.
  EXPECT_EQ(keys_of(*v.get("many")->as_mapping()), "x,a,q,z");

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"a:\n  <<: 1\n", "expected a mapping or list of mappings for merging, but found scalar"},
      {"a:\n  <<: [1]\n", "expected a mapping for merging, but found scalar"},
      {"a:\n  <<: [[]]\n", "expected a mapping for merging, but found sequence"},
      {"a:\n  <<: !t {}\n", "unexpected tagged value in merge"},
  };
  for (const auto& b : bad) {
    Value x = must_parse(b.text);
    auto s = apply_merge(x);
    ASSERT_FALSE(s) << b.text;
    EXPECT_EQ(s.error().message(), b.error);
  }
}

// A mapping pulled in by "<<" brings the keys it merges itself, never a literal "<<".
TEST(ReviewMerge, MergedMappingsAreResolvedFirst) {
  // `keys` and `values` are comma-joined in entry order, so a case pins down both which mapping
  // wins and where each merged key lands.
  struct Case {
    const char* what;
    const char* text;
    const char* keys;  // of "out", in order
    const char* values;
  };
  const Case cases[] = {
      {"two-level chain", "base: &base {a: 1}\nmid: &mid {<<: *base, b: 2}\nout: {<<: *mid, c: 3}\n", "c,b,a", "3,2,1"},
      {"three-level chain, nearest wins",
       "base: &base {a: 1, z: 0}\nmid: &mid {<<: *base, b: 2, z: 1}\ntop: &top {<<: *mid, z: 2}\nout: {<<: *top}\n",
       "z,b,a", "2,2,1"},
      {"list whose items merge",
       "base: &base {a: 1}\nx: &x {<<: *base, b: 2}\ny: &y {<<: [*base, {d: 4}], c: 3}\nout: {e: 5, <<: [*x, *y]}\n",
       "e,b,a,c,d", "5,2,1,3,4"},
      {"proxies of a subscription",
       "common: &common {udp: 1, port: 443}\nss: &ss {<<: *common, type: 9}\n"
       "proxies: [{<<: *ss, name: 7}]\nout: {<<: *ss, port: 8443}\n",
       "port,type,udp", "8443,9,1"},
  };
  for (const auto& c : cases) {
    Value v = must_parse(c.text);
    // The merge runs over the whole root, yet "out" must come out the same whether or not the
    // mappings it refers to were resolved before it, since aliases are copies.
    ASSERT_TRUE(apply_merge(v)) << c.what;
    const Mapping& out = *v.get("out")->as_mapping();
    EXPECT_EQ(keys_of(out), c.keys) << c.what;
    std::string values;
    for (const auto& e : out)
      values += (values.empty() ? "" : ",") + (e.value.is_number() ? e.value.as_number()->text() : describe(e.value));
    EXPECT_EQ(values, c.values) << c.what;
  }
  // The items of a list are resolved wherever the list sits.
  Value v = must_parse("common: &c {udp: 1}\nss: &ss {<<: *c, type: 9}\nproxies: [{<<: *ss, name: 7}]\n");
  ASSERT_TRUE(apply_merge(v));
  EXPECT_EQ(keys_of(*v.get("proxies")->as_sequence()->front().as_mapping()), "name,type,udp");
  // An error inside a merged mapping is an error of the merge.
  Value bad = must_parse("mid: &mid {<<: 1}\nout: {<<: *mid}\n");
  // The bad "<<" sits one level down the chain and must not be swallowed while "out" pulls the
  // mapping in.
  auto s = apply_merge(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "expected a mapping or list of mappings for merging, but found scalar");
}

TEST(Value, DocumentLevelErrors) {
  // A text without any node gives null, not an error.
  EXPECT_TRUE(must_parse("").is_null());
  EXPECT_TRUE(must_parse("# nothing\n").is_null());
  auto two = parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), kMoreThanOneDocument);
  auto syntax = parse("a: 1\nb: [\n");
  ASSERT_FALSE(syntax);
  // The list is still open when the text ends, so the error stands on the line after the last
  // break.
  EXPECT_EQ(syntax.error().text(), "did not find expected node content at line 3 column 1, while parsing a flow node");
  // A syntax error after a complete value still fails the parse.
  auto trailing = parse("a: 1\n]\n");
  ASSERT_FALSE(trailing);
}

TEST(Value, DescribesValuesForErrorTexts) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(-3)), "integer `-3`");
  EXPECT_EQ(describe(Value(2.5)), "floating point `2.5`");
  // Quotes inside the text are escaped with a backslash, so the end of the quoted text stays
  // clear.
  EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(describe(Value::sequence()), "sequence");
  EXPECT_EQ(describe(Value::mapping()), "map");
}

}  // namespace
}  // namespace tolvane::yaml
