/*
 * Drives the key store through its public functions against real files in a temporary folder. The
 * fixture points XDG_CONFIG_HOME there, and since the store path is read from the environment on
 * every call, that alone keeps the tests off the user's own store. Some tests also write the store
 * file directly, to set up content or file types that the functions themselves would not produce.
 */
#include "platform/registry/key-store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "libs/test-support/fifo.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::registry {
namespace {

namespace fs = std::filesystem;

// The member order matters: each path is built from the members above it, and the variable is set
// before a test body runs. The store folder is only named here, so a test that writes the file by
// hand must see that the folder exists.
class KeyStoreTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"tvn-registry"};
  const fs::path dir_ = tmp_.path;
  // The store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  const fs::path store_dir_ = dir_ / "config" / "tolvane-registry";
};

TEST_F(KeyStoreTest, ValuesReadBackWithRegistryCaseRules) {
  // The star unwraps the Result and leaves the optional, so this also shows that a store not yet
  // on disk reads as empty and not as an error.
  EXPECT_EQ(*get_string(Hive::CurrentUser, "Software\\Classes\\Clash", ""), std::nullopt);
  ASSERT_TRUE(set_string(Hive::CurrentUser, "Software\\Classes\\Clash", "", "Clash Zelto"));
  ASSERT_TRUE(set_string(Hive::CurrentUser, "software\\classes\\CLASH", "URL Protocol", "x"));
  // Differs from the write before it only in case, so it must overwrite "x" and add no second
  // entry.
  ASSERT_TRUE(set_string(Hive::CurrentUser, "Software\\Classes\\Clash", "url protocol", "y"));
  EXPECT_EQ(*get_string(Hive::CurrentUser, "SOFTWARE\\Classes\\Clash", ""), "Clash Zelto");
  EXPECT_EQ(*get_string(Hive::CurrentUser, "Software\\Classes\\Clash", "URL Protocol"), "y");
  // One key, first spelling kept, one value per name whatever its case.
  EXPECT_EQ(**value_names(Hive::CurrentUser, "Software\\Classes\\Clash"), (std::vector<std::string>{"", "URL Protocol"}));
  EXPECT_EQ(*value_names(Hive::CurrentUser, "Software\\Classes\\Other"), std::nullopt);
  // A key that exists without values must answer an empty list, unlike the missing key above.
  ASSERT_TRUE(create_key(Hive::CurrentUser, "Software\\Classes\\Empty"));
  EXPECT_EQ(**value_names(Hive::CurrentUser, "software\\classes\\empty"), std::vector<std::string>{});
}

// Forty read-modify-write rounds hit one file. Each thread has its own key, so a round that wrote
// back stale content would drop another thread's names and leave some key with fewer than 10.
TEST_F(KeyStoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The thread number is captured by value because the outer loop changes its variable while
      // the threads run. A failed ASSERT here leaves only this thread's lambda.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(set_string(Hive::CurrentUser, "K" + std::to_string(t), "v" + std::to_string(i), "d"));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ((*value_names(Hive::CurrentUser, "K" + std::to_string(t)))->size(), 10u);
}

// The text is cut off in the middle of an array, so parsing fails and the write must stop before
// replacing the file. Comparing the text afterwards proves that the content survived.
TEST_F(KeyStoreTest, BrokenStoreIsAnErrorAndIsNotReplaced) {
  fs::create_directories(store_dir_);
  std::ofstream(store_dir_ / "HKEY_CURRENT_USER.json") << "[1, 2";
  auto r = set_string(Hive::CurrentUser, "K", "", "d");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a JSON object"), std::string::npos);
  std::ifstream in(store_dir_ / "HKEY_CURRENT_USER.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[1, 2");
}

