#include "src/feat/timer/timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/timer/delay-queue.h"

namespace tolvane::feat::timer {
namespace {

using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::int64_t kNow = 1'767'225'600;  // the manual clock's start: 2026-01-01T00:00:00Z

PrfItem entry(std::string uid, std::optional<std::uint64_t> interval, std::optional<std::uint64_t> updated,
              std::optional<bool> allow = std::nullopt) {
  PrfItem item;
  item.uid = std::move(uid);
  item.type = "remote";
  item.file = *item.uid + ".yaml";
  item.url = "https://sub.test/" + *item.uid;
  item.updated = updated;
  PrfOption option;
  option.update_interval = interval;
  option.allow_auto_update = allow;
  item.option = option;
  return item;
}

TEST(ProfileTimerSchedules, WhoTakesPartAndWhen) {
  struct Row {
    const char* name;
    PrfItem item;
    std::optional<TimerSchedule> schedule;
  };
  PrfItem no_option = entry("R", 60, kNow);
  no_option.option.reset();
  PrfItem no_uid = entry("R", 60, kNow);
  no_uid.uid.reset();
  const Row rows[] = {
      {"updated 50 min ago, interval 60", entry("R", 60, kNow - 50 * 60), TimerSchedule{60, Seconds(600)}},
      {"updated 30 min ago", entry("R", 60, kNow - 30 * 60), TimerSchedule{60, Seconds(1800)}},
      {"interval run out", entry("R", 60, kNow - 3 * 3600), TimerSchedule{60, Seconds(0)}},
      {"updated 0: full interval", entry("R", 60, 0), TimerSchedule{60, Seconds(3600)}},
      {"no updated: full interval", entry("R", 60, std::nullopt), TimerSchedule{60, Seconds(3600)}},
      {"updated in the future: full interval", entry("R", 60, kNow + 999), TimerSchedule{60, Seconds(3600)}},
      {"updated beyond the signed range", entry("R", 60, ~std::uint64_t{0}), TimerSchedule{60, Seconds(3600)}},
      {"allow absent", entry("R", 5, std::nullopt), TimerSchedule{5, Seconds(300)}},
      {"allow true", entry("R", 5, std::nullopt, true), TimerSchedule{5, Seconds(300)}},
      {"allow false", entry("R", 5, std::nullopt, false), std::nullopt},
      {"interval 0", entry("R", 0, std::nullopt), std::nullopt},
      {"interval absent", entry("R", std::nullopt, std::nullopt), std::nullopt},
      {"no option", no_option, std::nullopt},
      {"no uid", no_uid, std::nullopt},
      {"huge interval saturates", entry("R", ~std::uint64_t{0}, std::nullopt),
       TimerSchedule{~std::uint64_t{0}, Seconds(~std::uint64_t{0})}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto schedules = collect_timer_specs({row.item}, kNow);
    if (!row.schedule) {
      EXPECT_TRUE(schedules.empty());
      continue;
    }
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(schedules.at("R"), *row.schedule);
  }
  // Two entries with one uid: the later one counts.
  auto schedules = collect_timer_specs({entry("R", 60, std::nullopt), entry("R", 10, kNow - 60)}, kNow);
  EXPECT_EQ(schedules.at("R"), (TimerSchedule{10, Seconds(540)}));
}

TEST(ProfileTimerQueue, KeysOrderAndReach) {
  DelayQueue q;
  const DelayQueue::TimePoint t0{};
  auto a = q.insert("a", 5s, t0);
  auto b = q.insert("b", 1s, t0);
  auto c = q.insert("c", 1s, t0);
  EXPECT_EQ(q.next_due(), t0 + 1s);
  EXPECT_EQ(q.pop_due(t0 + 999ms), std::nullopt);
  EXPECT_EQ(q.pop_due(t0 + 1s), "b");  // equal instants in insertion order
  EXPECT_TRUE(q.reset(a, 0ms, t0 + 1s));  // now due with c, and inserted before it
  EXPECT_EQ(q.pop_due(t0 + 1s), "a");
  EXPECT_EQ(q.pop_due(t0 + 1s), "c");
  EXPECT_FALSE(q.remove(b));  // yielded already
  EXPECT_FALSE(q.remove(c));
  EXPECT_TRUE(q.empty());

  // Beyond the reach: clamped to the longest delay, from seconds and from milliseconds alike.
  EXPECT_EQ(DelayQueue::clamp(Seconds(~std::uint64_t{0})), DelayQueue::kLongestDelay);
  EXPECT_EQ(DelayQueue::clamp(Seconds(600)), 600'000ms);
  auto far = q.insert("far", DelayQueue::clamp(Seconds(120'000'000)), t0);
  EXPECT_EQ(q.next_due(), t0 + DelayQueue::kLongestDelay);
  EXPECT_TRUE(q.remove(far));
  EXPECT_EQ(q.next_due(), std::nullopt);
}

// Records each update and what it was told; an update sleeps on the process clock for `takes`, and
// the uids in `failing` fail.
class UpdateDouble : public TimerServices {
 public:
  std::chrono::seconds takes{0};
  std::set<std::string> failing;
  bool done = true;

  runtime::Task<Status> update_profile(std::string uid) override {
    note("update " + uid);
    if (takes.count() > 0) co_await runtime::sleep(takes);
    if (failing.contains(uid)) co_return fail("subscription server said no");
    co_return Status{};
  }
  void send_event(notify::FrontendEvent event) override {
    auto [name, payload] = notify::event_contract_entry(std::move(event));
    note(std::string(name) + " " + platform::shell::answer_text(payload));
  }
  bool resolve_done() const override { return done; }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(const std::string& what) const {
    auto s = seen();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), what));
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

class ProfileTimer : public config::testing::StoreTest {
 protected:
  // The runtime stops while the manual clock still holds the timers of what was left running.
  ~ProfileTimer() override {
    timer_.reset();
    rt_->shutdown();
  }
  void seed(std::vector<PrfItem> items) {
    IProfiles list;
    list.current = items.empty() ? std::nullopt : items.front().uid;
    list.items = std::move(items);
    ASSERT_TRUE(run(list.save_file()));
  }
  // Replaces the committed list's items.
  void set_items(std::function<void(std::vector<PrfItem>&)> change) {
    auto layer = store()->profiles();
    layer->edit_draft([&](IProfiles& l) {
      if (!l.items) l.items.emplace();
      change(*l.items);
    });
    layer->apply();
  }
  bool timers_settle_at(std::size_t n) { return test_support::timers_settle_at(*clock_, n); }
  std::string started(const std::string& uid) { return "profile-update-started {\"uid\":\"" + uid + "\"}"; }
  std::string completed(const std::string& uid) { return "profile-update-completed {\"uid\":\"" + uid + "\"}"; }

  runtime::ScopedManualClock clock_;
  logging::ScopedCapture logs_;
  std::shared_ptr<UpdateDouble> services_double_ = std::make_shared<UpdateDouble>();
  std::optional<Timer> timer_{std::in_place, services_double_};
};

// At the start an entry whose `updated` is 0 runs at once; one updated 50 minutes ago with an
// interval of 60 first runs 600 s later; one without `updated` after its full interval. Each run is
// framed by its two events, and the next comes one full interval after the run ended.
TEST_F(ProfileTimer, InitRunsOverdueAndSchedulesTheRest) {
  seed({entry("Rzero", 60, 0), entry("Rfifty", 60, kNow - 50 * 60), entry("Rnever", 120, std::nullopt)});
  services_double_->takes = 30s;
  ASSERT_TRUE(run(timer_->init()));
  EXPECT_TRUE(logs_->contains("[Timer] Running overdue timer task immediately: uid=Rzero"));
  EXPECT_FALSE(logs_->contains("immediately: uid=Rnever"));
  EXPECT_TRUE(logs_->contains("[Timer] Registered timer task count: 3"));
  EXPECT_TRUE(logs_->contains("[Timer] Registered timer task: uid=Rfifty, interval=60min"));
  EXPECT_TRUE(logs_->contains("[Timer] Timer initialization completed"));
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rzero") == 1; }));
  EXPECT_EQ(services_double_->seen().front(), started("Rzero"));

  // Rzero's update sleeps 30 s; the queue's timer waits for Rfifty.
  ASSERT_TRUE(timers_settle_at(2));
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return services_double_->count(completed("Rzero")) == 1; }));
  ASSERT_TRUE(timers_settle_at(1));
  // The clock says what fell due: nothing before the due second, the queue's one timer at it.
  EXPECT_EQ(clock_->advance(569s), 0u);  // 599 s in all
  EXPECT_EQ(services_double_->count("update Rfifty"), 0u);
  EXPECT_EQ(clock_->advance(1s), 1u);
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rfifty") == 1; }));
  ASSERT_TRUE(timers_settle_at(2));
  clock_->advance(30s);  // 630 s: Rfifty done, due again at 4230 s; Rzero due at 3630 s
  ASSERT_TRUE(eventually([&] { return services_double_->count(completed("Rfifty")) == 1; }));

