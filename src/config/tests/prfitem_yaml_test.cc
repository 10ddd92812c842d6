// The YAML form of the profile records: round trips of a full "profiles.yaml", the reading rules
// for every value kind, and the fixed error texts.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "src/config/prf-yaml-walk.h"
#include "src/config/profiles.h"

namespace tolvane::config {
namespace {

// Checks how profile records and the prepend/append/delete lists are read from YAML and how
// profile records are written back. Texts are parsed into a Document and handed to
// deserialize_yaml, which answers a record or an error; records go back to text through write, and
// most texts are compared byte for byte. The long sample list is joined from shared pieces, so
// that its read and written forms differ only where they should. Tables of cases cover the value
// rules and the error texts, and the last test compares the overloads that take a Budget with the
// plain form.
Result<IProfiles> read(std::string_view text) { return IProfiles::deserialize_yaml(yaml::Document::parse(text)); }

// A failed write is recorded as a failed expectation and gives an empty string, so the caller's
// comparison still runs and fails as well.
std::string write(const IProfiles& p) {
  auto text = p.to_yaml();
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The full list as read and as written differs in three spots only: the header comment, the order
// of the latency map (written sorted by key) and where the unknown kind's `updated` stands (written
// in declaration order). The runs both share are written once.
constexpr std::string_view kRemoteHead = R"(- uid: RaB3dE9fG1hJ
  type: remote
  name: My subscription
  file: RaB3dE9fG1hJ.yaml
  desc: the service's plan
  url: https://sub.example.com/api/v1/client?token=abc
  selected:
  - name: Proxy
    now: HK 01
  - name: Auto
    now: null
  latency_test_urls:
)";
constexpr std::string_view kLatencyAsRead = R"(    Proxy: https://www.gstatic.com/generate_204
    Auto: http://cp.cloudflare.com/
)";
constexpr std::string_view kLatencySorted = R"(    Auto: http://cp.cloudflare.com/
    Proxy: https://www.gstatic.com/generate_204
)";
// The rest of the remote item, one item of every other kind, and the unknown kind's first fields.
constexpr std::string_view kRemoteTailAndOtherKinds = R"(  extra:
    upload: 1024
    download: 2048
    total: 107374182400
    expire: 1767225600
  updated: 1765800000
  option:
    user_agent: clash-zelto/v2.0.0
    with_proxy: false
    self_proxy: true
    update_interval: 1440
    timeout_seconds: 30
    danger_accept_invalid_certs: true
    allow_auto_update: true
    merge: mXyZ12345678
    script: sXyZ12345678
    rules: rXyZ12345678
    proxies: pXyZ12345678
    groups: gXyZ12345678
  home: https://example.com/
- uid: LlocalFile01
  type: local
  name: '123'
  file: LlocalFile01.yaml
  updated: 0
- uid: mXyZ12345678
  type: merge
  name: Merge
  file: mXyZ12345678.yaml
  updated: 1765800000
- uid: sXyZ12345678
  type: script
  name: Script
  file: sXyZ12345678.js
  updated: 1765800000
- uid: rXyZ12345678
  type: rules
  name: Rules
  file: rXyZ12345678.yaml
  updated: 1765800000
- uid: pXyZ12345678
  type: proxies
  name: Proxies
  file: pXyZ12345678.yaml
  updated: 1765800000
- uid: gXyZ12345678
  type: groups
  name: Groups
  file: gXyZ12345678.yaml
  updated: 1765800000
- uid: xOther000001
  type: something-new
  name: '~'
  file: null
)";
// An option whose keys are all null is still a present record, so it is written back as five
// nulls. An absent option would be left out, as it is for the local item.
constexpr std::string_view kOtherOption = R"(  option:
    merge: null
    script: null
    rules: null
    proxies: null
    groups: null
)";

// Nothing is put between the pieces, so each one has to end with its own newline.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Every item type, every option and every optional field at least once.
const std::string kFull = concat({"# Profiles Config for Clash Zelto\n\ncurrent: RaB3dE9fG1hJ\nitems:\n", kRemoteHead,
                                  kLatencyAsRead, kRemoteTailAndOtherKinds,
                                  "  updated: null\n  selected: []\n  latency_test_urls: {}\n", kOtherOption});

