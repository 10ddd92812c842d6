// The settings survive the loss of their key: a "zelto.yaml" whose WebDAV fields cannot be
// deciphered loads with those fields absent and every other setting kept, the file is kept aside
// before anything saves over it, the loss is logged and noted for the page, and the next save
// writes a file the key then in place reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/logging/capture.h"
#include "src/config/config.h"
#include "src/config/encrypt.h"
#include "src/config/home-init.h"
#include "src/config/tests/store-fixture.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

class KeptSettings : public testing::StoreTest {
 protected:
  // Settings off their defaults, with a WebDAV account.
  static IZelto users_settings() {
    IZelto z = IZelto::make_template();
    z.language = "de";
    z.theme_mode = "dark";
    z.zelto_mixed_port = 7999;
    z.enable_auto_backup_schedule = true;
    z.auto_backup_interval_hours = 6;
    z.menu_order = std::vector<std::string>{"home", "proxies"};
    z.webdav_url = "https://dav.example.test/backups";
    z.webdav_username = "ana";
    z.webdav_password = "s3cret \"pass\"";
    return z;
  }
  fs::path key() const { return home_ / ".encryption_key"; }
  fs::path settings_file() const { return home_ / "zelto.yaml"; }
  // Saves `z` as the program does, under the key in place (made by the first save).
  void save_settings(const IZelto& z) {
    ASSERT_TRUE(run(z.save_file()));
    ASSERT_EQ(slurp(key()).size(), 32u);
  }
  // The stored cipher text of one field, read outside the encryption scope.
  std::string stored(const std::string& field) {
    auto plain = IZelto::from_yaml_text(slurp(settings_file()));
    if (!plain) return "";
    if (field == "webdav_url") return plain->webdav_url.value_or("");
    if (field == "webdav_username") return plain->webdav_username.value_or("");
    return plain->webdav_password.value_or("");
  }
  static std::size_t count_lines(const logging::CaptureBackend& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }
};

struct Damage {
  const char* what;
  std::function<void()> apply;
  const char* lost;  // the fields left absent, in file order
};

