/*
 * Checks how language tags map to locale codes and which text comes back when a key or a locale is
 * missing. The first test runs a table of tags; the second moves the process-wide locale step by
 * step, so its expectations hold only in the order written, and it sets "en" again at the end.
 */
#include <thread>

#include <gtest/gtest.h>

#include "libs/i18n/translate.h"
#include "libs/i18n/translation-table.h"

namespace tolvane::i18n {
namespace {

TEST(MatchSupportedLanguage, NormalisationTable) {
  struct Case {
    std::string tag;
    std::optional<std::string_view> code;
  } cases[] = {
      {"zh-Hant-TW", "zhtw"}, {"ZH_tw", "zhtw"}, {"zh-HK", "zhtw"},   {"zh-mo", "zhtw"},  {"zh-CHT", "zhtw"},
      {"zh-Hans-CN", "zh"},   {"zh", "zh"},      {"zh-CN", "zh"},     {"zh_SG", "zh"},    {"zh-my", "zh"},
      {"zh-chs", "zh"},       {"pt-BR", "pt"},   {"ja_JP", "jp"},     {"ja", "jp"},       {"JP", "jp"},
      {"en-US", "en"},        {"EN", "en"},      {"de-AT-x-y", "de"}, {"tt-RU", "tt"},    {"fa-IR", "fa"},
      {"zhtw", "zhtw"},       {"\xE2\x84\xAAo", "ko"},  // Kelvin sign lower-cases to k
      {"fr", std::nullopt},   {"fr-FR", std::nullopt},  {"", std::nullopt}, {"xx", std::nullopt},
      {"-en", std::nullopt},  {"zh-", "zh"},
  };
  for (auto& c : cases) EXPECT_EQ(match_supported_language(c.tag), c.code) << c.tag;
}

// The locale is process-wide; this is the only test that changes it, and it starts from the default.
TEST(Translate, FallbacksAndLocaleChanges) {
  EXPECT_EQ(current_locale(), "en");
  EXPECT_EQ(translate("tray.exit"), "Exit");
  EXPECT_EQ(translate("no.such.key"), "no.such.key");
  EXPECT_EQ(translate(""), "");

  set_locale("pt-BR");
  EXPECT_EQ(current_locale(), "pt");
  auto& b = translation_backend();
  // The pt table lacks this key and the next one, so both texts have to come from zh.
  EXPECT_EQ(translate("tray.testLatency"), *b.lookup("zh", "tray.testLatency"));
  EXPECT_EQ(translate("tray.testingLatency"), "正在测试延迟…");
  EXPECT_EQ(translate("tray.exit"), "Sair");
  // Guards against the fallback hiding a text that pt does have.
  for (auto& [key, text] : *b.table("pt")) EXPECT_EQ(translate(key), text);

  // An unsupported tag moves the locale from pt to zh instead of leaving it alone.
  set_locale("fr");
  EXPECT_EQ(current_locale(), "zh");
  set_locale("");
  EXPECT_EQ(current_locale(), "zh");
  set_locale("de_DE");
  std::string seen;
  std::thread([&] { seen = translate("tray.exit"); }).join();  // visible on every thread
  EXPECT_EQ(seen, "Beenden");
  set_locale("en");
}

}  // namespace
}  // namespace tolvane::i18n