TEST(ProfilesYaml, FullListRoundTripsToTheWrittenForm) {
  auto p = read(kFull);
  ASSERT_TRUE(p.has_value()) << p.error().full();
  // One remote item, six of the other known kinds and the unknown one make eight. The assertion
  // also guards the at(7) calls below.
  ASSERT_EQ(p->items->size(), 8u);
  const PrfItem& remote = p->items->at(0);
  EXPECT_EQ(remote.selected->at(1).now, std::nullopt);
  // The value is 100 * 2^30, well above the 32-bit limit of 4294967295, so a narrower field would
  // show here.
  EXPECT_EQ(remote.extra->total, 107374182400u);
  EXPECT_EQ(remote.option->self_proxy, true);
  EXPECT_EQ(p->items->at(1).name, "123");
  // The quotes make this text; a bare ~ would read as an absent name. The writer has to quote it
  // again, or the name would be lost on the next read.
  EXPECT_EQ(p->items->at(7).name, "~");
  EXPECT_EQ(p->items->at(7).type, "something-new");

  const std::string out = write(*p);
  // Keys in declaration order, latency map sorted, always-written keys as null, others left out.
  const std::string kWritten =
      concat({"current: RaB3dE9fG1hJ\nitems:\n", kRemoteHead, kLatencySorted, kRemoteTailAndOtherKinds,
              "  selected: []\n  latency_test_urls: {}\n  updated: null\n", kOtherOption});
  EXPECT_EQ(out, kWritten);
  // The written form reads back to the same list and writes the same text again.
  auto again = read(out);
  ASSERT_TRUE(again.has_value()) << again.error().full();
  EXPECT_EQ(*again, *p);
  // Header, map order and key order settle in the first write, so a second read and write must
  // change nothing.
  EXPECT_EQ(write(*again), out);
}

