#include <gtest/gtest.h>

#include <filesystem>

#include "core-controller/client/tests/standin-process.h"
#include "core-controller/client/tests/test-clients.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/scoped-env.h"
#include "platform/pipe/pipe-path.h"
#include "src/feat/selection/tests/selection-fixture.h"

namespace tolvane::feat::selection {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kPipe = "\\\\.\\pipe\\tvn-selection-standin";

class SelectedNodeStandIn : public SelectionTest {
 protected:
  SelectedNodeStandIn() {
    runtime_env_.emplace("TOLVANE_RUNTIME_DIR", (root_ / "rt").string());
    EXPECT_TRUE(platform::pipe::ensure_runtime_dir().has_value());
    core_.emplace(root_ / "core", root_ / "rt", kPipe);
    EXPECT_TRUE(core_->ready());
    services_->client = core_controller::testing::client_on_pipe(kPipe);
  }
  ~SelectedNodeStandIn() override {
    core_.reset();
    runtime_env_.reset();
  }
  std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (const auto& r : core_->requests())
      if (r.method == "PUT") out.push_back(r.target + " " + r.body);
    return out;
  }
  std::string now_of(const std::string& group) {
    auto proxy = run(services_->client->get_proxy_by_name(group));
    return proxy && proxy->now ? *proxy->now : "<none>";
  }

  // The runtime folder of the pipes, in the environment as a parent would hand it down.
  std::optional<test_support::ScopedEnv> runtime_env_;
  std::optional<core_controller::testing::StandInProcess> core_;
};

// After a start the remembered node goes back as one PUT, and a second run sends none for a group
// already on its node; the tray hears the tooltip, then the menu, once the run has ended. A run that
// does not wait rewrites the record of a node the group no longer has to the group's current member.
TEST_F(SelectedNodeStandIn, PutsBackThenRepairs) {
  seed(one_profile(std::vector<PrfSelected>{{"Proxy", "HK 01"}}));
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(nodes_->activate_selected_nodes_and_wait()));
  EXPECT_EQ(puts(), std::vector<std::string>{R"(/proxies/Proxy {"name":"HK 01"})"});
  EXPECT_EQ(now_of("Proxy"), "HK 01");
  EXPECT_FALSE(logs->contains("starting without having put the selected nodes back yet"));
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  auto calls = services_->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"tooltip", "menu"}));
  EXPECT_GE(services_->count("refresh-clash"), 1u);

  core_->clear_requests();
  ASSERT_TRUE(run(nodes_->activate_selected_nodes_and_wait()));
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 2; }));
  EXPECT_TRUE(puts().empty());
  // The waiting runs never rewrote the records.
  EXPECT_EQ(on_disk().items->front().selected, (std::vector<PrfSelected>{{"Proxy", "HK 01"}}));

  ASSERT_TRUE(run(nodes_->record_profile_selected_node("Proxy", "gone")));
  auto receiver = nodes_->spawn_selected_nodes_activation(false);
  ASSERT_TRUE(run(receiver.settled()));
  EXPECT_EQ(receiver.outcome(), false);  // closed, never reported
  EXPECT_EQ(committed_selected(), (std::vector<PrfSelected>{{"Proxy", "HK 01"}}));
  EXPECT_EQ(on_disk().items->front().selected, (std::vector<PrfSelected>{{"Proxy", "HK 01"}}));
  EXPECT_TRUE(logs->contains("[Config] repairing 1 invalid selected node record(s) for profile Lsel"));
  EXPECT_TRUE(puts().empty());
}

// A profile without records asks nothing of the core: the front end refreshes its view and the
// waiter returns at once.
TEST_F(SelectedNodeStandIn, NoRecordsNoRequests) {
  seed(one_profile(std::vector<PrfSelected>{}));
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(nodes_->activate_selected_nodes_and_wait()));
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"refresh-clash", "tooltip", "menu"}));
  for (const auto& r : core_->requests()) EXPECT_NE(r.method, "PUT");
  EXPECT_FALSE(logs->contains("starting without"));
}

// A first start has no profile at all: nothing was chosen, so the run is the same as for a profile
// without records, and it reports no failure.
class DesktopKeptSelection : public SelectedNodeStandIn {};

TEST_F(DesktopKeptSelection, NoProfileIsNoFailure) {
  seed(IProfiles{});
  logging::ScopedCapture logs;
  ASSERT_TRUE(run(nodes_->activate_selected_nodes_and_wait()));
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"refresh-clash", "tooltip", "menu"}));
  for (const auto& r : core_->requests()) EXPECT_NE(r.method, "PUT");
  EXPECT_FALSE(logs->contains("failed to activate selected nodes"));
}

