/*
 * Checks that an IZelto survives being saved to disk and read back, and that its WebDAV fields are
 * enciphered in the file. The fixture gives each test a data directory of its own, and save and
 * load run the real tasks on a small runtime. load deciphers the fields, while stored parses the
 * same bytes without doing so and shows the cipher text. The last test needs no file and covers
 * patching, log levels and the template.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "libs/logging/level-filter.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/encrypt.h"
#include "src/config/tests/zelto-fixture.h"
#include "src/config/zelto.h"
#include "src/utils/dirs.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

class ZeltoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's directory; the removal below clears what an earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("tvn-zelto-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    home_ = root_ / utils::dirs::kAppHomeName;
    fs::create_directories(home_);
    file_ = home_ / "zelto.yaml";
    rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  }
  void TearDown() override {
    rt_.reset();
    fs::remove_all(root_);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // save_file takes no path, so the data home has to be set before this runs. block_on waits for
  // the task, so a test may look at the file straight afterwards.
  Status save(const IZelto& z) { return runtime::block_on(*rt_, z.save_file()); }
  Result<IZelto> load() { return runtime::block_on(*rt_, yaml_file::read_yaml<IZelto>(file_)); }
  // The stored value of one key, as the file holds it.
  std::string stored(const std::string& key) {
    auto plain = IZelto::from_yaml_text(slurp(file_));  // no scope: cipher texts stay texts
    // A parse failure comes back as text in angle brackets, so a failing comparison shows the
    // reason.
    if (!plain) return "<" + plain.error().full() + ">";
    if (key == "webdav_url") return plain->webdav_url.value_or("<absent>");
    return plain->webdav_password.value_or("<absent>");
  }

  fs::path root_, home_, file_;
  std::shared_ptr<runtime::Runtime> rt_;
};

TEST_F(ZeltoFileTest, SavedFileHasHeaderAndReadsBack) {
  IZelto z = IZelto::make_template();
  ASSERT_TRUE(save(z));
  std::string text = slurp(file_);
  EXPECT_TRUE(text.starts_with("# Clash Zelto Config\n\napp_log_level: null\napp_log_max_size: 128\n")) << text;
  auto back = load();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, z);
  EXPECT_FALSE(fs::exists(home_ / ".encryption_key"));  // no WebDAV field: nothing to encipher
}

TEST_F(ZeltoFileTest, WebdavFieldsAreEncipheredFreshOnEverySave) {
  IZelto z;
  z.webdav_url = "http://127.0.0.1:8080/dav";
  z.webdav_password = "pa\"ss\\word";
  ASSERT_TRUE(save(z));
  std::string first = stored("webdav_password");
  ASSERT_TRUE(save(z));
  std::string second = stored("webdav_password");
  // Equal plain text has to give different cipher texts, so the two saves must not reuse each
  // other's result.
  EXPECT_NE(first, second);
  // What is enciphered is the value's JSON form, with its quotes and escapes, not the bare text.
  EXPECT_EQ(*encrypt::decrypt_data(first), R"("pa\"ss\\word")");
  EXPECT_EQ(*encrypt::decrypt_data(second), R"("pa\"ss\\word")");
  EXPECT_EQ(slurp(file_).find("127.0.0.1:8080"), std::string::npos);
  auto back = load();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, z);
  // The answer for the front end carries the plain values.
  EXPECT_NE(back->serialize_json()->find(R"("webdav_password":"pa\"ss\\word")"), std::string::npos);
}

TEST_F(ZeltoFileTest, TamperedCipherTextFailsInsideTheScopeAndIsTextOutside) {
  IZelto z;
  z.webdav_password = "secret";
  ASSERT_TRUE(save(z));
  std::string cipher = stored("webdav_password");
  std::string text = slurp(file_);
  std::string tampered = cipher;
  // Choosing between 'A' and 'B' guarantees a changed character at an unchanged length, whatever
  // stood there.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // If the cipher text were not in the file as one unbroken run, find would give npos and replace
  // would throw.
  text.replace(text.find(cipher), cipher.size(), tampered);
  // The temporary stream closes at the end of this statement, so the bytes are on file before load
  // opens it.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;

  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse YAML file " + file_.string());
  EXPECT_EQ(r.error().chain().at(1), "Decryption failed: aead::Error at line 3 column 1");
  EXPECT_EQ(stored("webdav_password"), tampered);  // outside the scope: just text

  // An empty stored text is absent inside the scope; plain text that is no cipher text fails.
  std::ofstream(file_, std::ios::trunc) << "webdav_password: ''\n";
  EXPECT_EQ(load()->webdav_password, std::nullopt);
  std::ofstream(file_, std::ios::trunc) << "language: en\nwebdav_password: AAAA\n";
  EXPECT_EQ(load().error().chain().at(1), "Invalid encrypted data");
}

// A key of the wrong length would refuse every save for good: the save replaces it and goes on.
TEST_F(ZeltoFileTest, WrongKeyLengthIsReplacedAndTheSaveGoesOn) {
  ASSERT_TRUE(save(IZelto{}));
  std::ofstream(home_ / ".encryption_key", std::ios::binary) << std::string(31, 'k');
  IZelto z;
  // The user name alone makes the save need the key, which is why the 31-byte file gets replaced
  // here.
  z.webdav_username = "me";
  ASSERT_TRUE(save(z));
  EXPECT_EQ(slurp(home_ / ".encryption_key").size(), 32u);
  auto back = load();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, z);
}

TEST_F(ZeltoFileTest, ReadErrorsNameTheFile) {
  auto missing = load();
  EXPECT_EQ(missing.error().message(), "file not found \"" + file_.string() + "\"");
  std::ofstream(file_) << "zelto_port: 70000\n";
  auto bad = load();
  // Column 13 is the first digit of the value: "zelto_port: " takes up the 12 columns before it.
  EXPECT_EQ(bad.error().full(),
            "failed to parse YAML file " + file_.string() + ": zelto_port: invalid value: integer `70000`, expected u16 at line 1 column 13");
  std::ofstream(file_, std::ios::trunc) << "language: \xff\n";
  // Bytes that are not UTF-8 fail as a read error, before the parser could give a line and column.
  EXPECT_EQ(load().error().message(), "failed to read YAML file " + file_.string());
}

IZeltoTheme theme(const char* primary, const char* secondary = nullptr) {
  IZeltoTheme t;
  t.primary_color = primary;
  if (secondary) t.secondary_color = secondary;
  return t;
}

TEST(ZeltoSettings, PatchLogLevelAndTemplate) {
  IZelto stored = IZelto::make_template();
  stored.theme_setting = theme("#111", "#222");
  stored.profile_dns_settings["u"] = {true, "x"};
  IZelto before = stored;
  stored.patch_config(IZelto{});
  // Fields absent from a patch leave the stored ones alone, so an empty patch changes nothing.
  EXPECT_EQ(stored, before);
  IZelto patch;
  patch.enable_system_proxy = false;
  patch.theme_setting = theme("#333");
  patch.profile_dns_settings["v"] = {false, std::nullopt};
  stored.patch_config(patch);
  EXPECT_EQ(stored.enable_system_proxy, false);
  // A nested record is replaced whole, not merged: the stored secondary colour "#222" is gone.
  EXPECT_EQ(stored.theme_setting, theme("#333"));
  // The patch's entry "v" is not taken over; the DNS settings per profile are not changed through
  // patch_config.
  EXPECT_EQ(stored.profile_dns_settings, before.profile_dns_settings);

  IZelto levels;
  EXPECT_EQ(levels.log_level_filter(), logging::LevelFilter::Info);
  // Names match in any letter case, "silent" turns logging off, and an unknown name such as
  // "verbose" falls back to Info, as an absent level does.
  for (auto [text, want] : {std::pair{"DEBUG", logging::LevelFilter::Debug}, {"silent", logging::LevelFilter::Off},
                            {"verbose", logging::LevelFilter::Info}, {"Warn", logging::LevelFilter::Warn}}) {
    levels.app_log_level = text;
    EXPECT_EQ(levels.log_level_filter(), want) << text;
  }

  ::setenv("LANGUAGE", "xx_YY.UTF-8", 1);
  EXPECT_EQ(IZelto::make_template().language, "zh");
  EXPECT_EQ(IZelto::make_template().pac_file_content->size(), 121u);
  EXPECT_EQ(IZelto::make_template().zelto_mixed_port, 7897);
}

}  // namespace
}  // namespace tolvane::config
