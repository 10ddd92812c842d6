/*
 * Turns language tags into locale codes and returns texts in the current one. The only mutable
 * state is an atomic index into available_locales(): set_locale matches a tag and stores the
 * index, current_locale loads it, and translate asks the backend with that code first. The index
 * keeps its meaning because the list is built once and stays unchanged.
 */
#include "libs/i18n/translate.h"

#include <atomic>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/i18n/translation-table.h"

namespace tolvane::i18n {
namespace {

// Lower-cases ASCII letters and the Kelvin sign (whose lower case is ASCII "k"); other characters have
// no lower case that could equal a locale code, so they stay as they are.
std::string lower_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    if (c == '_') {
      out += '-';
    } else if (tag.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      // With the loop's own increment this passes all three bytes of the sign.
      i += 2;
    } else {
      out += ascii_lower(c);
    }
  }
  return out;
}

// Returns the list's own view, not the argument's, because the caller's candidate string is gone
// after the match.
std::optional<std::string_view> available(std::string_view code) {
  for (auto c : available_locales())
    if (ascii_iequals(c, code)) return c;
  return std::nullopt;
}

// Compares whole candidates, so "zh-hant-tw" is not found here until the caller has cut it to
// "zh-hant".
std::optional<std::string_view> special_form(std::string_view candidate) {
  static constexpr std::string_view jp[] = {"ja", "jp", "ja-jp"};
  static constexpr std::string_view zh[] = {"zh", "zh-cn", "zh-sg", "zh-my", "zh-chs", "zh-hans"};
  static constexpr std::string_view zhtw[] = {"zh-tw", "zh-hk", "zh-mo", "zh-cht", "zh-hant"};
  for (auto c : jp)
    if (candidate == c) return "jp";
  for (auto c : zh)
    if (candidate == c) return "zh";
  for (auto c : zhtw)
    if (candidate == c) return "zhtw";
  return std::nullopt;
}

// Index into available_locales(); "en" at start.
std::atomic<std::size_t>& current_index() {
  static std::atomic<std::size_t> index = [] {
    auto& codes = available_locales();
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == "en") return i;
    return std::size_t{0};
  }();
  return index;
}

}  // namespace

std::optional<std::string_view> match_supported_language(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  // The parts are views into this string, so it has to outlive them.
  auto lowered = lower_tag(tag);
  std::vector<std::string_view> parts;
  std::string_view rest(lowered);
  while (true) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Longest prefix first: "zh-hant-tw" matches nothing, then "zh-hant" gives "zhtw" before plain
  // "zh" could win.
  for (std::size_t n = parts.size(); n >= 1; --n) {
    std::string candidate;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) candidate += '-';
      candidate += parts[i];
    }
    if (auto target = special_form(candidate)) {
      if (auto code = available(*target)) return code;
    } else if (auto code = available(candidate)) {
      return code;
    }
  }
  return std::nullopt;
}

void set_locale(std::string_view tag) {
  auto code = match_supported_language(tag).value_or(kFallbackLocale);
  auto& codes = available_locales();
  // Storing a position keeps the update a single atomic write, so a reader sees either the old
  // locale or the new one.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == code) current_index().store(i, std::memory_order_release);
}

std::string_view current_locale() { return available_locales()[current_index().load(std::memory_order_acquire)]; }

std::string translate(std::string_view key) {
  auto& backend = translation_backend();
  if (auto text = backend.lookup(current_locale(), key)) return std::string(*text);
  if (auto text = backend.lookup(kFallbackLocale, key)) return std::string(*text);
  return std::string(key);
}

}  // namespace tolvane::i18n