// Whatever lies where the store should be, a read and a write answer an error at once and leave
// it as it was: a FIFO (which an ordinary open waits on for good), a folder, a file over the limit.
TEST_F(KeyStoreTest, AuditAStoreThatIsNoFileIsAnError) {
  const fs::path store = store_dir_ / "HKEY_CURRENT_USER.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const Case cases[] = {
      {"fifo", [&] { test_support::make_fifo(store); }, "is not a regular file"},
      {"folder", [&] { fs::create_directories(store); }, "is not a regular file"},
      {"oversize", [&] {
         fs::create_directories(store.parent_path());
         std::ofstream(store) << "{}";
         // Growing the file sets its length to one byte over the limit without writing megabytes
         // of data. The expected message is about size, so the limit must be checked before the
         // content is parsed.
         fs::resize_file(store, kKeyStoreMaxBytes + 1);
       }, "is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since a FIFO, a folder and a file cannot share the one
    // path.
    fs::remove_all(store_dir_);
    c.make();
    // The type is noted before both calls and compared after them, which would reveal a write that
    // renamed a regular file over the FIFO.
    const auto status = fs::status(store).type();
    auto read = test_support::read_without_waiting(store, [] { return get_string(Hive::CurrentUser, "K", ""); });
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().full().find("failed to read the key store"), std::string::npos) << read.error().full();
    EXPECT_NE(read.error().full().find(c.says), std::string::npos) << read.error().full();
    auto written = test_support::read_without_waiting(store, [] { return set_string(Hive::CurrentUser, "K", "", "d"); });
    EXPECT_FALSE(written);
    EXPECT_EQ(fs::status(store).type(), status) << "left as it was";
  }
}

// Typed values keep their type and bytes; string values stay readable text in the file, so a store
// written before typed values existed reads the same.
TEST_F(KeyStoreTest, SystemProxyTypedValuesKeepTypeAndBytes) {
  // The values cover types with and without a name in the enum, such as 1234. Literals with NUL
  // bytes are given explicit lengths, as they would otherwise end at the first NUL. "Multi" comes
  // to 10 bytes: 6 for a, NUL and b, then two NULs of 2 bytes each.
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  std::vector<std::pair<std::string, Value>> values = {
      {"Dword", dword_value(1)},
      {"BigEndian", Value{5, std::string("\0\0\0\1", 4)}},
      {"Expand", Value{2, utf16_bytes("%USERPROFILE%\\x")}},
      {"Multi", Value{7, utf16_bytes(std::string("a\0b", 3)) + std::string(2, '\0')}},
      {"Binary", Value{3, std::string("\x00\xff\x10", 3)}},
      {"Odd", Value{1234, "raw"}},
      {"Text", Value{1, utf16_bytes("127.0.0.1:7897")}},
  };
  for (const auto& [name, v] : values) ASSERT_TRUE(set_value(Hive::CurrentUser, key, name, v)) << name;
  for (const auto& [name, v] : values) EXPECT_EQ(*get_value(Hive::CurrentUser, key, name), v) << name;
  // Text set as typed bytes is stored in the readable form, so get_string sees it; the number is
  // stored as hex and has no text to give.
  EXPECT_EQ(*get_string(Hive::CurrentUser, key, "Text"), "127.0.0.1:7897");
  EXPECT_EQ(*get_string(Hive::CurrentUser, key, "Dword"), std::nullopt);

  // A store file of the old form: REG_SZ values as text.
  std::ofstream(store_dir_ / "HKEY_CURRENT_USER.json")
      << R"({"HKEY_CURRENT_USER":{"Software\\Classes\\Clash":{"":{"type":"REG_SZ","data":"URL:Clash"}}}})";
  // The 9 characters come back as 20 bytes: 18 of text and 2 for the NUL that the file does not
  // hold.
  EXPECT_EQ(*get_value(Hive::CurrentUser, "Software\\Classes\\Clash", ""), (Value{1, utf16_bytes("URL:Clash")}));
  ASSERT_TRUE(delete_value(Hive::CurrentUser, "Software\\Classes\\Clash", ""));
  // The key still exists but is now empty, and removing a name it lacks must succeed.
  ASSERT_TRUE(delete_value(Hive::CurrentUser, "Software\\Classes\\Clash", "missing"));
  EXPECT_EQ(*get_value(Hive::CurrentUser, "Software\\Classes\\Clash", ""), std::nullopt);

  EXPECT_EQ(text_of_utf16(utf16_bytes("héllo 😀")), "héllo 😀");
  // The first unit is 0xD800, a high surrogate, and the "x" after it is no low surrogate. There is
  // no NUL either, so decoding runs to the end of the bytes.
  EXPECT_EQ(text_of_utf16(std::string("\x00\xD8x\x00", 4)), "\xEF\xBF\xBDx") << "an unpaired surrogate";
}

}  // namespace
}  // namespace tolvane::platform::registry
