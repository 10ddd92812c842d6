// The limits every reader of outside YAML works under, and the error form readers report.
//
// Subscriptions and restored backups come from outside, so a document may nest without end or
// multiply itself through aliases. A `Budget` belongs to one read of one document: each mapping or
// sequence a reader actually reads takes a nesting level (given back when done), and each alias it
// follows is charged one jump plus the events of the node it replays, against 100 times the
// document's event count. Charging the replayed events as well as the jump bounds what aliases can
// expand to (at most about 100 times the text), which counting jumps alone does not: one big anchored
// node aliased a thousand times costs a thousand jumps but a thousand copies. Values a reader skips
// are never charged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/yaml/document.h"

namespace tolvane::yaml {

inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kRepetitionLimitExceeded = "repetition limit exceeded";

struct Limits {
  std::uint32_t max_depth = 128;         // nesting levels, the root collection included
  std::uint64_t replay_per_event = 100;  // alias budget per event of the document
};

// A read error: the message, the node's position when known and the value's path ("" or "." for
// the document root). `text()` is the form shown to people:
//   "zelto_mixed_port: invalid value: integer `70000`, expected u16 at line 57 column 19"
struct ReadError {
  std::string message;
  std::string path;
  bool has_mark = false;
  bool mark_in_message = false;  // a syntax error's text already names its positions
  Mark mark;

  ReadError() = default;
  explicit ReadError(std::string msg) : message(std::move(msg)) {}
  ReadError(std::string msg, Mark m) : message(std::move(msg)), has_mark(true), mark(m) {}

  // Gives the error a position and a path unless it has them already.
  ReadError& locate(Mark m, std::string_view p) & {
    if (mark_in_message) return *this;
    if (!has_mark) has_mark = true, mark = m;
    if (path.empty()) path = p;
    return *this;
  }
  // The error of a reader that needed an event past the last one: the syntax error that cut the
  // document, or "EOF while parsing a value".
  static ReadError end_of_events(const Document& doc);
  ReadError&& locate(Mark m, std::string_view p) && { return std::move(locate(m, p)); }

  // Path (left out when empty or "."), ": ", message, and " at line L column C" (left out at line 1
  // column 1 or without a position).
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error error() const { return Error(text()); }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

class Budget {
 public:
  explicit Budget(const Document& doc, Limits limits = {})
      : doc_(&doc), limits_(limits),
        replay_left_(limits.replay_per_event * static_cast<std::uint64_t>(doc.event_count())) {}

  // Takes a nesting level for the collection whose event is at `mark`.
  [[nodiscard]] ReadStatus enter(Mark mark) {
    if (depth_ >= limits_.max_depth) return std::unexpected(ReadError(std::string(kRecursionLimitExceeded), mark));
    ++depth_;
    return {};
  }
  void leave() { --depth_; }
  [[nodiscard]] std::uint32_t depth() const { return depth_; }

  // Follows the alias at event `i` (repeatedly, should an anchor name an alias) and returns the
  // anchored node's index; charges the jump and the events it replays.
  [[nodiscard]] ReadResult<std::uint32_t> follow(std::uint32_t i);
  // Resolves `i` when it is an alias; any other node is returned as it is, free of charge.
  [[nodiscard]] ReadResult<std::uint32_t> resolve(std::uint32_t i) {
    if (doc_->event(i).kind != NodeKind::Alias) return i;
    return follow(i);
  }

 private:
  const Document* doc_;
  Limits limits_;
  std::uint32_t depth_ = 0;
  std::uint64_t replay_left_;
};

// RAII nesting level: `auto level = TVN_YAML_TRY(budget.enter(mark))` style code is awkward, so
// readers write:  ReadStatus s = budget.enter(m); if (!s) return unexpected(...); DepthGuard g(budget);
class DepthGuard {
 public:
  explicit DepthGuard(Budget& b) : b_(b) {}
  ~DepthGuard() { b_.leave(); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Budget& b_;
};

}  // namespace tolvane::yaml
