/*
 * Turns event indexes of a parsed YAML document into optional scalars, text maps and required
 * lists. The optional readers go through `w.optional`, which follows aliases and settles absence
 * before the lambda gets a resolved index; the required lists share one template that takes an
 * element reader. A collection takes a nesting level from the walker's budget before its children
 * are read, and the first error ends the read, so no partial map or list is handed back.
 */
#include "src/config/prf-yaml-read.h"

namespace tolvane::config::prf {

ReadResult<std::optional<std::string>> opt_text(Walker& w, std::uint32_t v, std::string_view p) {
  return w.optional(v, p, [&](std::uint32_t r) { return w.text(r, p); });
}
// A quoted "null" is not absent and a quoted "true" is not a boolean, so both fail as an invalid
// type.
ReadResult<std::optional<bool>> opt_flag(Walker& w, std::uint32_t v, std::string_view p) {
  return w.optional(v, p, [&](std::uint32_t r) { return w.flag(r, p); });
}
ReadResult<std::optional<std::uint64_t>> opt_count(Walker& w, std::uint32_t v, std::string_view p) {
  return w.optional(v, p, [&](std::uint32_t r) { return w.count(r, p); });
}

ReadResult<std::optional<std::map<std::string, std::string>>> opt_text_map(Walker& w, std::uint32_t v,
                                                                           std::string_view p) {
  using Map = std::map<std::string, std::string>;
  return w.optional(v, p, [&](std::uint32_t r) -> ReadResult<Map> {
    const yaml::Event& e = w.event(r);
    if (e.kind != yaml::NodeKind::Mapping) return std::unexpected(w.invalid_type(r, "a map", p));
    PRF_TRY(w.enter(r, p));
    yaml::DepthGuard level(w.budget());
    Map out;
    const std::uint32_t end = w.doc().children_end(r);
    for (std::uint32_t k = r + 1; k < end;) {
      const std::uint32_t val = w.event(k).next;
      // A key that is the mapping's last child has no value; without this check the next node
      // after the mapping would be read as one.
      if (val >= end) return std::unexpected(ReadError::end_of_events(w.doc()));
      std::string key = PRF_TRY(w.text(k, p));
      std::string text = PRF_TRY(w.text(val, child_path(p, key)));
      out[std::move(key)] = std::move(text);  // a repeated key keeps its last value
      k = w.event(val).next;
    }
    // Checked after the loop, because a mapping cut off behind a complete pair passes every check
    // inside it.
    if (!e.closed) return std::unexpected(ReadError::end_of_events(w.doc()));
    return out;
  });
}

namespace {

template <class T, class F>
ReadResult<std::vector<T>> required_list(Walker& w, std::uint32_t v, std::string_view p, F&& element) {
  std::vector<T> out;
  auto r = PRF_TRY(w.resolve(v, p));
  const yaml::Event& e = w.event(r);
  // `prepend:` with nothing after it gives the empty list, but `prepend: ~` has text and fails
  // below as an invalid type.
  if (w.is_empty_plain(e) && w.doc().tag(e).empty()) return out;
  if (e.kind != yaml::NodeKind::Sequence) return std::unexpected(w.invalid_type(r, "a sequence", p));
  PRF_TRY(w.enter(r, p));
  yaml::DepthGuard level(w.budget());
  auto elements = PRF_TRY(w.sequence(r, p));
  for (std::size_t n = 0; n < elements.size(); ++n) out.push_back(PRF_TRY(element(elements[n], index_path(p, n))));
  return out;
}

}  // namespace

ReadResult<std::vector<yaml::Value>> seq_nodes(Walker& w, std::uint32_t v, std::string_view p) {
  // `j` may still be an alias, so an error is placed where the element stands in the list.
  return required_list<yaml::Value>(w, v, p, [&](std::uint32_t j, const std::string& ep) -> ReadResult<yaml::Value> {
    auto value = yaml::load_node(w.doc(), j, w.budget());
    if (!value) return std::unexpected(std::move(value.error()).locate(w.event(j).mark, ep));
    return std::move(*value);
  });
}

ReadResult<std::vector<std::string>> seq_texts(Walker& w, std::uint32_t v, std::string_view p) {
  return required_list<std::string>(w, v, p, [&](std::uint32_t j, const std::string& ep) { return w.text(j, ep); });
}

}  // namespace tolvane::config::prf
