/*
 * Checks the embedded asset table against the site folder it mirrors, then the helpers that choose
 * a type, unpack a stream and answer local files. Expected bytes are read from disk, so the
 * fixture data and the folder have to be kept in step. Tests that need a table build their own
 * over the shared fixture data and leave that data unchanged; the last test works on files in a
 * temporary folder.
 */
#include "platform/manifest/asset-table.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/test-support/temp-dir.h"
#include "platform/manifest/tests/script-hash.h"

namespace tolvane::platform::manifest {
// Declared outside the unnamed namespace below; inside it, the name would mean a separate function
// local to this file.
const AssetTableData& fixture_asset_data();
}

namespace tolvane::platform::manifest {
namespace {

namespace fs = std::filesystem;

const fs::path kSite = fs::path(TOLVANE_SOURCE_DIR) / "platform/manifest/tests/fixture-site";

// Reads in binary so that no byte is altered. A file that cannot be opened gives an empty string,
// so it shows up as a difference in content.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::sha256_expression;

TEST(AssetTable, EveryFileIsOneEntryFoundByItsExactPath) {
  AssetTable table(fixture_asset_data());
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kSite))
    if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), kSite).generic_string());
  // Equal counts, plus each file found under its own path below, leave no room for an extra entry.
  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    auto bytes = table.lookup(path);
    ASSERT_TRUE(bytes.has_value());
    // The leading slash is dropped because joining an absolute path would replace kSite.
    EXPECT_EQ(*bytes, read(kSite / path.substr(1)));
  }
  // Near misses are not found: the stored path must equal the request.
  for (const char* miss : {"/index.htm", "/INDEX.html", "index.html", "/assets/index-DqUKtJPb.cs", "", "/"})
    EXPECT_EQ(table.find(miss), nullptr) << miss;
}

TEST(AssetTable, PageRequestsFollowTheFallbacksAndTypes) {
  AssetTable table(fixture_asset_data());
  const std::string entry = read(kSite / "index.html");
  // Served entry and type are checked apart, as they can come from different names: "/assets/x.js"
  // is answered with the bytes of "/index.html" but keeps the script type of the request.
  struct Case {
    const char* request;
    const char* served;  // entry that answers
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/proxies", "/index.html", "text/html"},            // a client-side route
      {"/settings/", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},              // path + ".html"
      {"/docs", "/docs/index.html", "text/html"},          // path + "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-DqUKtJPb.css", "/assets/index-DqUKtJPb.css", "text/css"},
      {"/assets/index-BLBVGZDW.js", "/assets/index-BLBVGZDW.js", "text/javascript"},
      {"/assets/data-Qq1Ww2Ee.json", "/assets/data-Qq1Ww2Ee.json", "application/json"},
      {"/assets/emoji-Zz9Yy8Xx.woff2", "/assets/emoji-Zz9Yy8Xx.woff2", "font/woff2"},  // by its bytes
      {"/assets/logo-CrVP3jKe.ico", "/assets/logo-CrVP3jKe.ico", "image/x-icon"},
      {"/assets/empty-00000000.txt", "/assets/empty-00000000.txt", "text/html"},
      {"/assets/x.js", "/index.html", "text/javascript"},  // missing script: entry bytes, script type
      {"/assets/x.css", "/index.html", "text/css"},
      {"/assets/index%2DDqUKtJPb.css", "/assets/index-DqUKtJPb.css", "text/css"},  // percent-decoded
      {"/%zz", "/index.html", "text/html"},                                       // bad escape kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = table.answer_request(c.request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->served_path, c.served);
    EXPECT_EQ(answer->content_type, c.type);
    EXPECT_EQ(answer->bytes, read(kSite / std::string(c.served).substr(1)));
  }
  EXPECT_EQ(table.answer_request("/proxies")->bytes, entry);
}

TEST(AssetTable, WithoutAnEntryDocumentAMissIsAnError) {
  // A table holding only a style sheet: the last fallback fails too.
  const AssetTableData& full = fixture_asset_data();
  // Used after the temporary table is gone, so find() has to return a pointer into the fixture
  // data, not into the table.
  const AssetEntryData* css = AssetTable(full).find("/assets/index-DqUKtJPb.css");
  ASSERT_NE(css, nullptr);
  // One entry in one bucket: the lookup lands on slot 0 whatever the hash says.
  const Displacement d{0, 0};
  // Copying the rest keeps the blob, so the offset stored in the entry still leads to its bytes.
  AssetTableData single = full;
  single.entries = css;
  single.entry_count = 1;
  single.displacements = &d;
  single.bucket_count = 1;
  AssetTable table(single);
  EXPECT_TRUE(table.answer_request("/assets/index-DqUKtJPb.css").has_value());
  // The message shows the path after decoding "%20" to a space and dropping the last slash.
  auto miss = table.answer_request("/profile%20s/");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().message(), "asset not found: /profile s");
}