  ASSERT_TRUE(timers_settle_at(1));
  EXPECT_EQ(clock_->advance(2999s), 0u);  // 3629 s
  EXPECT_EQ(services_double_->count("update Rzero"), 1u);
  EXPECT_EQ(clock_->advance(1s), 1u);
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rzero") == 2; }));
  EXPECT_EQ(services_double_->count("update Rnever"), 0u);
  ASSERT_TRUE(timers_settle_at(2));
  clock_->advance(30s);  // 3660 s
  ASSERT_TRUE(eventually([&] { return services_double_->count(completed("Rzero")) == 2; }));
  ASSERT_TRUE(timers_settle_at(1));
  clock_->advance(3540s);  // 7200 s: Rnever's full interval of 120 min
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rnever") == 1; }));

  // A second start does nothing but say so.
  logs_->clear();
  ASSERT_TRUE(run(timer_->init()));
  EXPECT_TRUE(logs_->contains("[Timer] Timer already initialized, skipping..."));
  EXPECT_FALSE(logs_->contains("Registered"));
}

// A failed update still sends both events and reports back; the next run follows one full interval
// after it ended. A refresh that changes only `updated` re-times nothing; one that changes the
// interval moves the due time.
TEST_F(ProfileTimer, FailuresAndRefreshes) {
  seed({entry("Rbad", 10, kNow - 10 * 60)});
  services_double_->failing = {"Rbad"};
  services_double_->takes = 60s;
  ASSERT_TRUE(run(timer_->init()));
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rbad") == 1; }));
  ASSERT_TRUE(timers_settle_at(1));
  clock_->advance(60s);
  ASSERT_TRUE(eventually([&] { return services_double_->count(completed("Rbad")) == 1; }));
  EXPECT_EQ(services_double_->seen(), (std::vector<std::string>{started("Rbad"), "update Rbad", completed("Rbad")}));
  EXPECT_TRUE(logs_->contains("[Timer] Failed to update profile uid Rbad: subscription server said no"));

  set_items([](std::vector<PrfItem>& items) { items[0].updated = kNow + 60; });
  logs_->clear();
  ASSERT_TRUE(run(timer_->refresh()));
  EXPECT_TRUE(logs_->contains("[Timer] No timer changes needed"));
  ASSERT_TRUE(timers_settle_at(1));
  EXPECT_EQ(clock_->advance(599s), 0u);
  EXPECT_EQ(services_double_->count("update Rbad"), 1u);
  EXPECT_EQ(clock_->advance(1s), 1u);  // 600 s after the failed run ended
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rbad") == 2; }));
  ASSERT_TRUE(timers_settle_at(1));
  clock_->advance(60s);
  ASSERT_TRUE(eventually([&] { return services_double_->count(completed("Rbad")) == 2; }));

  // The interval goes to 30 min; its `updated` lies 10 min back: due 1200 s from the refresh.
  set_items([](std::vector<PrfItem>& items) {
    items[0].option->update_interval = 30;
    items[0].updated = kNow + 720 - 600;
  });
  ASSERT_TRUE(run(timer_->refresh()));
  EXPECT_TRUE(logs_->contains("[Timer] Refreshing timer tasks map, count: 1"));
  ASSERT_TRUE(eventually([&] {
    return logs_->contains("[Timer] Updated timer task interval: uid=Rbad, interval=30min, next fire in 1200s");
  }));
  EXPECT_EQ(timer_->task_map(), (std::map<std::string, std::uint64_t>{{"Rbad", 30}}));
  ASSERT_TRUE(timers_settle_at(1));
  EXPECT_EQ(clock_->advance(1199s), 0u);
  EXPECT_EQ(services_double_->count("update Rbad"), 2u);
  EXPECT_EQ(clock_->advance(1s), 1u);
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rbad") == 3; }));
}

