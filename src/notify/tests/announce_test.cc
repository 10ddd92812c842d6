#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "src/notify/tests/fixture.h"

namespace tolvane::notify {
namespace {

using namespace std::chrono_literals;

class RefreshTest : public NotifyTest {
 protected:
  runtime::ScopedManualClock clock;
  // Requests, waits for the burst's timer and advances past the window.
  void burst(std::initializer_list<RefreshKind> kinds, std::size_t expect_emits) {
    for (auto k : kinds) Handle::request_refresh(k);
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(19ms);
    app->drain();
    EXPECT_EQ(app->emitted().size(), emitted_before) << "sent before the window ended";
    clock->advance(1ms);
    ASSERT_TRUE(app->wait_for_emits(expect_emits));
    app->drain();
    emitted_before = app->emitted().size();
  }
  std::size_t emitted_before = 0;
};

TEST_F(RefreshTest, BurstIsFoldedInFirstRequestOrder) {
  burst({RefreshKind::Profiles, RefreshKind::ClashConfig, RefreshKind::Profiles, RefreshKind::ZeltoConfig}, 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"zelto://refresh-profiles", "zelto://refresh-clash-config",
                                               "zelto://refresh-zelto-config"}));
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(RefreshTest, OneKindThriceIsOneEventAndALaterRequestStartsANewBurst) {
  burst({RefreshKind::ClashConfig, RefreshKind::ClashConfig, RefreshKind::ClashConfig}, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"zelto://refresh-clash-config"});
  // 30 ms after the first request, after the take: a second burst of its own.
  clock->advance(10ms);
  burst({RefreshKind::ClashConfig}, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"zelto://refresh-clash-config", "zelto://refresh-clash-config"}));
}

TEST_F(RefreshTest, ProxyConfigRefreshCarriesNull) {
  burst({RefreshKind::ProxyConfig}, 1);
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].name, "zelto://refresh-proxy-config");
  EXPECT_EQ(app->emitted()[0].payload, nullptr);
}

TEST_F(RefreshTest, BurstWhileExitingIsEmptiedAndSendsNothing) {
  Handle::set_exiting(true);
  Handle::request_refresh(RefreshKind::Profiles);
  Handle::request_refresh(RefreshKind::ClashConfig);
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(20ms);
  // A request starts a new burst (a new timer) only once the list is empty again.
  bool new_burst = false;
  for (int i = 0; i < 400 && !new_burst; ++i) {
    Handle::request_refresh(RefreshKind::ZeltoConfig);
    new_burst = clock->wait_for_timers(1, 5ms);
  }
  EXPECT_TRUE(new_burst);
  clock->advance(20ms);
  app->drain();
  EXPECT_TRUE(app->emitted().empty());
}

// A burst whose runtime stopped before its window ended is dropped with its task: the next
// request, on the next runtime, opens a burst of its own and is sent.
TEST_F(RefreshTest, ReviewRefreshABurstDoesNotOutliveItsRuntime) {
  auto stopped = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  runtime::install_shared(stopped);
  Handle::request_refresh(RefreshKind::Profiles);
  ASSERT_TRUE(clock->wait_for_timers(1));
  stopped->shutdown();
  clock->advance(20ms);  // wakes the burst's task on a runtime that no longer runs it
  runtime::install_shared(rt);
  stopped.reset();

  burst({RefreshKind::ClashConfig}, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"zelto://refresh-clash-config"});
}

// A burst belongs to the root it was opened under: a request under the next root opens a burst of
// its own, and each root's application gets only its own refreshes.
TEST_F(RefreshTest, ABurstStaysWithTheRootItWasOpenedUnder) {
  Handle::request_refresh(RefreshKind::Profiles);
  ASSERT_TRUE(clock->wait_for_timers(1));
  auto first_app = app;
  forget_handle();
  app = platform::shell::RecordingApp::create();
  main_window = app->add_window("main");
  Handle::init(app->handle());
  Handle::request_refresh(RefreshKind::ClashConfig);
  ASSERT_TRUE(clock->wait_for_timers(2)) << "the request joined the earlier root's burst";

  clock->advance(20ms);
  ASSERT_TRUE(first_app->wait_for_emits(1));
  ASSERT_TRUE(app->wait_for_emits(1));
  first_app->drain();
  app->drain();
  ASSERT_EQ(first_app->emitted().size(), 1u);
  EXPECT_EQ(first_app->emitted()[0].name, "zelto://refresh-profiles");
  EXPECT_EQ(names(), std::vector<std::string>{"zelto://refresh-clash-config"});
}

}  // namespace
}  // namespace tolvane::notify
