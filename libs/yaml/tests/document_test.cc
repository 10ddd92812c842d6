/*
 * Checks the flat event list that Document::parse builds from a text, and what is kept when the
 * text ends early or goes wrong. Event 0 is the root; a mapping's keys and values follow it in
 * text order, and an event's next is the index just past its whole node. The tests step through
 * keys and values by next or use indexes counted by hand, so an added or dropped event shifts
 * them.
 */
#include "libs/yaml/document.h"

#include <gtest/gtest.h>

namespace tolvane::yaml {
namespace {

TEST(Document, KeepsStylesTagsPositionsAndTreeLinks) {
  Document d = Document::parse("a: plain\nb: 'single'\nc: \"double\"\nd: |\n  lit\ne: !!int 5\nf: [1, 2]\ng: ~\n");
  ASSERT_FALSE(d.syntax_error());
  ASSERT_FALSE(d.empty());
  const Event& root = d.event(0);
  EXPECT_EQ(root.kind, NodeKind::Mapping);
  EXPECT_TRUE(root.closed);
  EXPECT_EQ(root.next, d.event_count());
  struct Want {
    const char* key;
    ScalarStyle style;
    const char* text;
    std::uint32_t line;
  };
  const Want want[] = {{"a", ScalarStyle::Plain, "plain", 0},        {"b", ScalarStyle::SingleQuoted, "single", 1},
                       {"c", ScalarStyle::DoubleQuoted, "double", 2}, {"d", ScalarStyle::Literal, "lit\n", 3},
                       {"e", ScalarStyle::Plain, "5", 5}};
  // Event 1 is the first key. Its next is the value, and the value's next is the following key.
  std::uint32_t i = 1;
  for (const auto& w : want) {
    EXPECT_EQ(d.text(d.event(i)), w.key);
    const Event& v = d.event(d.event(i).next);
    EXPECT_EQ(v.style, w.style) << w.key;
    EXPECT_EQ(d.text(v), w.text) << w.key;
    EXPECT_EQ(v.mark.line, w.line) << w.key;
    // Columns count from 0, and "a: " takes three. For e the mark sits on the tag, not on the 5 at
    // column 9.
    EXPECT_EQ(v.mark.column, 3u) << w.key;
    i = v.next;
  }
  // i now stands on the key f, and a scalar takes one event, so i - 1 is the value of e.
  EXPECT_EQ(d.tag(d.event(i - 1)), kTagInt);
  // f: a flow sequence whose node spans its two items and end event.
  const Event& f = d.event(d.event(i).next);
  EXPECT_EQ(f.kind, NodeKind::Sequence);
  EXPECT_TRUE(f.flow);
  // Four events: the start, 1, 2 and the end.
  EXPECT_EQ(f.next - d.event(i).next, 4u);
}

TEST(Document, EmptyTextsAndMarkers) {
  EXPECT_TRUE(Document::parse("").empty());
  EXPECT_TRUE(Document::parse("# only a comment\n\n").empty());
  // An explicit document start with nothing after it is an empty plain scalar, not an empty
  // document.
  Document marker = Document::parse("---\n");
  ASSERT_EQ(marker.event_count(), 1u);
  EXPECT_EQ(marker.text(marker.event(0)), "");
  EXPECT_EQ(marker.event(0).style, ScalarStyle::Plain);
}

TEST(Document, NotesASecondDocument) {
  Document d = Document::parse("a: 1\n---\nb: 2\n");
  EXPECT_TRUE(d.has_more_documents());
  EXPECT_FALSE(d.syntax_error());
  EXPECT_FALSE(Document::parse("a: 1\n...\n").has_more_documents());
}

TEST(Document, SyntaxErrorKeepsTheEventsBeforeIt) {
  Document d = Document::parse("a: 1\nb: 2\nc: [1, 2\n");
  ASSERT_TRUE(d.syntax_error());
  EXPECT_EQ(d.syntax_error()->text,
            "did not find expected ',' or ']' at line 4 column 1, while parsing a flow sequence at line 3 column 4");
  // The root never got its end event, so its children run to the end of the list.
  EXPECT_FALSE(d.event(0).closed);
  EXPECT_EQ(d.children_end(0), d.event_count());
  EXPECT_EQ(d.text(d.event(1)), "a");
}

TEST(Document, AliasesPointAtTheirAnchors) {
  Document d = Document::parse("a: &x [1]\nb: *x\nc: &x 2\nd: *x\n");
  ASSERT_FALSE(d.syntax_error());
  // b's alias names the sequence, d's the redefined scalar.
  std::uint32_t b_value = 6, d_value = 10;
  // Events: 0 root, 1 a, 2 to 4 the sequence with its item and end, 5 b, 6 alias, 7 c, 8 the
  // scalar 2, 9 d, 10 alias.
  ASSERT_EQ(d.event(b_value).kind, NodeKind::Alias);
  EXPECT_EQ(d.event(d.event(b_value).target).kind, NodeKind::Sequence);
  ASSERT_EQ(d.event(d_value).kind, NodeKind::Alias);
  EXPECT_EQ(d.text(d.event(d.event(d_value).target)), "2");
}

TEST(Document, UnknownAnchorIsASyntaxError) {
  Document d = Document::parse("a: 1\nb: *nope\n");
  ASSERT_TRUE(d.syntax_error());
  EXPECT_EQ(d.syntax_error()->text, "unknown anchor at line 2 column 4");
}

TEST(Document, MarkSuffixLeavesOutTheFirstPosition) {
  EXPECT_EQ(mark_suffix(Mark{0, 0, 0}), "");
  // Marks count from 0 and messages from 1, so 56 and 18 become 57 and 19.
  EXPECT_EQ(mark_suffix(Mark{10, 56, 18}), " at line 57 column 19");
}

}  // namespace
}  // namespace tolvane::yaml
