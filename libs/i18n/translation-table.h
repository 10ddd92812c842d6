// The back end's own texts in 14 languages, compiled in as one read-only packed blob.
//
// The blob is made at build time from locales/<code>.json: the sections lie back to back, each the
// locale code followed by its packed table ("75;" then per entry "keylen,valuelen;" key value, keys in
// byte order). Parsing builds one map per locale whose keys and texts point into the blob, so no text is
// copied; the maps are built once, on first use, and never change.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::i18n {

using LocaleMap = std::unordered_map<std::string_view, std::string_view>;

// One packed table; bytes after its last entry are not read.
[[nodiscard]] LocaleMap parse_packed_locale(std::string_view packed);

class TranslationBackend {
 public:
  void add(std::string_view code, LocaleMap map);
  [[nodiscard]] std::optional<std::string_view> lookup(std::string_view code, std::string_view key) const;
  [[nodiscard]] std::vector<std::string_view> locale_codes() const;
  [[nodiscard]] const LocaleMap* table(std::string_view code) const;

 private:
  std::vector<std::pair<std::string_view, LocaleMap>> tables_;
};

// Parses all sections of the blob, in storage order.
[[nodiscard]] TranslationBackend build_translation_tables();
// The process's backend, built on first use.
[[nodiscard]] const TranslationBackend& translation_backend();
// "ar", "de", "en", "es", "fa", "id", "jp", "ko", "pt", "ru", "tr", "tt", "zh", "zhtw".
[[nodiscard]] const std::vector<std::string_view>& available_locales();
// The raw blob (tests check its grammar).
[[nodiscard]] std::string_view translation_blob();

}  // namespace tolvane::i18n
