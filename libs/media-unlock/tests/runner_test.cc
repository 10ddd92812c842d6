// The runner on check doubles, in virtual time: four in flight, index order, each limit from its own
// start, the timeout record, a task that panics, the by-name lookup and a dropped run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "libs/logging/capture.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/task.h"
#include "libs/media-unlock/tests/check-doubles.h"
#include "libs/test-support/clock-waits.h"

namespace tolvane::media_unlock {
namespace {

using testing::Doubles;
using testing::NoNetwork;

using namespace std::chrono_literals;

class MediaUnlockRunner : public ::testing::Test {
 protected:
  // The previous shared runtime is kept so that TearDown can put it back. Each test then works on
  // its own runtime and leaves none behind for the next.
  void SetUp() override {
    rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
    previous_ = runtime::install_shared(rt_);
  }
  void TearDown() override {
    // The old runtime goes back before this one shuts down, so nothing can pick up the shared
    // runtime while it is stopping.
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  // A full run in its own task; the records `on_complete` saw go to `seen_`.
  runtime::JoinHandle<std::vector<UnlockItem>> start_run(const UnlockChecks& checks) {
    // The callback can run on a runtime thread while the test thread reads `seen_`, so both sides
    // take `mu_`.
    return runtime::spawn(*rt_, check_all_unlock(client_, [this](const UnlockItem& item) {
      std::lock_guard lock(mu_);
      seen_.push_back(item);
    }, checks));
  }
  template <class T>
  auto join(runtime::JoinHandle<T> h) {
    return runtime::block_on(*rt_, h.join());
  }
  std::vector<UnlockItem> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::shared_ptr<runtime::Runtime> rt_, previous_;
  std::shared_ptr<CheckClient> client_ = std::make_shared<NoNetwork>();
  std::mutex mu_;
  std::vector<UnlockItem> seen_;
};

TEST_F(MediaUnlockRunner, FourInFlightInIndexOrderEachLimitFromItsOwnStart) {
  runtime::ScopedManualClock clock;
  Doubles d;
  auto run = start_run(d.checks);
  auto started = [&](std::size_t n) { return test_support::eventually([&] { return d.started().size() == n; }); };

  ASSERT_TRUE(started(4));
  // The clock may move only once all four limits are armed. A limit armed after the advance would
  // count from second 10 instead of second 0.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 4));  // one limit per running check
  clock->advance(10s);
  d.release(0);  // ends at second 10; index 4 starts then
  ASSERT_TRUE(started(5));
  // Still four timers: index 0 has taken its limit with it and index 4 has armed a new one, which
  // ends at second 25.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 4));
  clock->advance(5s);  // second 15: indexes 1 to 3 pass their limits, 5 to 7 start
  ASSERT_TRUE(started(8));
  // The limits of indexes 1 to 3 are gone, and those of 4, 5, 6 and 7 are pending.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 4));
  // Index 4 is 14 s into its limit here. A limit counted from the start of the whole run would
  // have ended it at second 15.
  clock->advance(9s);  // second 24: index 4 is still within its own 15 s
  d.release(4);
  ASSERT_TRUE(started(9));
  // The clock stays at second 24 from here on, so indexes 5 to 7, started at second 15, are 9 s in
  // and end normally.
  d.release_all();
  auto results = join(std::move(run));
  ASSERT_TRUE(results);

  EXPECT_EQ(d.started(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Twelve checks ran, yet a new one started only when a slot came free.
  EXPECT_EQ(d.most_running(), 4);
  ASSERT_EQ(results->size(), 12u);
  EXPECT_EQ(results->at(0).name, "哔哩哔哩大陆");
  EXPECT_EQ(results->at(0).check_time, "2026-01-01 00:00:10");
  const UnlockItem* hk = nullptr;
  const UnlockItem* gemini = nullptr;
  // Indexes 1 to 3 time out at the same moment, so the records are found by name and the test does
  // not rely on their places in the list.
  for (const UnlockItem& item : *results) {
    if (item.name == UNLOCK_SERVICE_NAMES[1]) hk = &item;
    if (item.name == UNLOCK_SERVICE_NAMES[4]) gemini = &item;
  }
  ASSERT_TRUE(hk && gemini);
  // The timeout record: the index's name, "Failed", no region, stamped at the moment of the timeout.
  EXPECT_EQ(hk->to_json(), R"({"name":"哔哩哔哩港澳台","status":"Failed","region":null,"check_time":"2026-01-01 00:00:15"})");
  EXPECT_EQ(gemini->status, "Yes");
  EXPECT_EQ(gemini->check_time, "2026-01-01 00:00:24");
  // The callback saw the same records as the returned list, in the same order, timeouts included.
  EXPECT_EQ(seen(), *results);
}

TEST_F(MediaUnlockRunner, APanickingCheckIsLoggedAndLeavesElevenRecords) {
  logging::ScopedCapture capture;
  Doubles d;
  // Index 3 is "Claude" in `UNLOCK_SERVICE_NAMES`, the name that must be absent from the results
  // below.
  d.throws[3] = true;
  d.release_all();
  auto results = join(start_run(d.checks));
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 11u);
  EXPECT_EQ(seen(), *results);
  for (const UnlockItem& item : *results) EXPECT_NE(item.name, "Claude");
  std::vector<logging::CaptureBackend::Line> failures;
  // Other lines may be captured too, so only those with the task failure prefix are counted.
  for (const auto& line : capture->lines())
    if (line.message.starts_with("[Network] 任务执行失败: ")) failures.push_back(line);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, logging::Level::Error);
  EXPECT_EQ(failures[0].target, "app");
  EXPECT_EQ(logging::module_path_of(failures[0].file), "libs::media_unlock::runner");
  EXPECT_NE(failures[0].message.find("boom"), std::string::npos) << failures[0].message;
}

TEST_F(MediaUnlockRunner, ByNameRunsOneCheckOrRefusesAnUnknownName) {
  Doubles d;
  d.release_all();
  // The lookup is exact: the lower-case "netflix" is refused although "Netflix" is a service.
  auto unknown = runtime::block_on(*rt_, check_unlock_by_name("netflix", client_, d.checks));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未知的流媒体检测项目: netflix");
  EXPECT_TRUE(d.started().empty());
  auto netflix = runtime::block_on(*rt_, check_unlock_by_name("Netflix", client_, d.checks));
  ASSERT_TRUE(netflix);
  EXPECT_EQ(netflix->name, "Netflix");
  // Index 7 alone ran, so a lookup by name starts no other check.
  EXPECT_EQ(d.started(), std::vector<int>{7});
}

TEST_F(MediaUnlockRunner, ADroppedRunCancelsItsChecks) {
  Doubles d;
  auto run = start_run(d.checks);
  // Waiting for four running checks makes sure the abort hits checks in flight and not a run that
  // has yet to start.
  ASSERT_TRUE(test_support::eventually([&] { return d.running() == 4; }));
  run.abort();
  auto ended = join(std::move(run));
  EXPECT_FALSE(ended);
  // The abort reaches the checks asynchronously, so the count is polled until it falls to zero.
  EXPECT_TRUE(test_support::eventually([&] { return d.running() == 0; }));
  // Still four: the slots freed by the abort did not let indexes 4 to 11 start.
  EXPECT_EQ(d.started().size(), 4u);
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace tolvane::media_unlock
