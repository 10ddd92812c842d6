// Right after a start, the page's settings commands wait for the start-up's own configuration
// update (its lock, then the core manager's update flag during the first core start) instead of
// being refused, and past the wait's limit they are refused with the wait as the cause. The test
// holds what the start-up holds, so nothing depends on timing: the command's wait is seen parked on
// the manual clock, and it ends when the test lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/runtime/manual-clock.h"
#include "libs/test-support/clock-waits.h"
#include "src/cmd/tests/profile-fixture.h"
#include "src/config/startup-update.h"

namespace tolvane::cmd {
namespace {

using config::Config;
using namespace std::chrono_literals;

class SurvivesStartupUpdate : public testing::ProfileBench<> {
 protected:
  // A call on a thread of its own, so that the test can see it wait.
  struct PendingCall {
    std::string shown;
    std::atomic<bool> finished{false};
    std::thread thread;
    ~PendingCall() {
      if (thread.joinable()) thread.join();
    }
  };
  void start(PendingCall& pending, std::string name, Json args) {
    pending.thread = std::thread([this, &pending, name = std::move(name), args = std::move(args)] {
      pending.shown = call(name, args);
      pending.finished = true;
    });
  }
};

TEST_F(SurvivesStartupUpdate, ThePagesFirstSavesWaitForTheStartupsUpdate) {
  runtime::ScopedManualClock clock;
  struct Row {
    std::string what, command;
    Json args;
    bool lock, flag;  // what the start-up holds meanwhile
  };
  const std::vector<Row> rows = {
      {"settings, the start-up holding the lock", "patch_zelto_config", {{"payload", {{"theme_mode", "dark"}}}}, true,
       false},
      {"settings, the first core start holding the update flag", "patch_zelto_config",
       {{"payload", {{"theme_mode", "light"}}}}, false, true},
      {"the WebDAV account, the start-up holding the lock", "save_webdav_config",
       {{"url", "https://dav.example.test/"}, {"username", "me"}, {"password", "pw"}}, true, false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(test_support::timers_settle_at(*clock, 0)) << row.what;
    config::ConfigLockGuard startup = config::begin_startup_update();
    std::optional<config::ConfigLockGuard> lock;
    if (row.lock) lock = Config::try_update_lock();
    if (row.flag) services->core->update_in_progress = true;

    PendingCall pending;
    start(pending, row.command, row.args);
    // Parked on its limit: it waits, and nothing has answered.
    ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() == 1; })) << row.what;
    EXPECT_FALSE(pending.finished.load()) << row.what;

    // The start-up's steps end, then its core start: the command goes through.
    lock.reset();
    services->core->update_in_progress = false;
    startup.reset();
    pending.thread.join();
    EXPECT_EQ(pending.shown, "ok null") << row.what;
  }
  EXPECT_EQ(store()->settings()->committed()->theme_mode, std::optional<std::string>("light"));
  EXPECT_EQ(store()->settings()->committed()->webdav_username, std::optional<std::string>("me"));
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("theme_mode: light"), std::string::npos);
}

TEST_F(SurvivesStartupUpdate, AStartupUpdatePastTheLimitIsTheRefusalsCause) {
  runtime::ScopedManualClock clock;
  config::ConfigLockGuard startup = config::begin_startup_update();
  auto lock = Config::try_update_lock();
  ASSERT_TRUE(lock);
  // Only one start-up update is marked at a time: a second mark is empty, and its end ends nothing.
  { config::ConfigLockGuard second = config::begin_startup_update(); }
  EXPECT_TRUE(config::ConfigRoot::current().startup_update_gate()->held());

  PendingCall pending;
  start(pending, "patch_zelto_config", {{"payload", {{"theme_mode", "dark"}}}});
  ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() == 1; }));
  clock->advance(config::kStartupUpdateWaitLimit - 1s);
  EXPECT_FALSE(pending.finished.load());
  clock->advance(1s);
  pending.thread.join();
  EXPECT_EQ(pending.shown,
            R"(err {"detail":"configuration update is already running: the start-up's configuration update did not end within 60 s"})");
  EXPECT_NE(store()->settings()->committed()->theme_mode, std::optional<std::string>("dark"));

  // Once the start-up is over, a change while another holds the lock is refused at once.
  startup.reset();
  EXPECT_EQ(call("patch_zelto_config", {{"payload", {{"theme_mode", "dark"}}}}),
            R"(err {"detail":"configuration update is already running"})");
  EXPECT_TRUE(test_support::timers_settle_at(*clock, 0));
}

}  // namespace
}  // namespace tolvane::cmd
