// The icons folder's checks and the tray icon copy: the name table, the payload table over real
// pictures, the IconInfo reader's texts and `copy_icon_file` over a temporary home.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/json/reader.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/image/tests/icon-samples.h"
#include "src/feat/icon/copy-icon-file.h"
#include "src/feat/icon/icon-name.h"
#include "src/feat/icon/icon-payload.h"

namespace tolvane::feat::icon {
namespace {

namespace fs = std::filesystem;

TEST(OsIntegrationIconName, RefusesWhatIsNoPlainFileName) {
  // The last entry is U+3000, the ideographic space: it is trimmed like ASCII white space and
  // leaves an empty name.
  for (std::string_view bad : {"..", "a..b", ".", "C:", "c:x", "x/y", "a\\b", "", "   ", "\xE3\x80\x80"}) {
    auto r = validate_icon_cache_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().full(), "invalid icon cache file name") << bad;
  }
  // `ab:c` passes because the drive rule needs the colon straight after one leading letter.
  for (std::string_view good : {"a.b", "tun.png", "my icon", "ab:c"}) EXPECT_EQ(validate_icon_cache_name(good), std::string(good));
  EXPECT_EQ(validate_icon_cache_name(" common\t"), "common");

  EXPECT_EQ(icon_cache_path("/h/icons", "tun.png"), fs::path("/h/icons/tun.png"));
  // An absolute name replaces the folder when joined, so `/etc/passwd` ends up with the parent
  // `/etc` and is refused; the empty name leaves a path without a last component.
  for (std::string_view bad : {"", ".", "..", "/etc/passwd", "a/b", "../x"}) EXPECT_FALSE(icon_cache_path("/h/icons", bad)) << bad;
}

TEST(OsIntegrationIconPayload, AcceptsPicturesAndSvgOnly) {
  // Longer than the 2048 bytes of the head, so the `<svg` put after it lies out of the check's
  // sight.
  std::string filler(2100, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // If this sample is empty, `size() - 10` wraps round to a huge count, `substr` stops at the end,
  // and the cut-short case is empty and skipped as well.
  auto png = platform::image::samples::encoded("png");
  std::vector<Case> cases = {
      {"svg in capitals after a BOM and a line feed", "\xEF\xBB\xBF\n<SVG xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"xml declaration then svg", "<?xml version=\"1.0\"?>\n<svg/>", true},
      {"svg doctype then svg", "<!DOCTYPE svg>\n<svg/>", true},
      {"xml declaration, svg past the head", "<?xml version=\"1.0\"?>" + filler + "<svg/>", false},
      {"html doctype holding svg", "<!doctype html><html><body><svg/></body></html>", false},
      {"html tag", "<HTML><svg/>", false},
      {"head tag", "<head><svg/>", false},
      {"vertical tab before svg", "\v<svg/>", false},
      {"empty", "", false},
      {"plain text", "hello", false},
      {"png", png, true},
      {"ico", platform::image::samples::encoded("ico"), true},
      {"bmp", platform::image::samples::encoded("bmp"), true},
      {"png cut short", png.substr(0, png.size() - 10), false},
      {"jpeg", platform::image::samples::encoded("jpeg"), false},
  };
  for (const auto& c : cases) {
    if (c.bytes.empty() && c.name != "empty") continue;  // a saver gdk-pixbuf lacks here
    EXPECT_EQ(is_valid_icon_payload(c.bytes), c.valid) << c.name;
  }
  EXPECT_EQ(icon_payload_head("\xEF\xBB\xBF \t\r\n\fAbC"), "abc");
  // ASCII input keeps its length through the conversion, so the cut shows exactly.
  EXPECT_EQ(icon_payload_head(std::string(3000, 'Q')).size(), 2048u);
  EXPECT_EQ(icon_payload_head("\v<X"), "\v<x");
}

// A parse failure and a reader's refusal come back through the same Result, so the table can
// compare either text.
Result<IconInfo> read(std::string_view text) {
  auto v = json::parse_lenient(text);
  if (!v) return std::unexpected(v.error());
  return read_icon_info(*v);
}

TEST(OsIntegrationIconInfo, ReaderTable) {
  EXPECT_EQ(read(R"({"current_t":"2","extra":1,"previous_t":"","name":"tun"})"), (IconInfo{"tun", "", "2"}));
  EXPECT_EQ(read(R"(["tun","1","2"])"), (IconInfo{"tun", "1", "2"}));
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"(["a","b"])", "invalid length 2, expected struct IconInfo with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {R"({"name":5,"previous_t":"","current_t":"1"})", "invalid type: integer `5`, expected a string"},
      {R"({"previous_t":""})", "missing field `name`"},
      {R"({"name":"a","previous_t":""})", "missing field `current_t`"},
      {R"("common")", "invalid type: string \"common\", expected struct IconInfo"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
}

// Gives each test its own home and runtime. The members' order counts: `rt` has to exist before it
// is installed, and `previous` keeps the shared runtime that was there before. `dir` is declared
// first and so destroyed last, after the runtime has been shut down.
class OsIntegrationCopyIcon : public ::testing::Test {
 protected:
  OsIntegrationCopyIcon() { ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1); }
  ~OsIntegrationCopyIcon() override {
    ::unsetenv("XDG_DATA_HOME");
    // The earlier runtime is put back before this one stops, so the shared one is not left
    // pointing at a runtime that is shutting down.
    runtime::install_shared(previous);
    rt->shutdown();
  }
  test_support::TempDir dir{"tvn-icons"};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);

  fs::path icons() const { return dir.path / "data" / "net.tolvane.vpn.desktop" / "icons"; }
  fs::path source(std::string_view name, std::string_view content = "picture") {
    fs::path p = dir.path / name;
    // The unnamed stream closes at the end of the statement, so the content is on disk before a
    // copy reads it; a second call with the same name overwrites it.
    std::ofstream(p) << content;
    return p;
  }
  Result<std::string> copy(const fs::path& from, IconInfo info) {
    return runtime::block_on(*rt, copy_icon_file(from.string(), std::move(info)));
  }
};

TEST_F(OsIntegrationCopyIcon, CopiesUnderTheCleanedNameAndRemovesThePreviousVersion) {
  auto r = copy(source("Logo.PNG", "new"), {" common ", "", "7"});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, (icons() / "common-7.PNG").string());
  EXPECT_EQ(test_support::read_file(*r), "new");
  // A previous version of two spaces counts as none, and the existing target is overwritten
  // instead of refused.
  EXPECT_EQ(copy(source("Logo.PNG", "newer"), {"common", "  ", "7"}), r) << "the same arguments answer the same path";
  EXPECT_EQ(test_support::read_file(*r), "newer");