// A profile deleted while its update runs is retired: its completed event still comes, and its
// record goes when the update reports back; nothing runs for it again.
TEST_F(ProfileTimer, DeletedWhileUpdatingIsRetired) {
  seed({entry("Rgone", 5, 0), entry("Rstay", 60, kNow)});
  services_double_->takes = 20s;
  ASSERT_TRUE(run(timer_->init()));
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rgone") == 1; }));
  set_items([](std::vector<PrfItem>& items) { items.erase(items.begin()); });
  ASSERT_TRUE(run(timer_->refresh()));
  ASSERT_TRUE(eventually([&] {
    return logs_->contains("[Timer] Retiring timer task once its in-flight update reports back: uid=Rgone");
  }));
  EXPECT_EQ(timer_->task_map(), (std::map<std::string, std::uint64_t>{{"Rstay", 60}}));
  ASSERT_TRUE(timers_settle_at(2));
  clock_->advance(20s);
  ASSERT_TRUE(eventually([&] {
    return logs_->contains("[Timer] Dropped retired timer task now that its update finished: uid=Rgone");
  }));
  EXPECT_EQ(services_double_->count(completed("Rgone")), 1u);
  ASSERT_TRUE(timers_settle_at(1));
  clock_->advance(3600s);
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rstay") == 1; }));
  EXPECT_EQ(services_double_->count("update Rgone"), 1u);
}

