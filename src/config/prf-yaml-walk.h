// Reading the profile records from a parsed YAML document by walking its events.
//
// The records want more than a plain value tree can tell: whether a scalar was quoted (a quoted
// "null" is a text, a plain one is absent), where each key stood (for "duplicate field `k`"), and
// which values to skip unread. So the readers walk the document's event list by index, follow
// aliases under the document's budget, and report errors with the node's path and position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/yaml/yaml.h"

namespace tolvane::config::prf {

using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;

[[nodiscard]] std::string child_path(std::string_view parent, std::string_view key);
[[nodiscard]] std::string index_path(std::string_view parent, std::size_t index);

class Walker {
 public:
  Walker(const yaml::Document& doc, yaml::Budget& budget) : doc_(doc), budget_(budget) {}

  [[nodiscard]] const yaml::Document& doc() const { return doc_; }
  [[nodiscard]] yaml::Budget& budget() { return budget_; }
  [[nodiscard]] const yaml::Event& event(std::uint32_t i) const { return doc_.event(i); }

  // The node at `i` with aliases followed.
  [[nodiscard]] ReadResult<std::uint32_t> resolve(std::uint32_t i, std::string_view path);

  // A plain scalar without a string tag (the scalars the null and number rules apply to).
  [[nodiscard]] bool is_plain(const yaml::Event& e) const;
  // A plain scalar with nothing in it: a key or a list dash with nothing after it.
  [[nodiscard]] bool is_empty_plain(const yaml::Event& e) const;
  // Empty, "~", "null", "Null" or "NULL", plain: what an optional field reads as absent.
  [[nodiscard]] bool is_absent(const yaml::Event& e) const;

  // How a node is told in an invalid-type error ("string \"a\"", "integer `5`", "sequence", "map").
  [[nodiscard]] std::string describe(std::uint32_t resolved) const;
  [[nodiscard]] ReadError invalid_type(std::uint32_t resolved, std::string_view expected,
                                       std::string_view path) const;

  // Values by kind; `i` may be an alias.
  [[nodiscard]] ReadResult<std::string> text(std::uint32_t i, std::string_view path);
  [[nodiscard]] ReadResult<bool> flag(std::uint32_t i, std::string_view path);
  [[nodiscard]] ReadResult<std::uint64_t> count(std::uint32_t i, std::string_view path);

  // The optional rule: nullopt for an absent node, else `read(resolved index)`.
  template <class F>
  auto optional(std::uint32_t i, std::string_view path, F&& read)
      -> ReadResult<std::optional<typename std::invoke_result_t<F, std::uint32_t>::value_type>> {
    using T = typename std::invoke_result_t<F, std::uint32_t>::value_type;
    auto r = resolve(i, path);
    if (!r) return std::unexpected(std::move(r).error());
    if (is_absent(event(*r))) return std::optional<T>();
    auto v = read(*r);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }

  // A record position. Answers the mapping's index, or nullopt for the empty record (an empty
  // plain scalar, or `i` absent for a document without content); any other node is an invalid
  // type naming `record`.
  [[nodiscard]] ReadResult<std::optional<std::uint32_t>> record(std::optional<std::uint32_t> i,
                                                                std::string_view record,
                                                                std::string_view path);

  // Walks a mapping's entries: for every key equal to one of `fields` calls
  // `on_field(field index, value index, value path)`; unknown keys are skipped with their values; a
  // repeated known key fails with "duplicate field `k`".
  template <class F>
  ReadStatus fields(std::uint32_t map, std::span<const std::string_view> names, std::string_view path,
                    std::vector<bool>& seen, F&& on_field);

  // Takes a nesting level for the collection at `i`; the caller holds a yaml::DepthGuard after it.
  [[nodiscard]] ReadStatus enter(std::uint32_t i, std::string_view path) {
    auto s = budget_.enter(event(i).mark);
    if (!s) return std::unexpected(std::move(s.error()).locate(event(i).mark, path));
    return {};
  }

  // Sequence elements (with aliases followed by the element readers themselves).
  [[nodiscard]] ReadResult<std::vector<std::uint32_t>> sequence(std::uint32_t resolved,
                                                                std::string_view path);

  // "missing field `k`" at the mapping (or at the document start for an empty record).
  [[nodiscard]] ReadError missing_field(std::optional<std::uint32_t> map, std::string_view field,
                                        std::string_view path) const;

  // A mapping's key as text, or an error for a key that is no scalar.
  [[nodiscard]] ReadResult<std::string> key_text(std::uint32_t i, std::string_view path);

 private:
  const yaml::Document& doc_;
  yaml::Budget& budget_;
};

template <class F>
ReadStatus Walker::fields(std::uint32_t map, std::span<const std::string_view> names,
                          std::string_view path, std::vector<bool>& seen, F&& on_field) {
  seen.assign(names.size(), false);
  const yaml::Event& m = event(map);
  if (auto s = budget_.enter(m.mark); !s) return std::unexpected(std::move(s.error()).locate(m.mark, path));
  yaml::DepthGuard level(budget_);
  const std::uint32_t end = doc_.children_end(map);
  for (std::uint32_t k = map + 1; k < end;) {
    const std::uint32_t v = event(k).next;
    if (v >= end) return std::unexpected(ReadError::end_of_events(doc_));
    auto key = key_text(k, path);
    if (!key) return std::unexpected(std::move(key).error());
    std::size_t field = names.size();
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (names[f] == *key) {
        field = f;
        break;
      }
    }
    if (field < names.size()) {
      if (seen[field])
        return std::unexpected(
            ReadError("duplicate field `" + *key + "`", event(k).mark).locate(event(k).mark, path));
      seen[field] = true;
      if (auto s = on_field(field, v, child_path(path, *key)); !s) return s;
    }
    k = event(v).next;
  }
  if (!m.closed) return std::unexpected(ReadError::end_of_events(doc_));
  return {};
}

}  // namespace tolvane::config::prf

// Early return of a failed read, for ReadResult and Result alike.
#define PRF_TRY(...)                                                        \
  ({                                                                        \
    auto&& prf_try_result_ = (__VA_ARGS__);                                 \
    if (!prf_try_result_) return ::std::unexpected(::std::move(prf_try_result_).error()); \
    ::std::move(prf_try_result_).value();                                   \
  })
