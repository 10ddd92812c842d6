// The guard over the stand-in proxy calls, in virtual time: the first check at once, drift written
// back at the next tick, the start and stop rules, restarts, and the wait for an idle guard.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "platform/internet-settings/standin-proxy-api.h"
#include "platform/registry/key-store.h"
#include "sysproxy/guard-monitor.h"

namespace tolvane::sysproxy {
namespace {

namespace is = platform::internet_settings;
namespace reg = platform::registry;
using namespace std::chrono_literals;

const Sysproxy kExpected{"127.0.0.1", "localhost;127.*", 7897, true};

class SystemProxyGuard : public ::testing::Test {
 protected:
  ~SystemProxyGuard() override {
    api->hold_writes(false);
    monitor.reset();
    runtime::install_shared(previous);
    rt->shutdown();
  }

  test_support::TempDir dir{"tvn-guard"};
  // The key store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path / "config").string()};
  logging::ScopedCapture log;
  runtime::ScopedManualClock manual;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  std::shared_ptr<is::StandInProxyApi> api = std::make_shared<is::StandInProxyApi>();
  std::optional<GuardMonitor> monitor;

  void make(GuardType type, std::chrono::nanoseconds interval = 30s) { monitor.emplace(api, interval, std::move(type)); }
  // Starts the monitor from the test's thread: the run task is posted to the shared runtime (from one
  // of its own threads it may begin at once, inside the start).
  bool start() { return monitor->start(); }
  std::size_t per_connection_writes() {
    std::size_t n = 0;
    for (const auto& c : api->calls()) n += c.call == "per_connection";
    return n;
  }
  // The task parked between ticks.
  void parked() { ASSERT_TRUE(manual->wait_for_timers(1)); }
  void tick(std::chrono::nanoseconds by = 30s) {
    manual->advance(by);
  }
  bool idle_within(std::chrono::nanoseconds limit) {
    return runtime::block_on(*rt, guard_wait_timeout(monitor->idle_observer(), limit)).value();
  }
  void settle_idle() {
    for (int i = 0; i < 1000 && !monitor->idle_observer().idle(); ++i) std::this_thread::sleep_for(1ms);
  }
  void drift(std::string_view server, std::string_view bypass) {
    ASSERT_TRUE(reg::set_string(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyServer", server));
    ASSERT_TRUE(reg::set_string(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyOverride", bypass));
  }
  // The same change made by another process, as another program of the user's would make it; this
  // one only meets it in the key-store file. The guard's task is parked meanwhile, so no lock of this
  // process is held across the fork.
  void drift_elsewhere(std::string_view server) {
    const pid_t child = ::fork();
    if (child == 0) {
      const bool written = static_cast<bool>(reg::set_string(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyServer", server));
      ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(SystemProxyGuard, ChecksAtOnceAndWritesDriftBackAtTheNextTick) {
  make(kExpected);
  EXPECT_TRUE(idle_within(0s)) << "a fresh monitor is idle";
  ASSERT_TRUE(start());
  parked();
  EXPECT_EQ(per_connection_writes(), 1u) << "the first check found the empty store and wrote";
  EXPECT_EQ(get_system_proxy(*api), kExpected);

  for (auto [server, bypass] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.9:8080", "localhost;127.*"}, {"127.0.0.1:7897", "127.*;localhost"}, {"127.0.0.1:7897", "LOCALHOST;127.*"}}) {
    drift(server, bypass);
    auto before = per_connection_writes();
    tick();
    parked();
    EXPECT_EQ(per_connection_writes(), before + 1) << server << " " << bypass;
    EXPECT_EQ(get_system_proxy(*api), kExpected);
  }
  auto before = per_connection_writes();
  tick();
  parked();
  EXPECT_EQ(per_connection_writes(), before) << "no drift, nothing written";

  drift_elsewhere("10.0.0.7:3128");
  tick();
  parked();
  EXPECT_EQ(per_connection_writes(), before + 1) << "another process's change is written back";
  EXPECT_EQ(get_system_proxy(*api), kExpected);

  EXPECT_FALSE(start());
  EXPECT_TRUE(log->contains("GuardMonitor is already running or pending, skipping start."));
  monitor->stop();
  EXPECT_TRUE(idle_within(10s));
  EXPECT_EQ(monitor->state(), GuardState::Stopped);
}

TEST_F(SystemProxyGuard, StopBeforeTheTaskBegins) {
  make(kExpected);
  // Both workers are kept busy, so the task the start posts cannot begin before the stop.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i)
    runtime::spawn(*rt, [](std::shared_future<void> f, std::atomic<int>& n) -> runtime::Task<void> {
      ++n;
      f.wait();
      co_return;
    }(released, busy));
  while (busy.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(start());
  monitor->stop();
  release.set_value();
  EXPECT_TRUE(idle_within(10s));
  EXPECT_TRUE(log->contains("GuardMonitor was stopped before it started; exiting without checking."));
  EXPECT_EQ(per_connection_writes(), 0u);
  EXPECT_EQ(monitor->state(), GuardState::Stopped);
}

TEST_F(SystemProxyGuard, ChangesWhileRunning) {
  make(kExpected);
  monitor->set_guard_type(Autoproxy{"x", true});
  EXPECT_EQ(monitor->state(), GuardState::Stopped) << "a change while stopped changes no state";
  monitor->set_guard_type(kExpected);
  ASSERT_TRUE(start());
  parked();
  monitor->set_guard_type(kExpected);
  EXPECT_EQ(monitor->state(), GuardState::Running);
  monitor->set_guard_type(Sysproxy{"10.0.0.1", "", 1, true});
  EXPECT_EQ(monitor->state(), GuardState::NeedRestart);
  // The waiting task still checks once with its old record, then ends.
  drift("10.0.0.9:8080", "");
  tick();
  settle_idle();
  EXPECT_TRUE(idle_within(0s));
  EXPECT_EQ(get_system_proxy(*api), kExpected);
  EXPECT_TRUE(log->contains("GuardMonitor detected NeedRestart state, stopping..."));
  EXPECT_EQ(monitor->state(), GuardState::Stopped);

  // The new record takes effect with the next start.
  ASSERT_TRUE(start());
  parked();
  EXPECT_EQ(get_system_proxy(*api), (Sysproxy{"10.0.0.1", "", 1, true}));
}

TEST_F(SystemProxyGuard, NoneOnlyLogsAndADisabledRecordWritesDirectEachTick) {
  make(GuardType{});
  ASSERT_TRUE(start());
  parked();
  EXPECT_TRUE(log->contains("GuardMonitor has no GuardType set, skipping check."));
  EXPECT_TRUE(api->calls().empty());
  monitor->stop();
  EXPECT_TRUE(idle_within(10s));

  drift("10.0.0.9:8080", "");
  make(Sysproxy{"127.0.0.1", "", 7897, false}, 0s);
  ASSERT_TRUE(start());
  parked();
  tick(1s);  // an interval of zero is taken as one second
  parked();
  tick(1s);
  parked();
  std::size_t direct = 0;
  for (const auto& c : api->calls()) direct += c.call == "per_connection" && c.flags == 1;
  EXPECT_EQ(direct, 3u) << "another host in the store never matches, so direct is written at every tick";
}

TEST_F(SystemProxyGuard, ARestartWhoseOldTaskIsSlowIsRefused) {
  make(kExpected);
  api->hold_writes(true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(api->wait_held(1)) << "the first check is writing";
  monitor->set_guard_type(Sysproxy{"10.0.0.1", "", 1, true});
  EXPECT_FALSE(start());
  EXPECT_TRUE(log->contains("GuardMonitor's previous run has not finished yet; not starting."));
  EXPECT_EQ(monitor->state(), GuardState::Stopped);
  api->hold_writes(false);
  EXPECT_TRUE(idle_within(10s));
}

}  // namespace
}  // namespace tolvane::sysproxy