// The next update time is `updated` plus the interval; none for a uid that is not scheduled or an
// entry without `updated`. An empty list logs that nothing changed and sends nothing.
TEST_F(ProfileTimer, NextUpdateTimeAndEmptyList) {
  seed({});
  ASSERT_TRUE(run(timer_->refresh()));
  EXPECT_TRUE(logs_->contains("[Timer] No timer changes needed"));
  EXPECT_TRUE(timer_->task_map().empty());

  set_items([](std::vector<PrfItem>& items) {
    items = {entry("Ra", 60, kNow - 100), entry("Rz", 60, 0), entry("Rn", 60, std::nullopt),
             entry("Roff", 60, kNow, false)};
  });
  ASSERT_TRUE(run(timer_->refresh()));
  EXPECT_EQ(run(timer_->next_update_time("Ra")).value(), std::optional<std::int64_t>(kNow - 100 + 3600));
  EXPECT_EQ(run(timer_->next_update_time("Rz")).value(), std::nullopt);
  EXPECT_EQ(run(timer_->next_update_time("Rn")).value(), std::nullopt);
  EXPECT_EQ(run(timer_->next_update_time("Roff")).value(), std::nullopt);
  EXPECT_EQ(run(timer_->next_update_time("Rmissing")).value(), std::nullopt);
  EXPECT_TRUE(logs_->contains("[Timer] Getting next update time, uid=Ra"));
}

// An update waits for the start-up sequence, but for at most 5 s.
TEST_F(ProfileTimer, WaitsForResolveAtMostFiveSeconds) {
  services_double_->done = false;
  seed({entry("Rwait", 60, 0)});
  ASSERT_TRUE(run(timer_->init()));
  for (int pause = 0; pause < 25; ++pause) {
    ASSERT_TRUE(timers_settle_at(1)) << pause;
    EXPECT_EQ(services_double_->count("update Rwait"), 0u);
    clock_->advance(200ms);
  }
  ASSERT_TRUE(eventually([&] { return services_double_->count("update Rwait") == 1; }));
  std::size_t waits = 0;
  for (const auto& line : logs_->lines()) waits += line.message == "[Timer] Waiting for resolve to be done...";
  EXPECT_EQ(waits, 25u);
}

}  // namespace
}  // namespace tolvane::feat::timer
