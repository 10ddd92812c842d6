/*
 * Splits the compiled-in blob into one map per locale and answers lookups in them.
 * build_translation_tables cuts out each section by the generated offsets, parse_packed_locale
 * turns its table into a map, and add files the map under its code. The backend and the sorted
 * code list are function-local statics: concurrent first callers wait for one build, and asking
 * for the list builds the backend first.
 */
#include "libs/i18n/translation-table.h"

#include <algorithm>
#include <charconv>

#include "libs/i18n/translation-blob.inc"

namespace tolvane::i18n {
namespace {
// Reads decimal digits up to `stop` and moves past it.
std::size_t read_number(std::string_view& s, char stop) {
  // Stays 0 when no digits are found; without the stop character the rest of the text is used up.
  std::size_t value = 0;
  auto end = s.find(stop);
  std::from_chars(s.data(), s.data() + (end == std::string_view::npos ? s.size() : end), value);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  return value;
}
}  // namespace

LocaleMap parse_packed_locale(std::string_view packed) {
  std::string_view s = packed;
  auto count = read_number(s, ';');
  LocaleMap map;
  map.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto key_len = read_number(s, ',');
    auto value_len = read_number(s, ';');
    auto key = s.substr(0, key_len);
    // Clamped because remove_prefix past the end is undefined, while substr shortens a length that
    // is too large by itself.
    s.remove_prefix(std::min(key_len, s.size()));
    auto value = s.substr(0, value_len);
    s.remove_prefix(std::min(value_len, s.size()));
    map.insert_or_assign(key, value);
  }
  return map;
}

// Keeps one table per code: a repeated code replaces the map in its old place. The code is held as
// a view, so its bytes must outlive the backend.
void TranslationBackend::add(std::string_view code, LocaleMap map) {
  for (auto& t : tables_)
    if (t.first == code) {
      t.second = std::move(map);
      return;
    }
  tables_.emplace_back(code, std::move(map));
}

// The pointer goes into tables_, so a later add may invalidate it.
const LocaleMap* TranslationBackend::table(std::string_view code) const {
  for (auto& t : tables_)
    if (t.first == code) return &t.second;
  return nullptr;
}

std::optional<std::string_view> TranslationBackend::lookup(std::string_view code, std::string_view key) const {
  auto* t = table(code);
  if (!t) return std::nullopt;
  auto it = t->find(key);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> TranslationBackend::locale_codes() const {
  std::vector<std::string_view> out;
  for (auto& t : tables_) out.push_back(t.first);
  return out;
}

std::string_view translation_blob() { return {generated::kBlob, generated::kBlobSize}; }

TranslationBackend build_translation_tables() {
  TranslationBackend backend;
  auto blob = translation_blob();
  for (auto& s : generated::kSections)
    backend.add(blob.substr(s.code_offset, s.code_length),
                parse_packed_locale(blob.substr(s.table_offset, s.table_length)));
  return backend;
}

const TranslationBackend& translation_backend() {
  static const TranslationBackend backend = build_translation_tables();
  return backend;
}

const std::vector<std::string_view>& available_locales() {
  static const std::vector<std::string_view> codes = [] {
    auto c = translation_backend().locale_codes();
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
  }();
  return codes;
}

}  // namespace tolvane::i18n