  std::ofstream(icons() / "tun-3.png") << "old";
  std::ofstream(icons() / "tun-3.ico") << "old";
  // A control: only `.png` and `.ico` of the old version are removed.
  std::ofstream(icons() / "tun-3.svg") << "kept";
  auto tun = copy(source("noext"), {"tun", "3", "4"});
  ASSERT_TRUE(tun) << tun.error().full();
  EXPECT_EQ(*tun, (icons() / "tun-4.ico").string());
  EXPECT_FALSE(fs::exists(icons() / "tun-3.png"));
  EXPECT_FALSE(fs::exists(icons() / "tun-3.ico"));
  EXPECT_TRUE(fs::exists(icons() / "tun-3.svg"));
  // Also replaces version 4, which the copy above has just written.
  EXPECT_EQ(copy(source(".hidden"), {"tun", "4", "5"}), (icons() / "tun-5.ico").string());
  EXPECT_TRUE(copy(source("a.png"), {"tun", "9", "6"})) << "a previous version that is not there is no failure";
}

// The bad name is the previous version while the current one is good, so this shows that all the
// names are checked before a file is written or removed.
TEST_F(OsIntegrationCopyIcon, FailsBeforeTouchingFiles) {
  std::ofstream(source("x.png"));
  fs::create_directories(icons());
  std::ofstream(icons() / "tun-1.png") << "old";
  auto r = copy(dir.path / "x.png", {"tun", "a/b", "2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "invalid icon cache file name");
  EXPECT_TRUE(fs::exists(icons() / "tun-1.png"));
  EXPECT_FALSE(fs::exists(icons() / "tun-2.png"));
  // With the folder gone, the last check can show that it is made before the source is looked for,
  // even though the copy then fails.
  fs::remove_all(icons());

  auto missing = copy(dir.path / "nowhere.png", {"tun", "", "2"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "file not found");
  EXPECT_TRUE(fs::is_directory(icons()));
}

}  // namespace
}  // namespace tolvane::feat::icon
