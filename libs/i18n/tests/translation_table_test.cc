/*
 * Checks the packed text format, the compiled-in blob and the tables built from it. The grammar
 * tests parse small literals and then walk the whole blob by hand, independently of the parser.
 * The later tests go through the shared backend and compare the other locales with en, which
 * serves as the reference for keys and placeholders. The last test has several threads ask for the
 * backend.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "libs/i18n/translation-table.h"

namespace tolvane::i18n {
namespace {

TEST(PackedLocale, ParsesTheGrammar) {
  // One entry: an eight-byte key "_version" followed by a one-byte value "1", with nothing between
  // them.
  auto one = parse_packed_locale("1;8,1;_version1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("_version"), "1");
  // Lengths count bytes; a repeated key replaces the earlier value; trailing bytes are not read.
  auto map = parse_packed_locale("3;1,5;ahello1,0;b1,3;a\xC3\xA9!tail");
  // Three entries leave two keys, since "a" occurs twice; its last value is the two bytes of é
  // plus "!", which leaves "tail" unread.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a"), "\xC3\xA9!");
  EXPECT_EQ(map.at("b"), "");
}

TEST(TranslationBlob, SectionsInStorageOrderWithTheirEntryCounts) {
  auto blob = translation_blob();
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"ar", 75}, {"de", 75}, {"en", 75}, {"es", 75}, {"fa", 75}, {"id", 75}, {"jp", 75},
      {"ko", 75}, {"pt", 73}, {"ru", 75}, {"tr", 75}, {"tt", 75}, {"zh", 75}, {"zhtw", 75}};
  // Walk the blob by its own grammar: code, then "count;" and the entries, back to back to the end.
  std::size_t at = 0;
  std::vector<std::string> en_keys;
  for (auto& [code, count] : want) {
    ASSERT_EQ(blob.substr(at, code.size()), code);
    at += code.size();
    // Taken before the count is read, because parse_packed_locale expects its table to start with
    // "75;" or the like.
    auto table_start = at;
    auto semi = blob.find(';', at);
    ASSERT_EQ(std::stoul(std::string(blob.substr(at, semi - at))), count) << code;
    at = semi + 1;
    // The empty string sorts before any real key, so the first entry passes the order check.
    std::string previous;
    for (std::size_t i = 0; i < count; ++i) {
      auto comma = blob.find(',', at);
      auto semi2 = blob.find(';', comma);
      auto klen = std::stoul(std::string(blob.substr(at, comma - at)));
      auto vlen = std::stoul(std::string(blob.substr(comma + 1, semi2 - comma - 1)));
      std::string key(blob.substr(semi2 + 1, klen));
      EXPECT_LT(previous, key) << code;  // ascending byte order
      if (i == 0) { EXPECT_EQ(key, "_version"); }
      if (code == "en") en_keys.push_back(key);
      previous = key;
      // Key and value are stepped over by length; searching for a separator would go wrong on
      // texts that contain commas or semicolons.
      at = semi2 + 1 + klen + vlen;
    }
    // Equal sizes also show that no key is repeated, as the map would merge the two.
    EXPECT_EQ(parse_packed_locale(blob.substr(table_start, at - table_start)).size(), count);
  }
  EXPECT_EQ(at, blob.size());
  EXPECT_EQ(en_keys.size(), 75u);
}

TEST(TranslationTable, LookupsAndLocales) {
  auto& b = translation_backend();
  EXPECT_EQ(b.lookup("en", "tray.testLatency"), "Test Latency");
  EXPECT_FALSE(b.lookup("pt", "tray.testLatency"));
  EXPECT_FALSE(b.lookup("pt", "tray.testingLatency"));
  EXPECT_FALSE(b.lookup("xx", "tray.exit"));
  EXPECT_FALSE(b.lookup("en", "tray.nothing"));
  auto rejected = *b.lookup("en", "launchGuard.rejected");
  EXPECT_EQ(rejected, "This application must be launched from an Applications directory.\n\n{reason}");
  EXPECT_EQ(rejected.size(), 75u);  // 73 characters and two line feeds of one byte each
  auto ar = *b.lookup("ar", "tray.exit");
  EXPECT_EQ(ar, "خروج");
  EXPECT_EQ(ar.size(), 8u);  // four letters, two bytes each
  for (auto code : available_locales()) EXPECT_EQ(b.lookup(code, "_version"), "1") << code;

  auto codes = available_locales();
  std::vector<std::string_view> want = {"ar", "de", "en", "es", "fa", "id", "jp",
                                        "ko", "pt", "ru", "tr", "tt", "zh", "zhtw"};
  EXPECT_EQ(codes, want);
}

TEST(TranslationTable, EveryLocaleTranslatesAndKeepsPlaceholders) {
  auto& b = translation_backend();
  auto* en = b.table("en");
  ASSERT_NE(en, nullptr);
  for (auto code : available_locales()) {
    if (code == "en") continue;
    auto* t = b.table(code);
    ASSERT_NE(t, nullptr);
    std::size_t same = 0;
    for (auto& [key, text] : *en) {
      auto it = t->find(key);
      if (it == t->end()) {
        // Only pt may lack a key of en.
        EXPECT_EQ(code, "pt") << key;
        continue;
      }
      for (std::string_view ph : {"{error}", "{destination}", "{reason}", "{mode}", "{version}"})
        EXPECT_EQ(text.find(ph) != std::string_view::npos, it->second.find(ph) != std::string_view::npos)
            << code << " " << key;
      if (it->second == text) ++same;
    }
    // Names and short tokens ("OK", "TUN", "Global") may stay; the rest is translated.
    EXPECT_LT(same, 8u) << code;
  }
}

TEST(TranslationTable, FirstUseFromManyThreadsBuildsOnce) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each one writes its own slot and the vector never
  // reallocates.
  std::vector<const TranslationBackend*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &translation_backend(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace tolvane::i18n
