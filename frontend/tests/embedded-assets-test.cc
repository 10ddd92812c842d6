// The built front end as the program embeds it: the entry document answers every route, the
// document's scripts and style sheet resolve in the table, and each script has its hash.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/manifest/app-manifest.h"
#include "platform/manifest/program-icon.h"
#include "platform/manifest/tests/script-hash.h"

namespace tolvane::platform::manifest {
namespace {

using testing::sha256_expression;

TEST(EmbeddedAssets, RoutesAnswerTheEntryDocument) {
  AssetTable table(embedded_asset_data());
  const auto entry = table.lookup("/index.html");
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(entry->find("id=\"initial-loading-overlay\""), std::string::npos);
  EXPECT_NE(entry->find("id=\"root\""), std::string::npos);
  EXPECT_EQ(entry->find("Content-Security-Policy"), std::string::npos);
  for (const char* route : {"", "/", "/proxies", "/profile", "/settings", "/order-detail", "/user/"}) {
    SCOPED_TRACE(route);
    auto a = table.answer_request(route);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->content_type, "text/html");
    EXPECT_EQ(a->bytes, *entry);
  }
  auto missing = table.answer_request("/assets/x.js");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->bytes, *entry);
  EXPECT_EQ(missing->content_type, "text/javascript");
}

TEST(EmbeddedAssets, EveryPathTheEntryDocumentNamesIsInTheTable) {
  AssetTable table(embedded_asset_data());
  const std::string entry = *table.lookup("/index.html");
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  std::set<std::string> refs;
  for (auto it = std::sregex_iterator(entry.begin(), entry.end(), ref); it != std::sregex_iterator(); ++it)
    refs.insert((*it)[1]);
  ASSERT_FALSE(refs.empty());
  bool css = false;
  for (const auto& path : refs) {
    SCOPED_TRACE(path);
    auto a = table.answer_request(path);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->served_path, path);
    if (path.ends_with(".css")) {
      css = true;
      EXPECT_EQ(a->content_type, "text/css");
      EXPECT_EQ(a->bytes.find("<!doctype"), std::string::npos);  // decompressed style sheet, not the entry
    }
    if (path.ends_with(".js")) { EXPECT_EQ(a->content_type, "text/javascript"); }
    if (path.ends_with(".ico")) { EXPECT_EQ(a->content_type, "image/x-icon"); }
  }
  EXPECT_TRUE(css) << "the entry document links the main style sheet";
  for (const auto& e : table.entries())
    EXPECT_TRUE(std::regex_match(std::string(e.path), std::regex(R"(/index\.html|/assets/.+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)")))
        << e.path;
}

TEST(EmbeddedAssets, ScriptHashListHasOneEntryPerScript) {
  AssetTable table(embedded_asset_data());
  std::multiset<std::string> expected;
  for (const auto& e : table.entries())
    if (e.path.ends_with(".js")) expected.insert(sha256_expression(*table.lookup(e.path)));
  const auto listed = table.script_hashes();
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_GT(listed.size(), 1u);
}

TEST(EmbeddedAssets, TranslationCatalogsAreChunksOfTheirOwn) {
  AssetTable table(embedded_asset_data());
  std::size_t catalogs = 0;
  for (const auto& e : table.entries()) catalogs += e.path.find(".json") == std::string_view::npos &&
                                                    e.path.ends_with(".js") &&
                                                    std::regex_search(std::string(e.path), std::regex("/assets/(layout|shared|home)-"));
  EXPECT_GE(catalogs, 14u * 3u);
}

// The program's icon is the page's: the entry document names the logo as an SVG picture and as an
// ICO file whose one picture is a 32-pixel PNG, which the desktop's icon theme takes as it is.
TEST(DesktopKeptProgramIcon, TheEntryDocumentNamesTheProgramsIcon) {
  AssetTable table(embedded_asset_data());
  const auto icons = program_icons(table);
  ASSERT_EQ(icons.size(), 2u);
  const auto& ico = icons[0].is_svg() ? icons[1] : icons[0];
  const auto& svg = icons[0].is_svg() ? icons[0] : icons[1];
  EXPECT_TRUE(svg.is_svg());
  EXPECT_TRUE(svg.bytes.starts_with("<svg")) << svg.path;
  EXPECT_TRUE(ico.path.ends_with(".ico")) << ico.path;
  // One picture in the directory, stored as a PNG file of 32 x 32 (its IHDR after the 22 bytes of
  // the ICO file's header and entry).
  ASSERT_GT(ico.bytes.size(), 22u + 24u);
  EXPECT_EQ(ico.bytes.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ico.bytes.substr(22, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ico.bytes.substr(22 + 16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
}

}  // namespace
}  // namespace tolvane::platform::manifest
