#include "platform/registry/key-store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "libs/test-support/temp-dir.h"

namespace tolvane::platform::registry {
namespace {

namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() { set_store_path(dir_ / "store" / "HKEY_CURRENT_USER.json"); }
  ~KeyStoreTest() override { set_store_path({}); }
  test_support::TempDir tmp_{"tvn-registry"};
  const fs::path dir_ = tmp_.path;
};

TEST_F(KeyStoreTest, ValuesReadBackWithRegistryCaseRules) {
  EXPECT_EQ(*get_string(Hive::CurrentUser, "Software\\Classes\\Clash", ""), std::nullopt);
  ASSERT_TRUE(set_string(Hive::CurrentUser, "Software\\Classes\\Clash", "", "Clash Zelto"));
  ASSERT_TRUE(set_string(Hive::CurrentUser, "software\\classes\\CLASH", "URL Protocol", "x"));
  ASSERT_TRUE(set_string(Hive::CurrentUser, "Software\\Classes\\Clash", "url protocol", "y"));
  EXPECT_EQ(*get_string(Hive::CurrentUser, "SOFTWARE\\Classes\\Clash", ""), "Clash Zelto");
  EXPECT_EQ(*get_string(Hive::CurrentUser, "Software\\Classes\\Clash", "URL Protocol"), "y");
  // One key, first spelling kept, one value per name whatever its case.
  EXPECT_EQ(**value_names(Hive::CurrentUser, "Software\\Classes\\Clash"), (std::vector<std::string>{"", "URL Protocol"}));
  EXPECT_EQ(*value_names(Hive::CurrentUser, "Software\\Classes\\Other"), std::nullopt);
  ASSERT_TRUE(create_key(Hive::CurrentUser, "Software\\Classes\\Empty"));
  EXPECT_EQ(**value_names(Hive::CurrentUser, "software\\classes\\empty"), std::vector<std::string>{});
}

TEST_F(KeyStoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(set_string(Hive::CurrentUser, "K" + std::to_string(t), "v" + std::to_string(i), "d"));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ((*value_names(Hive::CurrentUser, "K" + std::to_string(t)))->size(), 10u);
}

TEST_F(KeyStoreTest, BrokenStoreIsAnErrorAndIsNotReplaced) {
  fs::create_directories(dir_ / "store");
  std::ofstream(dir_ / "store" / "HKEY_CURRENT_USER.json") << "[1, 2";
  auto r = set_string(Hive::CurrentUser, "K", "", "d");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a JSON object"), std::string::npos);
  std::ifstream in(dir_ / "store" / "HKEY_CURRENT_USER.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[1, 2");
}

}  // namespace
}  // namespace tolvane::platform::registry
