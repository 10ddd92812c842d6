// libyaml's parser with the text decoded beforehand gives exactly what its own reader gives: the
// same events with the same texts, styles, tags, anchors and marks, and the same error, worded and
// placed the same, for texts its reader takes and for those it refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/yaml/text-parser.h"

namespace tolvane::yaml::detail {
namespace {

std::string mark_text(const yaml_mark_t& m) { return fmt::format("{}:{}:{}", m.index, m.line, m.column); }
std::string or_none(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : "-"; }

// Everything the parser says of a text, event by event, and how it ends.
std::string transcript(std::string_view text, bool decoded_beforehand) {
  TextParser parser(text, decoded_beforehand);
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    yaml_event_t ev;
    if (!parser.next(ev)) {
      const auto& p = parser.raw();
      out += fmt::format("error {} '{}' {} {} '{}' {}\n", static_cast<int>(p.error), p.problem ? p.problem : "",
                         p.problem_offset, mark_text(p.problem_mark), p.context ? p.context : "", mark_text(p.context_mark));
      return out;
    }
    EventGuard guard_event{ev};
    out += fmt::format("{} {} {}", static_cast<int>(ev.type), mark_text(ev.start_mark), mark_text(ev.end_mark));
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        out += fmt::format(" '{}' {} {} {}", std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length),
                           static_cast<int>(ev.data.scalar.style), or_none(ev.data.scalar.tag), or_none(ev.data.scalar.anchor));
        break;
      case YAML_SEQUENCE_START_EVENT:
        out += fmt::format(" {} {} {}", static_cast<int>(ev.data.sequence_start.style), or_none(ev.data.sequence_start.tag),
                           or_none(ev.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        out += fmt::format(" {} {} {}", static_cast<int>(ev.data.mapping_start.style), or_none(ev.data.mapping_start.tag),
                           or_none(ev.data.mapping_start.anchor));
        break;
      case YAML_ALIAS_EVENT: out += " *" + or_none(ev.data.alias.anchor); break;
      default: break;
    }
    out += '\n';
    if (ev.type == YAML_STREAM_END_EVENT) return out;
  }
  return out + "too many events\n";
}

void expect_same(std::string_view text) {
  EXPECT_EQ(transcript(text, true), transcript(text, false)) << "text: " << fmt::format("{:?}", std::string(text));
}

TEST(WholeYamlTextParser, DecodedBeforehandReadsAsTheReaderDoes) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "a: 1\n",
      "a: 1",
      "key: value\nlist:\n  - x\n  - {k: v, 'q': \"d\"}\n  - [1, 2, 3]\n",
      "---\na: b\n...\n",
      "---",
      "...",
      "- a\n- b\n---\n- c\n",
      "a: \"tab\there\"\r\nb: |\n  literal\n  text\n\nc: >\n  folded\n  text\n",
      "name: 香港 01\nemoji: \"🇭🇰 Hong Kong\"\nlatin: café\nnel: a\xC2\x85z\n",
      "anchor: &a {x: 1}\nalias: *a\ntagged: !custom value\nnull: ~\n",
      "a: [1, 2\n",
      "a: b: c\n",
      "  - a\n - b\n",
      "key: 'unterminated\n",
      "\"unterminated",
      "a: *nowhere\n",
      "{",
      "[[[[",
      "a:\n\t- tab indent\n",
      "- \xEF\xBB\xBFmid-stream bom\n",
      "plain text ending with a colon:",
      "# only a comment",
      "?",
      "? complex\n: key\n",
      "%YAML 1.1\n---\na: b\n",
      "%FOO bar\n---\n",
      "a: \xED\xA0\x80\n",
      "a: \xC0\xAF\n",
      "a: \xFF\n",
      "a: \x01\n",
      "a: \x7F\n",
      "a: \xEF\xBF\xBE\n",
      "a: b\0c\n",
      "a: \xE4\xB8",
      "\xEF\xBB\xBF" "bom: first\n",
  };
  for (const auto& t : texts) expect_same(t);
}

// Random texts of YAML's own punctuation, breaks, blanks and characters of every width, some of
// them refused by the reader, at every length from nothing to a few hundred bytes.
TEST(WholeYamlTextParser, DecodedBeforehandMatchesOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "a", "b", "key", "1", "-", "- ", ": ", ":", ",", "[", "]", "{", "}", "'", "\"", "#", "&x", "*x", "!t", "?",
      "|", ">", "\n", "\r\n", "\r", "\t", " ", "  ", "---", "...", "%", "@", "`", "\\", "é", "中", "😀", "\xC2\x85",
      "\xEF\xBF\xBD", "\x01", "\x7F", "\xFF", "\xC3", "\xF0\x9F", "\xEF\xBB\xBF"};
  std::mt19937 random(20261228);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 80);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
    expect_same(text);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tolvane::yaml::detail