TEST(ProfilesYaml, EmptyDocumentsReadAsAbsentFields) {
  // The first four texts hold no content at all: nothing, comments, blank lines or a bare document
  // marker. They give a default record, while the last one holds a scalar.
  for (std::string_view text : {"", "# Profiles Config for Clash Zelto\n", "\n\n# only comments\n", "---\n",
                                "~\n"}) {
    SCOPED_TRACE(std::string(text));
    auto p = read(text);
    if (text == "~\n") {
      // A plain tilde is a scalar that is not empty: no record.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "invalid type: unit value, expected struct IProfiles");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().full();
    EXPECT_EQ(*p, IProfiles{});
    // Both keys are written even when absent, so an empty document does not come back as empty
    // text.
    EXPECT_EQ(write(*p), "current: null\nitems: null\n");
  }
}

TEST(ProfilesYaml, AbsentAndEmptyItemsStayApart) {
  // A key with nothing after it reads as absent and is written as null, whereas [] reads as a
  // present list of length zero and is written as []. Code that uses the list must keep the two
  // states apart.
  auto absent = read("items:\n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->items.has_value());
  EXPECT_EQ(write(*absent), "current: null\nitems: null\n");

  auto empty = read("items: []\n");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->items.has_value());
  EXPECT_TRUE(empty->items->empty());
  EXPECT_EQ(write(*empty), "current: null\nitems: []\n");
}

TEST(ProfilesYaml, BareDashIsAnEntryWithEveryFieldAbsent) {
  auto p = read("items:\n-\n- uid: a\n");
  ASSERT_TRUE(p.has_value()) << p.error().full();
  // The empty entry is kept rather than dropped, so the entries after it keep their index: `uid:
  // a` stays at 1.
  ASSERT_EQ(p->items->size(), 2u);
  EXPECT_EQ(p->items->at(0), PrfItem{});
  EXPECT_EQ(write(*p),
            "current: null\nitems:\n- uid: null\n  type: null\n  name: null\n  file: null\n  updated: null\n"
            "- uid: a\n  type: null\n  name: null\n  file: null\n  updated: null\n");
}

TEST(ProfilesYaml, ValueKindsReadByTheirRules) {
  struct Case {
    std::string entry;  // one item's lines under "items:\n- "
    std::function<void(const PrfItem&)> check;
  };
  // A string field takes the plain scalar as it is spelled, so 123 and true become text, but plain
  // ~, NULL or nothing means absent. Quotes or a !!str tag force text. Integers may carry a base
  // prefix or a plus sign: 0x10 is 16, 0o17 is 1 * 8 + 7 = 15 and 0b101 is 4 + 1 = 5. Unknown keys
  // are skipped with everything below them, and an alias reads as the value of its anchor.
  const std::vector<Case> cases = {
      {"name: 123", [](const PrfItem& i) { EXPECT_EQ(i.name, "123"); }},
      {"name: true", [](const PrfItem& i) { EXPECT_EQ(i.name, "true"); }},
      {"name: '~'", [](const PrfItem& i) { EXPECT_EQ(i.name, "~"); }},
      {"name: \"null\"", [](const PrfItem& i) { EXPECT_EQ(i.name, "null"); }},
      {"name: ''", [](const PrfItem& i) { EXPECT_EQ(i.name, ""); }},
      {"name: ~", [](const PrfItem& i) { EXPECT_EQ(i.name, std::nullopt); }},
      {"name: NULL", [](const PrfItem& i) { EXPECT_EQ(i.name, std::nullopt); }},
      {"name:", [](const PrfItem& i) { EXPECT_EQ(i.name, std::nullopt); }},
      {"name: !!str 5", [](const PrfItem& i) { EXPECT_EQ(i.name, "5"); }},
      {"updated: 0x10", [](const PrfItem& i) { EXPECT_EQ(i.updated, 16u); }},
      {"updated: 0o17", [](const PrfItem& i) { EXPECT_EQ(i.updated, 15u); }},
      {"updated: 0b101", [](const PrfItem& i) { EXPECT_EQ(i.updated, 5u); }},
      {"updated: +42", [](const PrfItem& i) { EXPECT_EQ(i.updated, 42u); }},
      {"updated: 18446744073709551615", [](const PrfItem& i) { EXPECT_EQ(i.updated, UINT64_MAX); }},
      {"option: {with_proxy: True, self_proxy: FALSE}",
       [](const PrfItem& i) {
         // Capitalised spellings such as True and FALSE count as booleans; `yes` and a quoted
         // 'true' do not, as the error table below shows.
         EXPECT_EQ(i.option->with_proxy, true);
         EXPECT_EQ(i.option->self_proxy, false);
       }},
      {"extra:", [](const PrfItem& i) { EXPECT_EQ(i.extra, std::nullopt); }},
      {"option:", [](const PrfItem& i) { EXPECT_EQ(i.option, std::nullopt); }},
      {"latency_test_urls: {b: '2', a: ~, b: 3}",
       [](const PrfItem& i) {
         // Map values are plain strings with no absent state, so ~ stays the text "~". The key b
         // occurs twice and the later value, 3, wins, whereas a repeated field of a record is an
         // error.
         EXPECT_EQ(*i.latency_test_urls, (std::map<std::string, std::string>{{"a", "~"}, {"b", "3"}}));
       }},
      {"unknown: {deep: [1, 2, {x: y}]}\n  also_unknown: [a, b]\n  uid: u",
       [](const PrfItem& i) { EXPECT_EQ(i.uid, "u"); }},
      {"type: remote\n  home: &h https://a.example/\n  url: *h",
       [](const PrfItem& i) { EXPECT_EQ(i.url, "https://a.example/"); }},
      {"selected:\n  -\n  - name: G",
       [](const PrfItem& i) {
         // A bare dash in this list also gives an entry with its fields absent, as it does for
         // items.
         ASSERT_EQ(i.selected->size(), 2u);
         EXPECT_EQ(i.selected->at(0), PrfSelected{});
         EXPECT_EQ(i.selected->at(1).name, "G");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The entry is placed right after the dash, so its first key starts in column 3. Further lines
    // of the entry need two leading spaces to stay in the same item.
    auto p = read("items:\n- " + c.entry + "\n");
    ASSERT_TRUE(p.has_value()) << p.error().full();
    ASSERT_EQ(p->items->size(), 1u);
    // An ASSERT inside a check leaves only that lambda, so the next case still runs. The
    // assertions above end the whole test.
    c.check(p->items->at(0));
  }
}

TEST(ProfilesYaml, BadValuesFailTheWholeDocumentWithTheirError) {
  struct Case {
    std::string text;
    std::string error;  // the whole error text
  };
  // An error is made of the path, the message and a place counted from 1. In "- updated: '5'" the
  // eleven characters before the value put it at column 12. A missing field points to the start of
  // its mapping, a duplicate to the second key, and an error at the root has neither path nor
  // place. 18446744073709551616 is one above the largest u64 and is still reported as an integer.
  const std::vector<Case> cases = {
      {"items:\n- updated: '5'\n", "items[0].updated: invalid type: string \"5\", expected u64 at line 2 column 12"},
      {"items:\n- updated: -1\n", "items[0].updated: invalid type: integer `-1`, expected u64 at line 2 column 12"},
      {"items:\n- updated: 1.5\n",
       "items[0].updated: invalid type: floating point `1.5`, expected u64 at line 2 column 12"},
      {"items:\n- updated: 18446744073709551616\n",
       "items[0].updated: invalid type: integer `18446744073709551616`, expected u64 at line 2 column 12"},
      {"items:\n- option:\n    with_proxy: yes\n",
       "items[0].option.with_proxy: invalid type: string \"yes\", expected a boolean at line 3 column 17"},
      {"items:\n- option:\n    with_proxy: 'true'\n",
       "items[0].option.with_proxy: invalid type: string \"true\", expected a boolean at line 3 column 17"},
      {"items:\n- extra:\n    upload: 1\n    download: 2\n    total: 3\n",
       "items[0].extra: missing field `expire` at line 3 column 5"},
      {"items:\n- extra: {}\n", "items[0].extra: missing field `upload` at line 2 column 10"},
      {"items:\n- uid: a\n  name: x\n  uid: b\n", "items[0]: duplicate field `uid` at line 4 column 3"},
      {"current: [a]\n", "current: invalid type: sequence, expected a string at line 1 column 10"},
      {"items: {a: b}\n", "items: invalid type: map, expected a sequence at line 1 column 8"},
      {"items:\n- just text\n", "items[0]: invalid type: string \"just text\", expected struct PrfItem at line 2 column 3"},
      {"items:\n- uid: a\n  option: [1]\n",
       "items[0].option: invalid type: sequence, expected struct PrfOption at line 3 column 11"},
      {"items:\n- selected: [x]\n",
       "items[0].selected[0]: invalid type: string \"x\", expected struct PrfSelected at line 2 column 14"},
      {"items:\n- extra: 5\n",
       "items[0].extra: invalid type: integer `5`, expected struct PrfExtra at line 2 column 10"},
      {"- a\n", "invalid type: sequence, expected struct IProfiles"},
      {"'quoted'\n", "invalid type: string \"quoted\", expected struct IProfiles"},
      {"items:\n- latency_test_urls: {a: [1]}\n",
       "items[0].latency_test_urls.a: invalid type: sequence, expected a string at line 2 column 26"},
      {"current: a\n---\ncurrent: b\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = read(c.text);
    ASSERT_FALSE(p.has_value());
    // The whole text is compared, so a changed path, wording or position each fails the case.
    EXPECT_EQ(p.error().full(), c.error);
  }
}

TEST(ProfilesYaml, SyntaxErrorsAndHostileDocumentsFail) {
  auto broken = read("items:\n- uid: a\n  name: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  // Only the mention of a line is required, not the exact wording of the syntax error.
  EXPECT_NE(broken.error().full().find("line"), std::string::npos) << broken.error().full();

  // The 200 opening and 200 closing brackets balance, so the nesting is deep but well formed. The
  // check asks for a failure and does not fix which rule gives it.
  std::string deep = "items: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_FALSE(read(deep).has_value());

  // An alias bomb under an item's name: refused by the budget rather than expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each letter lists the one before it ten times. Written out, a holds 10 values, b 100 and j,
  // the tenth letter, 10^10, although the text itself stays short.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    // The next letter refers to this one. An alias may only follow its anchor, so the letters have
    // to be added in this order.
    prev = c;
  }
  // The letters are unknown keys of the top record. This line brings the largest of them into a
  // field that is read.
  bomb += "items:\n- selected: [*j]\n";
  auto r = read(bomb);
  ASSERT_FALSE(r.has_value());
}

TEST(SeqMapYaml, RequiredListsAndTheirRules) {
  // The Document is a temporary that is gone when the lambda returns, yet the results are used
  // long after. What SeqMap holds must therefore not refer back to the document.
  auto seq = [](std::string_view text) { return SeqMap::deserialize_yaml(yaml::Document::parse(text)); };

  // Entries of prepend and append keep their own kind, here text, a mapping and a sequence.
  // Entries of delete are strings, so the plain 5 becomes "5".
  auto full = seq("prepend:\n- DOMAIN,a.com,DIRECT\n- {name: x, type: ss}\nappend: [[1, 2]]\ndelete: [old, 5]\n");
  ASSERT_TRUE(full.has_value()) << full.error().full();
  ASSERT_EQ(full->prepend.size(), 2u);
  EXPECT_EQ(*full->prepend[0].as_string(), "DOMAIN,a.com,DIRECT");
  ASSERT_TRUE(full->prepend[1].is_mapping());
  EXPECT_EQ(full->prepend[1].as_mapping()->at(0).key(), yaml::Value("name"));
  EXPECT_TRUE(full->append[0].is_sequence());
  // The member ends in an underscore because delete is a C++ keyword; the key in the text is plain
  // `delete`.
  EXPECT_EQ(full->delete_, (std::vector<std::string>{"old", "5"}));

  // A key with nothing after it counts as an empty list here, not as absent as with `items`. A
  // written-out ~ or null is refused, and so is leaving the key out, as the cases below show.
  auto empty_lists = seq("prepend:\nappend: []\ndelete:\n");
  ASSERT_TRUE(empty_lists.has_value()) << empty_lists.error().full();
  EXPECT_TRUE(empty_lists->prepend.empty() && empty_lists->append.empty() && empty_lists->delete_.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // All three keys are required, so an empty document fails here although it is accepted as a
  // profile list. When several are missing, prepend is named first. A duplicate is reported as
  // soon as it is met, before the missing append and delete are noticed.
  const std::vector<Case> cases = {
      {"", "missing field `prepend`"},
      {"# only a comment\n", "missing field `prepend`"},
      {"prepend: []\nappend: []\n", "missing field `delete`"},
      {"append: []\ndelete: []\n", "missing field `prepend`"},
      {"prepend: []\nappend: []\ndelete: ~\n", "delete: invalid type: unit value, expected a sequence at line 3 column 9"},
      {"prepend: null\nappend: []\ndelete: []\n",
       "prepend: invalid type: unit value, expected a sequence at line 1 column 10"},
      {"prepend: []\nappend: []\ndelete: [[a]]\n",
       "delete[0]: invalid type: sequence, expected a string at line 3 column 10"},
      {"prepend: []\nprepend: []\n", "duplicate field `prepend` at line 2 column 1"},
      {"[1]\n", "invalid type: sequence, expected struct SeqMap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = seq(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(PrfItemYaml, WrittenFormLeavesOutOrNullsByField) {
  IProfiles p;
  PrfItem item;
  item.desc = std::nullopt;
  PrfOption option;
  // One key of the five has a value, and the other four still appear as null. Unset settings such
  // as with_proxy leave no line.
  option.merge = "mAbc";
  item.option = option;
  p.items = std::vector<PrfItem>{item};
  EXPECT_EQ(write(p),
            "current: null\nitems:\n- uid: null\n  type: null\n  name: null\n  file: null\n  updated: null\n"
            "  option:\n    merge: mAbc\n    script: null\n    rules: null\n    proxies: null\n    groups: null\n");
  // file_data never reaches the file.
  p.items->at(0).file_data = "secret: text";
  // The search is for the content rather than a key name, so it would catch the text under any
  // key.
  EXPECT_EQ(write(p).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::config

namespace tolvane::config {
namespace {

TEST(ProfilesYaml, FileHelperFormsAgreeWithTheDocumentForm) {
  auto doc = yaml::Document::parse(kFull);
  // The budget is made from the same document that is then read with it, and the node to start
  // from is passed separately. Starting at the root has to give the same record as the plain form.
  yaml::Budget budget(doc);
  auto via_budget = IProfiles::deserialize_yaml(doc, budget, doc.root());
  ASSERT_TRUE(via_budget.has_value()) << via_budget.error().text();
  EXPECT_EQ(*via_budget, *IProfiles::deserialize_yaml(doc));
  // Both calls have to give the same text, so callers may use either one.
  EXPECT_EQ(*via_budget->serialize_yaml(), *via_budget->to_yaml());

  auto empty = yaml::Document::parse("");
  yaml::Budget empty_budget(empty);
  auto seq = SeqMap::deserialize_yaml(empty, empty_budget, empty.root());
  ASSERT_FALSE(seq.has_value());
  // The root of an empty document can be passed like any other node and gives the same message as
  // the plain form does for empty text.
  EXPECT_EQ(seq.error().text(), "missing field `prepend`");
}

}  // namespace
}  // namespace tolvane::config