class SelectedNodeClock : public SelectionTest {
 protected:
  // The runtime stops while the manual clock still holds the timers of what was left running, so
  // nothing resumes while those are dropped with it.
  ~SelectedNodeClock() override { rt_->shutdown(); }

  bool timers_settle_at(std::size_t n) { return test_support::timers_settle_at(*clock_, n); }
  // Advances the clock a second at a time while the run sits in a pause (its sleep the only timer
  // parked besides `others`), until `done` holds.
  bool advance_in_pauses(const std::function<bool()>& done, std::size_t others = 0, int limit = 60) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      if (!timers_settle_at(others + 1)) return done();
      if (done()) return true;
      clock_->advance(1s);
    }
    return eventually(done, 5s);
  }
  std::size_t logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logs_->lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }
  runtime::ScopedManualClock clock_;
  logging::ScopedCapture logs_;
};

// The waiter gives the run 3 s and leaves it going on; each pair the core never answers costs 10 s.
TEST_F(SelectedNodeClock, WaiterLeavesAfterThreeSeconds) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "b"}, {"H", "y"}}));
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}, {"H", {"Selector", {"x", "y"}, "x"}}});
  core.change([](ScriptedCore& c) { c.hold_selections = true; });
  services_->client = core.client();
  auto waiter = runtime::spawn(*rt_, nodes_->activate_selected_nodes_and_wait());
  ASSERT_TRUE(core.wait_selections(1));
  ASSERT_TRUE(clock_->wait_for_timers(3));  // the waiter's 3 s, the selection's 10 s, the client's own
  clock_->advance(2999ms);
  EXPECT_FALSE(waiter.is_finished());
  clock_->advance(1ms);
  ASSERT_TRUE(runtime::block_on(*rt_, waiter.join()));
  EXPECT_TRUE(logs_->contains("[Config] starting without having put the selected nodes back yet; still trying"));
  EXPECT_FALSE(logs_->contains("timed out"));
  clock_->advance(7s);
  ASSERT_TRUE(eventually([&] { return logs_->contains("[Config] timed out while selecting node [b] for group [G]"); }));
  ASSERT_TRUE(core.wait_selections(2));
  EXPECT_EQ(core.selections(), (std::vector<std::string>{"G=b", "H=y"}));
  EXPECT_EQ(services_->count("tooltip"), 0u);  // the tray hears of the run only when it ends
}

// A core whose proxies never come: the run fails after 10 s, the front end refreshes, and the tray
// is still updated.
TEST_F(SelectedNodeClock, SilentProxiesTimeOut) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "b"}}));
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}});
  core.change([](ScriptedCore& c) { c.hold_reads = 1; });
  services_->client = core.client();
  auto receiver = nodes_->spawn_selected_nodes_activation(false);
  ASSERT_TRUE(core.wait_reads(1));
  ASSERT_TRUE(clock_->wait_for_timers(2));  // the 10 s wait and the client's own limit
  clock_->advance(9999ms);
  EXPECT_FALSE(logs_->contains("failed to activate"));
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  EXPECT_TRUE(logs_->contains("[Config] failed to activate selected nodes: timed out while waiting for mihomo proxies"));
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"refresh-clash", "tooltip", "menu"}));
  EXPECT_EQ(core.reads(), 1);
  EXPECT_TRUE(core.selections().empty());
}

// A core that is not ready is read again 500 ms after each failed read.
TEST_F(SelectedNodeClock, ReadsAgainEveryHalfSecond) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "b"}}));
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}});
  core.change([](ScriptedCore& c) { c.failing_reads = 2; });
  services_->client = core.client();
  auto receiver = nodes_->spawn_selected_nodes_activation(false);
  for (int read = 1; read <= 2; ++read) {
    // Failed, and pausing: the 10 s wait and the 500 ms pause are parked.
    ASSERT_TRUE(eventually([&] { return logged("[Config] mihomo proxies are not ready yet: ") == std::size_t(read); }));
    ASSERT_TRUE(timers_settle_at(2));
    clock_->advance(499ms);
    EXPECT_EQ(core.reads(), read);
    clock_->advance(1ms);
    ASSERT_TRUE(core.wait_reads(read + 1));
  }
  ASSERT_TRUE(core.wait_selections(1));
  EXPECT_EQ(core.selections(), std::vector<std::string>{"G=b"});
}

