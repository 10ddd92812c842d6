/*
 * Answers questions about single nodes of an event list: what an index resolves to, what kind of
 * value it holds, and how an error about it is worded and placed. The scalar readers first resolve
 * the index, then test the resolved event, and report a mismatch through `invalid_type` with the
 * caller's path. The document and the budget are held by reference, so both must outlive the
 * walker, and readers sharing a walker draw on the same budget.
 */
#include "src/config/prf-yaml-walk.h"

#include <fmt/format.h>

namespace tolvane::config::prf {

// At the root, "" or ".", the key stands alone: "" and "option" give "option", then "option" and
// "merge" give "option.merge".
std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty() || parent == ".") return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// "selected" and 2 give "selected[2]"; a root of "." is dropped, so its first element is "[0]".
std::string index_path(std::string_view parent, std::size_t index) {
  if (parent == ".") parent = {};
  return fmt::format("{}[{}]", parent, index);
}

ReadResult<std::uint32_t> Walker::resolve(std::uint32_t i, std::string_view path) {
  // The bound is tested first because the error branch below reads `event(i)`. That branch uses
  // the mark of `i` itself, so a bad alias is reported where it is used.
  if (i >= doc_.event_count()) return std::unexpected(ReadError::end_of_events(doc_));
  auto r = budget_.resolve(i);
  if (!r) return std::unexpected(std::move(r.error()).locate(event(i).mark, path));
  return r;
}

// The tag "!" or the string tag makes an unquoted scalar a text, so `!!str 5` is no number here;
// other tags leave it plain.
bool Walker::is_plain(const yaml::Event& e) const {
  if (e.kind != yaml::NodeKind::Scalar || e.style != yaml::ScalarStyle::Plain) return false;
  auto tag = doc_.tag(e);
  return tag != "!" && tag != yaml::kTagStr;
}

bool Walker::is_empty_plain(const yaml::Event& e) const {
  return is_plain(e) && e.text_size == 0;
}

// Stricter than `is_empty_plain`: any tag at all makes the node a value, even when its text is
// empty or null.
bool Walker::is_absent(const yaml::Event& e) const {
  if (!is_plain(e) || !doc_.tag(e).empty()) return false;
  auto t = doc_.text(e);
  return t.empty() || yaml::is_null_text(t);
}

std::string Walker::describe(std::uint32_t i) const {
  const yaml::Event& e = event(i);
  switch (e.kind) {
    case yaml::NodeKind::Sequence: return "sequence";
    case yaml::NodeKind::Mapping: return "map";
    case yaml::NodeKind::Alias: return "alias";
    case yaml::NodeKind::Scalar: break;
  }
  auto text = doc_.text(e);
  // Only plain scalars are classified, so `5` is told as an integer while a quoted "5" falls
  // through to the string wording.
  if (is_plain(e)) {
    switch (yaml::classify_plain(text)) {
      case yaml::PlainKind::Null: return "unit value";
      case yaml::PlainKind::Bool: return fmt::format("boolean `{}`", *yaml::parse_bool(text));
      case yaml::PlainKind::Int: return fmt::format("integer `{}`", text);
      case yaml::PlainKind::Float: return fmt::format("floating point `{}`", text);
      case yaml::PlainKind::String: break;
    }
  }
  return yaml::describe(yaml::Value(std::string(text)));
}

ReadError Walker::invalid_type(std::uint32_t i, std::string_view expected, std::string_view path) const {
  return ReadError(fmt::format("invalid type: {}, expected {}", describe(i), expected), event(i).mark)
      .locate(event(i).mark, path);
}

// Takes any scalar by its text, without looking at style or tag: `5` reads as "5". A plain `null`
// reads as "null" unless the caller has applied `optional` first, which the values of a text map
// don't get.
ReadResult<std::string> Walker::text(std::uint32_t i, std::string_view path) {
  auto r = resolve(i, path);
  if (!r) return std::unexpected(std::move(r).error());
  const yaml::Event& e = event(*r);
  if (e.kind != yaml::NodeKind::Scalar) return std::unexpected(invalid_type(*r, "a string", path));
  return std::string(doc_.text(e));
}

ReadResult<bool> Walker::flag(std::uint32_t i, std::string_view path) {
  auto r = resolve(i, path);
  if (!r) return std::unexpected(std::move(r).error());
  const yaml::Event& e = event(*r);
  if (is_plain(e)) {
    if (auto b = yaml::parse_bool(doc_.text(e))) return *b;
  }
  return std::unexpected(invalid_type(*r, "a boolean", path));
}

ReadResult<std::uint64_t> Walker::count(std::uint32_t i, std::string_view path) {
  auto r = resolve(i, path);
  if (!r) return std::unexpected(std::move(r).error());
  const yaml::Event& e = event(*r);
  if (is_plain(e)) {
    yaml::ParsedInt pi;
    // Negative numbers and numbers that don't fit get the same invalid-type error as a word would:
    // `5` passes, `-5` doesn't.
    if (yaml::parse_int(doc_.text(e), pi) == yaml::IntSyntax::Fits && !pi.negative) return pi.magnitude;
  }
  return std::unexpected(invalid_type(*r, "u64", path));
}

ReadResult<std::optional<std::uint32_t>> Walker::record(std::optional<std::uint32_t> i,
                                                        std::string_view record,
                                                        std::string_view path) {
  if (!i) return std::optional<std::uint32_t>();
  auto r = resolve(*i, path);
  if (!r) return std::unexpected(std::move(r).error());
  const yaml::Event& e = event(*r);
  if (e.kind == yaml::NodeKind::Mapping) return std::optional<std::uint32_t>(*r);
  // Only an untagged node with no text is the empty record; `~` or `null` is refused below.
  if (is_empty_plain(e) && doc_.tag(e).empty()) return std::optional<std::uint32_t>();
  return std::unexpected(invalid_type(*r, record, path));
}

// Expects an index already resolved, since an alias here would fail as no sequence. Stepping by
// `next` passes over whole subtrees: `[a, [b, c], d]` yields three indexes, for a, the inner list
// and d.
ReadResult<std::vector<std::uint32_t>> Walker::sequence(std::uint32_t i, std::string_view path) {
  const yaml::Event& e = event(i);
  if (e.kind != yaml::NodeKind::Sequence) return std::unexpected(invalid_type(i, "a sequence", path));
  std::vector<std::uint32_t> out;
  const std::uint32_t end = doc_.children_end(i);
  for (std::uint32_t j = i + 1; j < end; j = event(j).next) out.push_back(j);
  if (!e.closed) return std::unexpected(ReadError::end_of_events(doc_));
  return out;
}

ReadError Walker::missing_field(std::optional<std::uint32_t> map, std::string_view field,
                                std::string_view path) const {
  ReadError err("missing field `" + std::string(field) + "`");
  // Without a mapping there is no event to take a position from, so at most the path is set.
  if (map) err.locate(event(*map).mark, path);
  else if (!path.empty()) err.path = std::string(path);
  return err;
}

// Differs from `text` in the error wording. `fields` calls it before matching names, so a list or
// map used as a key fails even where an unknown key would be skipped.
ReadResult<std::string> Walker::key_text(std::uint32_t i, std::string_view path) {
  auto r = resolve(i, path);
  if (!r) return std::unexpected(std::move(r).error());
  const yaml::Event& e = event(*r);
  if (e.kind != yaml::NodeKind::Scalar) return std::unexpected(invalid_type(*r, "field identifier", path));
  return std::string(doc_.text(e));
}

}  // namespace tolvane::config::prf
