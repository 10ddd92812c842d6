/*
 * Renders read errors for people and charges followed aliases against a read's budget.
 */
#include "libs/yaml/budget.h"

namespace tolvane::yaml {

std::string ReadError::text() const {
  std::string out;
  if (!path.empty() && path != ".") {
    out += path;
    out += ": ";
  }
  out += message;
  if (has_mark && !mark_in_message) out += mark_suffix(mark);
  return out;
}

ReadError ReadError::end_of_events(const Document& doc) {
  ReadError e(doc.end_of_events_text());
  if (doc.syntax_error()) {
    e.has_mark = true;
    e.mark_in_message = true;
    e.mark = doc.syntax_error()->mark;
  }
  return e;
}

ReadResult<std::uint32_t> Budget::follow(std::uint32_t i) {
  const Event* e = &doc_->event(i);
  Mark at = e->mark;
  // An anchor always names a node, never an alias, but a bound on the chain costs nothing.
  for (int hops = 0; e->kind == NodeKind::Alias; ++hops) {
    std::uint32_t target = e->target;
    const Event& t = doc_->event(target);
    // The difference counts the node's events, its end included: a sequence of three scalars spans
    // 5, so following it costs 6.
    std::uint64_t cost = 1 + (t.next > target ? t.next - target : 1);
    // Checked before subtracting, because the unsigned budget would wrap around below zero.
    if (cost > replay_left_ || hops > 64)
      return std::unexpected(ReadError(std::string(kRepetitionLimitExceeded), at));
    replay_left_ -= cost;
    i = target;
    e = &t;
  }
  return i;
}

}  // namespace tolvane::yaml