// Of two starts the first, stuck in its wait for the core, ends without any further effect; the
// second begins only then and does the work.
TEST_F(SelectedNodeClock, SecondStartSupersedesTheFirst) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "b"}}));
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}});
  // The clock's reading at the second read: the second run reads only once the first has ended,
  // which its 10 s limit on this clock decides, so an early read shows as one before that limit.
  std::optional<std::chrono::steady_clock::time_point> second_read_at;
  core.change([&](ScriptedCore& c) {
    c.hold_reads = 1;
    c.before_read = [&](int read, ScriptedCore&) {
      if (read == 2) second_read_at = clock_->steady_now();
    };
  });
  services_->client = core.client();
  const auto started = clock_->steady_now();
  auto first = nodes_->spawn_selected_nodes_activation(false);
  ASSERT_TRUE(core.wait_reads(1));
  auto second = nodes_->spawn_selected_nodes_activation(false);
  EXPECT_EQ(nodes_->generation(), 2u);
  ASSERT_TRUE(clock_->wait_for_timers(2));
  EXPECT_EQ(core.reads(), 1);
  clock_->advance(10s);
  ASSERT_TRUE(core.wait_selections(1));
  core.change([&](ScriptedCore&) {
    ASSERT_TRUE(second_read_at.has_value());
    EXPECT_GE(*second_read_at - started, 10s) << "the second waits for the first";
  });
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  ASSERT_TRUE(run(second.settled()));
  EXPECT_EQ(core.selections(), std::vector<std::string>{"G=b"});
  EXPECT_FALSE(logs_->contains("failed to activate"));
  EXPECT_EQ(services_->count("tooltip"), 1u);
  EXPECT_EQ(services_->count("menu"), 1u);
}

// A choice recorded while a run waits on the core stops the run: the pending selection is neither
// entered nor followed by the next, and the tray is left alone. The recorded choice stays.
TEST_F(SelectedNodeClock, NewChoiceStopsTheRun) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "b"}, {"H", "y"}}));
  ScriptedCore core({{"G", {"Selector", {"a", "b", "c"}, "a"}}, {"H", {"Selector", {"x", "y"}, "x"}}});
  core.change([](ScriptedCore& c) { c.hold_selections = true; });
  services_->client = core.client();
  auto receiver = nodes_->spawn_selected_nodes_activation(false);
  ASSERT_TRUE(core.wait_selections(1));
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "c")));
  ASSERT_TRUE(clock_->wait_for_timers(2));  // the selection's 10 s and the client's own limit
  clock_->advance(10s);
  ASSERT_TRUE(run(receiver.settled()));
  // The run is over once the next run, which first waits for it, reads the core; that read is
  // held, so the next run does nothing more.
  const int reads = core.reads();
  core.change([reads](ScriptedCore& c) { c.hold_reads = reads + 1; });
  auto next = nodes_->spawn_selected_nodes_activation(false);
  ASSERT_TRUE(core.wait_reads(reads + 1));
  EXPECT_EQ(core.selections(), std::vector<std::string>{"G=b"});
  EXPECT_EQ(services_->count("tooltip"), 0u);
  EXPECT_EQ(services_->count("refresh-clash"), 0u);
  EXPECT_EQ(on_disk().items->front().selected, (std::vector<PrfSelected>{{"G", "c"}, {"H", "y"}}));
}

// A waiting run: a group the core loads late is put back by a follow-up step, one it never loads ends
// the follow-up at its deadline with the give-up warning, and nothing is written back.
TEST_F(SelectedNodeClock, FollowUpPutsBackLateGroupsAndGivesUp) {
  const std::vector<PrfSelected> remembered{{"G1", "b"}, {"G2", "y"}, {"G3", "z"}};
  seed(one_profile(remembered));
  ScriptedCore core({{"G1", {"Selector", {"a", "b"}, "a"}}});
  core.change([](ScriptedCore& c) {
    c.before_read = [](int read, ScriptedCore& self) {
      if (read == 4) self.groups_["G2"] = {"Selector", {"x", "y"}, "x"};
    };
  });
  services_->client = core.client();
  auto waiter = runtime::spawn(*rt_, nodes_->activate_selected_nodes_and_wait());
  // The immediate pass, then the pause before the confirmation, with the waiter's 3 s beside it.
  ASSERT_TRUE(core.wait_selections(1));
  ASSERT_TRUE(advance_in_pauses([&] { return waiter.is_finished(); }, 1, 2));
  ASSERT_TRUE(runtime::block_on(*rt_, waiter.join()));
  EXPECT_FALSE(logs_->contains("starting without"));

  ASSERT_TRUE(advance_in_pauses([&] { return logs_->contains("gave up putting back"); }));
  EXPECT_EQ(core.selections(), (std::vector<std::string>{"G1=b", "G2=y"}));
  EXPECT_TRUE(logs_->contains("[Config] gave up putting back 1 selected node(s) the core never loaded: G3"));
  ASSERT_TRUE(eventually([&] { return services_->count("menu") == 1; }));
  EXPECT_EQ(on_disk().items->front().selected, remembered);
  EXPECT_FALSE(logs_->contains("repairing"));
}

}  // namespace
}  // namespace tolvane::feat::selection
