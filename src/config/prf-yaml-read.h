// Readers of the profile records' field kinds over the event walker, shared by every record's YAML
// codec: optional texts, flags, counts, text maps, lists and nested records, the required lists,
// and the whole-document entry that turns a walker error into the record's Result.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "src/config/prf-yaml-walk.h"

namespace tolvane::config::prf {

// Optional fields: absent on the optional rule, else the value's own rule.
[[nodiscard]] ReadResult<std::optional<std::string>> opt_text(Walker& w, std::uint32_t v, std::string_view p);
[[nodiscard]] ReadResult<std::optional<bool>> opt_flag(Walker& w, std::uint32_t v, std::string_view p);
[[nodiscard]] ReadResult<std::optional<std::uint64_t>> opt_count(Walker& w, std::uint32_t v, std::string_view p);
// A map of texts; a repeated key keeps its last value.
[[nodiscard]] ReadResult<std::optional<std::map<std::string, std::string>>> opt_text_map(Walker& w,
                                                                                         std::uint32_t v,
                                                                                         std::string_view p);

// An optional list of records, each read by the record's own entry rule.
template <class R>
ReadResult<std::optional<std::vector<R>>> opt_list(Walker& w, std::uint32_t v, std::string_view p) {
  return w.optional(v, p, [&](std::uint32_t r) -> ReadResult<std::vector<R>> {
    if (w.event(r).kind != yaml::NodeKind::Sequence) return std::unexpected(w.invalid_type(r, "a sequence", p));
    PRF_TRY(w.enter(r, p));
    yaml::DepthGuard level(w.budget());
    auto elements = PRF_TRY(w.sequence(r, p));
    std::vector<R> out;
    out.reserve(elements.size());
    for (std::size_t n = 0; n < elements.size(); ++n)
      out.push_back(PRF_TRY(R::deserialize_yaml(w, elements[n], index_path(p, n))));
    return out;
  });
}

// An optional record field: absent on the optional rule, else the record's own entry rule.
template <class R>
ReadResult<std::optional<R>> opt_record(Walker& w, std::uint32_t v, std::string_view p) {
  return w.optional(v, p, [&](std::uint32_t r) { return R::deserialize_yaml(w, r, p); });
}

// A required list: a sequence, or nothing (an empty plain scalar) for the empty list; its elements
// as nodes, or as texts.
[[nodiscard]] ReadResult<std::vector<yaml::Value>> seq_nodes(Walker& w, std::uint32_t v, std::string_view p);
[[nodiscard]] ReadResult<std::vector<std::string>> seq_texts(Walker& w, std::uint32_t v, std::string_view p);

// A whole parsed document as record R: a syntax error or a second document fails first, then the
// root is read under the document's own budget.
template <class R>
Result<R> read_document(const yaml::Document& doc) {
  if (doc.syntax_error()) return std::unexpected(ReadError::end_of_events(doc).error());
  if (doc.has_more_documents()) return fail(std::string(yaml::kMoreThanOneDocument));
  yaml::Budget budget(doc);
  Walker w(doc, budget);
  auto r = R::deserialize_yaml(w, doc.root(), "");
  if (!r) return std::unexpected(r.error().error());
  return std::move(*r);
}

}  // namespace tolvane::config::prf
