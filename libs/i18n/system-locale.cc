/*
 * Reads the locale variables in order and turns the first one that names a language into a dashed
 * tag.
 */
#include "libs/i18n/system-locale.h"

#include <cstdlib>

namespace tolvane::i18n {

std::optional<std::string> system_locale() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
    for (char cut : {'.', '@'})
      if (auto p = s.find(cut); p != std::string::npos) s.resize(p);
    // Tested after the cuts, so "C.UTF-8" has already become "C" here and is passed over.
    if (s.empty() || s == "C" || s == "POSIX") continue;
    for (char& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return std::nullopt;
}

}  // namespace tolvane::i18n