// Deleted, replaced and truncated keys, and a damaged field: every other setting survives a start,
// the page's notice is pending, the log says which fields, and the file as it was is kept aside.
// The next save writes a file the next start reads with nothing to tell, and the account entered
// again is saved under a key of the right length.
TEST_F(KeptSettings, ALostKeyOrDamagedFieldCostsOnlyTheWebdavAccount) {
  const Damage damages[] = {
      {"the key deleted", [this] { fs::remove(key()); }, "webdav_url, webdav_username, webdav_password"},
      {"the key replaced", [this] { put(key(), std::string(32, 'r')); }, "webdav_url, webdav_username, webdav_password"},
      {"the key truncated", [this] { put(key(), slurp(key()).substr(0, 16)); },
       "webdav_url, webdav_username, webdav_password"},
      {"the password's cipher text damaged",
       [this] {
         std::string text = slurp(settings_file());
         const std::string cipher = stored("webdav_password");
         std::string damaged = cipher;
         damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
         text.replace(text.find(cipher), cipher.size(), damaged);
         put(settings_file(), text);
       },
       "webdav_password"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    fs::remove_all(home_);
    make_home();
    renew_store();
    const IZelto written = users_settings();
    save_settings(written);
    d.apply();
    const std::string before = slurp(settings_file());
    renew_store();

    logging::ScopedCapture capture;
    auto s = store();
    IZelto expected = written;
    const std::string lost = d.lost;
    if (lost.find("webdav_url") != std::string::npos) expected.webdav_url.reset();
    if (lost.find("webdav_username") != std::string::npos) expected.webdav_username.reset();
    expected.webdav_password.reset();
    EXPECT_EQ(*s->settings()->committed(), expected);
    EXPECT_EQ(s->settings()->committed()->language, "de");
    EXPECT_TRUE(s->webdav_account_notice().load());
    EXPECT_EQ(count_lines(*capture, "the WebDAV fields " + lost + " of " + settings_file().string() +
                                        " could not be deciphered"),
              1u);
    EXPECT_FALSE(capture->contains("failed to read zelto config"));
    auto aside = files_starting(home_, "zelto.yaml.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), before);
    // The copy's line says what was wrong: the file itself was read.
    EXPECT_TRUE(capture->contains("zelto.yaml held WebDAV fields that could not be deciphered; its content is kept in " +
                                  aside[0].string()));
    EXPECT_FALSE(capture->contains("zelto.yaml could not be read"));
    EXPECT_EQ(slurp(settings_file()), before) << "the load itself writes nothing";

    // The quit's save: the account is empty now, not garbage.
    ASSERT_TRUE(run(Config::persist_all()));
    auto reread = run(yaml_file::read_yaml<IZelto>(settings_file()));
    ASSERT_TRUE(reread) << reread.error().full();
    EXPECT_EQ(*reread, expected);
    renew_store();
    logging::ScopedCapture again;
    EXPECT_EQ(*store()->settings()->committed(), expected);
    EXPECT_FALSE(store()->webdav_account_notice().load());
    EXPECT_FALSE(again->contains("could not be deciphered"));

    // The account entered again.
    IZelto entered = expected;
    entered.webdav_url = written.webdav_url;
    entered.webdav_username = written.webdav_username;
    entered.webdav_password = written.webdav_password;
    ASSERT_TRUE(run(entered.save_file()));
    EXPECT_EQ(slurp(key()).size(), 32u);
    auto back = run(yaml_file::read_yaml<IZelto>(settings_file()));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, entered);
  }
}

// Without a WebDAV account the file holds no enciphered field: a lost key costs nothing and is not
// told.
TEST_F(KeptSettings, WithoutAnAccountALostKeyIsNotTold) {
  IZelto z = users_settings();
  z.webdav_url.reset();
  z.webdav_username.reset();
  z.webdav_password.reset();
  ASSERT_TRUE(run(z.save_file()));
  put(key(), std::string(32, 'r'));
  renew_store();
  logging::ScopedCapture capture;
  auto s = store();
  EXPECT_EQ(*s->settings()->committed(), z);
  EXPECT_FALSE(s->webdav_account_notice().load());
  EXPECT_FALSE(capture->contains("could not be deciphered"));
  EXPECT_TRUE(files_starting(home_, "zelto.yaml.bad-").empty());
}

// A key the program cannot read (a folder in its place, a link to nothing): the account is lost
// for the start, the file as it was is kept aside, the other settings are kept and saved. An
// account entered again is refused with the key's error rather than stored without a key; a link,
// which is never followed, is moved aside instead and the account saved under a new key.
TEST_F(KeptSettings, AnUnreadableKeyCostsTheAccountAndRefusesANewOne) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put_in_place;
    bool replaced;
  } cases[] = {
      {"a folder", [](const fs::path& k) { fs::create_directory(k); }, false},
      {"a link to nothing", [](const fs::path& k) { fs::create_symlink(k.parent_path() / "gone", k); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    make_home();
    renew_store();
    save_settings(users_settings());
    fs::remove(key());
    c.put_in_place(key());
    const std::string before = slurp(settings_file());
    renew_store();
    auto s = store();
    EXPECT_EQ(s->settings()->committed()->language, "de");
    EXPECT_EQ(s->settings()->committed()->webdav_url, std::nullopt);
    EXPECT_TRUE(s->webdav_account_notice().load());
    auto aside = files_starting(home_, "zelto.yaml.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), before);

    ASSERT_TRUE(run(Config::persist_all()));
    auto saved = run(yaml_file::read_yaml<IZelto>(settings_file()));
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(saved->language, "de");
    const std::string without_account = slurp(settings_file());
    IZelto entered = *s->settings()->committed();
    entered.webdav_url = "https://dav.example.test/again";
    Status saved_again = run(entered.save_file());
    if (c.replaced) {
      ASSERT_TRUE(saved_again) << saved_again.error().full();
      EXPECT_EQ(run(yaml_file::read_yaml<IZelto>(settings_file()))->webdav_url, "https://dav.example.test/again");
      EXPECT_FALSE(fs::is_symlink(key()));
    } else {
      ASSERT_FALSE(saved_again);
      EXPECT_TRUE(saved_again.error().message().starts_with("Failed to read encryption key")) << saved_again.error().full();
      EXPECT_EQ(slurp(settings_file()), without_account);
    }
    EXPECT_FALSE(fs::exists(home_ / "gone")) << "nothing is written through the link";
  }
}

// The start's core-name repair rewrites the settings file: the store reads the file first, so the
// loss is noted and the file kept aside before the repair replaces it, and the repair keeps the
// other settings.
TEST_F(KeptSettings, TheCoreNameRepairAtStartKeepsTheFileAsideFirst) {
  IZelto z = users_settings();
  z.clash_core = "not-a-core";
  save_settings(z);
  fs::remove(key());
  const std::string before = slurp(settings_file());
  renew_store();
  ASSERT_TRUE(run(init_config({})));
  auto s = store();
  EXPECT_TRUE(s->webdav_account_notice().load());
  auto aside = files_starting(home_, "zelto.yaml.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), before);
  auto repaired = run(yaml_file::read_yaml<IZelto>(settings_file()));
  ASSERT_TRUE(repaired) << repaired.error().full();
  EXPECT_EQ(repaired->clash_core, "zelto-mihomo");
  EXPECT_EQ(repaired->language, "de");
  EXPECT_EQ(repaired->zelto_mixed_port, 7999);
  EXPECT_EQ(repaired->webdav_url, std::nullopt);
  EXPECT_EQ(s->settings()->committed()->clash_core, "zelto-mihomo");
}

// A key of the wrong length enciphered nothing: the next encryption keeps it aside and puts a new
// key in its place, once even when several encryptions find it at the same time.
TEST_F(KeptSettings, AKeyOfTheWrongLengthIsKeptAsideAndReplacedOnce) {
  make_home();
  put(key(), std::string(31, 'k'));
  EXPECT_EQ(encrypt::decrypt_data("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").error().message(), "Invalid Length");
  EXPECT_EQ(slurp(key()), std::string(31, 'k')) << "a read replaces nothing";

  logging::ScopedCapture capture;
  std::vector<std::string> ciphers(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ciphers.size(); ++i)
    threads.emplace_back([&ciphers, i] { ciphers[i] = encrypt::encrypt_data("\"x\"").value_or("failed"); });
  for (auto& t : threads) t.join();
  for (const auto& c : ciphers) EXPECT_EQ(encrypt::decrypt_data(c).value_or("<failed>"), "\"x\"");
  EXPECT_EQ(slurp(key()).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto aside = files_starting(home_, ".encryption_key.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), std::string(31, 'k'));
  EXPECT_EQ(count_lines(*capture, "was 31 bytes long instead of 32"), 1u);
}

}  // namespace
}  // namespace tolvane::config
