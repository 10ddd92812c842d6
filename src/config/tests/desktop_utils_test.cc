#include "src/config/desktop-utils.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "platform/registry/key-store.h"
#include "src/config/tests/home-fixture.h"
#include "src/notify/tests/fixture.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

namespace fs = std::filesystem;
using platform::registry::Hive;

class DesktopUtilsTest : public testing::HomeTest {
 protected:
  DesktopUtilsTest() {
    platform::registry::set_store_path(root_ / "registry" / "HKEY_CURRENT_USER.json");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~DesktopUtilsTest() override { platform::registry::set_store_path({}); }
};

TEST_F(DesktopUtilsTest, RegisteringTwiceLeavesTheSameFourValues) {
  const std::string exe = *help::program_path();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(help::register_url_scheme());
    EXPECT_EQ(*platform::registry::get_string(Hive::CurrentUser, "Software\\Classes\\Clash", ""), "Clash Zelto");
    EXPECT_EQ(*platform::registry::get_string(Hive::CurrentUser, "Software\\Classes\\Clash", "URL Protocol"),
              "Clash Zelto URL Scheme Protocol");
    EXPECT_EQ(*platform::registry::get_string(Hive::CurrentUser, "Software\\Classes\\Clash\\DefaultIcon", ""), exe);
    EXPECT_EQ(*platform::registry::get_string(Hive::CurrentUser, "Software\\Classes\\Clash\\Shell\\Open\\Command", ""),
              "\"" + exe + "\" \"%1\"");
    EXPECT_EQ((**platform::registry::value_names(Hive::CurrentUser, "Software\\Classes\\Clash")).size(), 2u);
  }
}

TEST_F(DesktopUtilsTest, RegistrationReportsTheStoreError) {
  put(root_ / "registry", "a file where the store folder would be");
  auto r = help::register_url_scheme();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("key store"), std::string::npos) << r.error().full();
}

TEST_F(DesktopUtilsTest, LogSnapshotNamesAndErrors) {
  runtime::ScopedManualClock manual;  // 2026-01-01T00:00:00Z
  make_home();
  put(home_ / "logs" / "latest.log", "line 1\n");
  auto copy = help::snapshot_log_to_temp(home_ / "logs" / "latest.log");
  ASSERT_TRUE(copy) << copy.error().full();
  EXPECT_EQ(*copy, home_ / "logs" / "temp" / "latest_2026-01-01_00-00-00.log");
  EXPECT_EQ(slurp(*copy), "line 1\n");
  put(home_ / "logs" / "latest.log", "line 2\n");
  ASSERT_TRUE(help::snapshot_log_to_temp(home_ / "logs" / "latest.log"));  // replaces the copy of that name
  EXPECT_EQ(slurp(*copy), "line 2\n");

  EXPECT_EQ(help::snapshot_log_to_temp("latest.log").error().message(), "Invalid log path");
  auto missing = help::snapshot_log_to_temp(home_ / "logs" / "gone.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to copy log snapshot from " +
                                                    (home_ / "logs" / "gone.log").string() + " to "));
  put(home_ / "other" / "temp", "blocks the folder");
  put(home_ / "other" / "x.log", "x");
  auto blocked = help::snapshot_log_to_temp(home_ / "other" / "x.log");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("failed to create log snapshot directory " +
                                                    (home_ / "other" / "temp").string() + ": "));
}

TEST(WindowRateLimit, OnePerWindow) {
  runtime::ScopedManualClock manual;
  window_manager::WindowOperationLimit limit;
  logging::ScopedCapture capture;
  EXPECT_TRUE(limit.allow());
  manual->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(limit.allow());
  EXPECT_TRUE(capture->contains("[Window] window operation rate limited"));
  manual->advance(std::chrono::milliseconds(524));  // 624 ms after the first
  EXPECT_FALSE(limit.allow());
  manual->advance(std::chrono::milliseconds(76));  // 700 ms
  EXPECT_TRUE(limit.allow());
  // A clock set back counts as a new window.
  manual->set_system_now(manual->system_now() - std::chrono::hours(1));
  EXPECT_TRUE(limit.allow());
}

class OpenWithShellTest : public notify::NotifyTest {};

TEST_F(OpenWithShellTest, HandsThePathToTheShellsOpener) {
  ASSERT_TRUE(help::open_with_shell("/tmp/x"));
  EXPECT_EQ(app->opener->opened(), std::vector<std::string>{"/tmp/x"});
  forget_handle();  // no application: nothing to open with
  auto r = help::open_with_shell("/tmp/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no desktop opener is available");
}

}  // namespace
}  // namespace tolvane::config