TEST(AssetTable, EntriesAreCompressedAndACorruptStreamIsRefused) {
  const AssetTableData& data = fixture_asset_data();
  std::size_t raw = 0, packed = 0;
  for (const auto& e : AssetTable(data).entries()) {
    raw += e.size;
    packed += e.compressed_size;
  }
  EXPECT_EQ(packed, data.blob_size);
  EXPECT_GT(raw, 0u);
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(junk, 10).has_value());
  const AssetEntryData* e = AssetTable(data).find("/index.html");
  ASSERT_NE(e, nullptr);
  // An intact stream is refused too when the expected size is off by one, so the size is checked
  // exactly rather than used as a limit.
  EXPECT_FALSE(brotli_decompress({data.blob + e->offset, e->compressed_size}, e->size + 1).has_value());
}

TEST(AssetTable, ScriptHashListHasOneSortedExpressionPerScript) {
  AssetTable table(fixture_asset_data());
  std::vector<std::string> expected;
  for (const auto& e : table.entries())
    if (e.path.ends_with(".js")) expected.push_back(sha256_expression(*table.lookup(e.path)));
  // The hashes were gathered in table order, while the table's own list is expected in text order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(listed, expected);
  // Keeps two empty lists from passing as equal.
  EXPECT_EQ(listed.size(), 2u);
}

TEST(AssetTable, ContentTypeComesFromBytesBeforeTheExtension) {
  using namespace std::string_view_literals;
  EXPECT_EQ(content_type_for("/a.js", "wOF2...."), "font/woff2");
  EXPECT_EQ(content_type_for("/a", "wOFF...."), "font/woff");
  // The sv suffix keeps the zero bytes; as a plain literal this would convert to an empty view.
  EXPECT_EQ(content_type_for("/a.ttf", "\x00\x01\x00\x00\x00\x10"sv), "font/ttf");
  EXPECT_EQ(content_type_for("/a.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/route.with.dot/x", "<html>"), "text/html");
  EXPECT_EQ(content_type_for("/x.png", "<html>"), "text/html");  // fallback bytes of a missing image
}

// Local files through the asset scheme: the encoded absolute path, regular files only, and no
// file from disk answered as a page.
TEST(AssetTable, LocalFilesAreAnsweredByTheirEncodedPath) {
  test_support::TempDir tmp("asset-local");
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "icon dir");
  // The unnamed stream closes at the end of the statement, so the bytes are written out before the
  // file is read.
  auto write = [](const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  write(dir / "icon dir" / "g.png", png);
  write(dir / "page.html", "<script>alert(1)</script>");
  write(dir / "plain.svg", "<svg/>");
  auto encoded = [](const fs::path& p) {
    std::string out = "/";
    // The separators are encoded as well: "/tmp/a" becomes "/%2Ftmp%2Fa". Characters are taken as
    // unsigned because isalnum() is undefined for negative values and the two-digit hex needs 0 to
    // 255.
    for (unsigned char c : p.string()) out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    return out;
  };

  auto icon = answer_local_file(encoded(dir / "icon dir" / "g.png"));
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->bytes, png);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->served_path, (dir / "icon dir" / "g.png").string());
  auto raw = answer_local_file((dir / "plain.svg").string());  // sent without encoding
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->content_type, "image/svg+xml");
  auto html = answer_local_file(encoded(dir / "page.html"));
  ASSERT_TRUE(html);
  EXPECT_EQ(html->content_type, "application/octet-stream");

  // The test opens no writer for this FIFO, so code that opened it for reading in blocking mode
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::ofstream(dir / "huge.png");
  // One byte over the limit: 16 << 20 is 16777216, so the file has 16777217 bytes.
  fs::resize_file(dir / "huge.png", (std::uint64_t{16} << 20) + 1);  // sparse
  struct Refused {
    std::string request, message;
  };
  // The messages tell why a request stops: a missing absolute path gives the system's own text,
  // while a relative path or one with a zero byte gets "local file not found".
  for (const auto& [request, message] : std::vector<Refused>{
           {encoded(dir / "icon dir"), "not a regular file (a folder)"},
           {encoded(dir / "fifo.png"), "\"" + (dir / "fifo.png").string() + "\" is not a regular file (a FIFO)"},
           {"/%2Fdev%2Fzero", "\"/dev/zero\" is not a regular file (a character device)"},
           {encoded(dir / "huge.png"), "\"" + (dir / "huge.png").string() + "\" is larger than 16 MiB"},
           {encoded(dir / "missing.png"), "No such file or directory"},
           {"/relative%2Fpath.png", "local file not found: /relative/path.png"},
           {"relative.png", "local file not found: relative.png"},
           {encoded(dir / "g.png") + "%00.txt", "local file not found"},
       }) {
    auto r = answer_local_file(request);
    ASSERT_FALSE(r) << request;
    EXPECT_NE(r.error().message().find(message), std::string::npos) << request << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace tolvane::platform::manifest
