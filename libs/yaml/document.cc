/*
 * Turns YAML text into a flat array of events, with libyaml parsing and the scalar and tag text
 * copied into one arena. Each finished node records the index just past itself, so a reader can
 * skip a whole collection in one step, and an alias records the index of the node it names. Only
 * the first document is stored, with a note of whether another follows. On an error the events
 * gathered so far are returned with the error beside them.
 */
#include "libs/yaml/document.h"

#include <yaml.h>

#include <fmt/format.h>

#include <unordered_map>

#include "libs/yaml/text-parser.h"

namespace tolvane::yaml {

std::string mark_suffix(Mark m) {
  if (m.line == 0 && m.column == 0) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

std::string Document::end_of_events_text() const {
  if (error_) return error_->text;
  return "EOF while parsing a value";
}

namespace {

Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(m.index), static_cast<std::uint32_t>(m.line),
              static_cast<std::uint32_t>(m.column)};
}

// libyaml's problem, its position, and the context it was in, in one line.
SyntaxError syntax_error_of(const yaml_parser_t& p) {
  SyntaxError e;
  Mark pm = to_mark(p.problem_mark);
  e.mark = pm;
  e.text = p.problem ? p.problem : "unknown YAML error";
  if (pm.line != 0 || pm.column != 0) e.text += mark_suffix(pm);
  else if (p.problem_offset != 0) e.text += fmt::format(" at position {}", p.problem_offset);
  if (p.context) {
    Mark cm = to_mark(p.context_mark);
    e.text += ", ";
    e.text += p.context;
    // The context's position is left out when it would repeat the problem's.
    if ((cm.line != 0 || cm.column != 0) && !(cm == pm)) e.text += mark_suffix(cm);
  }
  return e;
}

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE: return ScalarStyle::Plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

using detail::EventGuard;
using Parser = detail::TextParser;

}  // namespace

Document Document::parse(std::string_view text) {
  Document doc;
  Parser parser(text);
  // Indices of the collections started but not yet ended, outermost first.
  std::vector<std::uint32_t> open;
  std::unordered_map<std::string, std::uint32_t> anchors;
  doc.events_.reserve(text.size() / 12 + 16);
  doc.arena_.reserve(text.size() / 2 + 16);

  auto append_text = [&doc](const void* data, std::size_t size, std::uint32_t& off, std::uint32_t& len) {
    // Offsets are stored instead of pointers because the arena may move as it grows.
    off = static_cast<std::uint32_t>(doc.arena_.size());
    len = static_cast<std::uint32_t>(size);
    doc.arena_.append(static_cast<const char*>(data), size);
  };
  auto cut = [&](SyntaxError err) {
    doc.error_ = std::move(err);
    // Every collection still open is made to end where the events stop: if 0 and 2 are open when 4
    // events exist, both get `next` 4.
    for (std::uint32_t i : open) {
      doc.events_[i].closed = false;
      doc.events_[i].next = static_cast<std::uint32_t>(doc.events_.size());
    }
  };
  auto note_anchor = [&](const yaml_char_t* anchor, std::uint32_t index) {
    // A repeated anchor name replaces the earlier one, so an alias means the latest definition
    // before it.
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = index;
  };

  enum class Phase { BeforeDocument, InDocument, AfterDocument } phase = Phase::BeforeDocument;
  for (;;) {
    yaml_event_t ev;
    if (!parser.next(ev)) {
      cut(syntax_error_of(parser.raw()));
      return doc;
    }
    EventGuard guard{ev};
    if (ev.type == YAML_STREAM_END_EVENT) break;
    // Past the first document the loop only looks for the start of another and stores nothing.
    if (phase == Phase::AfterDocument) {
      if (ev.type == YAML_DOCUMENT_START_EVENT) {
        doc.more_documents_ = true;
        break;
      }
      continue;
    }
    // The place the next stored event will take; document start and end events store none.
    const auto index = static_cast<std::uint32_t>(doc.events_.size());
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        phase = Phase::InDocument;
        break;
      case YAML_DOCUMENT_END_EVENT:
        phase = Phase::AfterDocument;
        break;
      case YAML_SCALAR_EVENT: {
        Event e;
        e.kind = NodeKind::Scalar;
        e.style = style_of(ev.data.scalar.style);
        e.mark = to_mark(ev.start_mark);
        e.next = index + 1;
        // Scalar text comes with a length and may contain zero bytes, while a tag is a
        // zero-terminated string.
        append_text(ev.data.scalar.value, ev.data.scalar.length, e.text_offset, e.text_size);
        if (ev.data.scalar.tag) {
          auto* t = reinterpret_cast<const char*>(ev.data.scalar.tag);
          append_text(t, std::char_traits<char>::length(t), e.tag_offset, e.tag_size);
        }
        doc.events_.push_back(e);
        note_anchor(ev.data.scalar.anchor, index);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Event e;
        e.kind = seq ? NodeKind::Sequence : NodeKind::Mapping;
        e.mark = to_mark(ev.start_mark);
        e.flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                     : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        if (tag) {
          auto* t = reinterpret_cast<const char*>(tag);
          append_text(t, std::char_traits<char>::length(t), e.tag_offset, e.tag_size);
        }
        // Tested before the push, so the refused collection is not among the events and `open`
        // never exceeds the limit.
        if (open.size() >= kParseDepthLimit) {
          cut(SyntaxError{"recursion limit exceeded" + mark_suffix(e.mark), e.mark});
          return doc;
        }
        doc.events_.push_back(e);
        open.push_back(index);
        // Noted at the start, so an alias inside the collection can name the collection itself; a
        // reader following it relies on its Budget to stop.
        note_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, index);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end with a start, so `open` is not empty here.
        std::uint32_t start = open.back();
        open.pop_back();
        Event e;
        e.kind = doc.events_[start].kind;
        e.is_end = true;
        e.mark = to_mark(ev.start_mark);
        e.next = index + 1;
        doc.events_.push_back(e);
        // Now the extent is known: `[a, b]` starting at 0 takes events 0 to 3 and gets `next` 4.
        doc.events_[start].next = index + 1;
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        Mark m = to_mark(ev.start_mark);
        // Anchors must come before their aliases, so a name defined further down is unknown here.
        if (it == anchors.end()) {
          cut(SyntaxError{"unknown anchor" + mark_suffix(m), m});
          return doc;
        }
        Event e;
        e.kind = NodeKind::Alias;
        e.mark = m;
        e.next = index + 1;
        e.target = it->second;
        doc.events_.push_back(e);
        break;
      }
      default:
        break;
    }
  }
  return doc;
}

}  // namespace tolvane::yaml
