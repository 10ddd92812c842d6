// A parsed YAML document held as its flat list of node events, the way libyaml reports them.
//
// The events of one document sit in one vector and their texts in one arena, so a document of a
// million nodes costs two allocations and frees in O(1). Each collection start knows where its node
// ends, which turns the list into a tree that readers walk by index: skipping a value is a jump, an
// alias is a jump to its anchored node. Aliases are never expanded here; the readers that follow them
// account for it in a `Budget` (budget.h). A syntax error does not discard the events before it: a
// reader that fails earlier reports its own error, one that runs into the cut reports the syntax error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/yaml/scalar.h"

namespace tolvane::yaml {

// A position in the text, all counted from 0 (error texts show line and column from 1).
struct Mark {
  std::uint32_t index = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// " at line L column C" (from 1), or "" at line 1 column 1, as error texts carry it.
[[nodiscard]] std::string mark_suffix(Mark mark);

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

// One node event. Sequence and mapping ends are stored too (kind of the start, `is_end`), so the
// vector is the document's event list in order.
struct Event {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Any;  // scalars
  bool is_end = false;                   // sequence or mapping end event
  bool flow = false;                     // collections written in flow style ([...] / {...})
  bool closed = true;                    // collection start whose end event was parsed
  std::uint32_t text_offset = 0, text_size = 0;  // scalar text, in the arena
  std::uint32_t tag_offset = 0, tag_size = 0;    // tag (size 0: none)
  std::uint32_t next = 0;    // index just past this node (for a start: past its end event)
  std::uint32_t target = 0;  // alias: index of the anchored node's event
  Mark mark;
};

// A syntax error with libyaml's own wording and positions.
struct SyntaxError {
  std::string text;  // "did not find expected key at line 3 column 1, while parsing a block mapping at line 1 column 1"
  Mark mark;
};

// libyaml's scanner spends time proportional to the flow nesting depth on every token, so a text
// of nothing but brackets takes minutes. Parsing stops at this depth with "recursion limit exceeded"
// (kept as the document's syntax error), far above what any reader accepts (budget.h: 128), so that
// deep values a reader only skips still parse.
inline constexpr std::uint32_t kParseDepthLimit = 256;

class Document {
 public:
  // Parses the first document of `text`. Never fails as a call: a syntax error is kept beside the
  // events read before it (`syntax_error`). A text without any document (empty, or only comments)
  // gives an empty document (`empty()`). Whether a second document follows is noted, not parsed.
  static Document parse(std::string_view text);

  [[nodiscard]] bool empty() const { return events_.empty(); }
  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  [[nodiscard]] std::size_t event_count() const { return events_.size(); }
  [[nodiscard]] const Event& event(std::uint32_t i) const { return events_[i]; }
  [[nodiscard]] std::string_view text(const Event& e) const {
    return std::string_view(arena_).substr(e.text_offset, e.text_size);
  }
  [[nodiscard]] std::string_view tag(const Event& e) const {
    return std::string_view(arena_).substr(e.tag_offset, e.tag_size);
  }
  [[nodiscard]] const std::optional<SyntaxError>& syntax_error() const { return error_; }
  [[nodiscard]] bool has_more_documents() const { return more_documents_; }

  // The root node's index (0) when the document has one.
  [[nodiscard]] std::optional<std::uint32_t> root() const {
    return events_.empty() ? std::nullopt : std::optional<std::uint32_t>(0);
  }
  // Index past the last child of the collection started at `i` (its end event, or the end of the
  // events when the document was cut by a syntax error).
  [[nodiscard]] std::uint32_t children_end(std::uint32_t i) const {
    const Event& e = events_[i];
    return e.closed ? e.next - 1 : static_cast<std::uint32_t>(events_.size());
  }
  // The error a reader reports when it needs an event past the last one.
  [[nodiscard]] std::string end_of_events_text() const;

 private:
  std::vector<Event> events_;
  std::string arena_;
  std::optional<SyntaxError> error_;
  bool more_documents_ = false;
};

inline constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

}  // namespace tolvane::yaml
