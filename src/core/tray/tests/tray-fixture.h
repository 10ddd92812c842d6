// The ground of the tray tests: a private home and store, the recording shell's tray, and the
// tray's outside reads (run state, proxy view, lightweight mode) as the test sets them.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/i18n/translate.h"
#include "libs/logging/capture.h"
#include "libs/runtime/sleep.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/tray/tray.h"

namespace tolvane::core::tray::testing {

using core_controller::ProxyView;
using core_controller::ProxyViewGroup;
using core_controller::ProxyViewMember;
using platform::shell::MenuItem;

// Each action appends one text to a shared list under a mutex, so calls from several threads keep
// one order. The plain fields (state, view, silent) have no lock, so set them while no tray work
// is running; the atomic ones may change at any time.
class FakeTrayServices : public TrayServices {
 public:
  core::manager::RuntimeState state;
  std::optional<ProxyView> view;  // none: the core does not answer
  bool silent = false;            // the read never ends (until the clock passes an hour)
  // Counts a read when it starts, so one that fails or is cut off by a timeout counts too.
  std::atomic<int> reads{0};
  std::atomic<bool> lightweight{false};

  core::manager::RuntimeState run_state() override { return state; }
  // Ignores the limit it is given: with silent set, only the caller's own timeout ends the wait
  // early. The view is copied out, so one view serves many reads.
  runtime::Task<Result<ProxyView>> proxy_view(std::optional<std::chrono::nanoseconds>) override {
    ++reads;
    if (silent) co_await runtime::sleep(std::chrono::hours(1));
    if (!view) co_return fail("core down");
    co_return *view;
  }
  bool lightweight_active() override { return lightweight; }

  // --- The actions, recorded in order.
  std::atomic<int> select_failures{0};  // the next N selections fail
  // Probes running now, and the highest number seen at once. Nothing here resets the peak.
  std::atomic<int> in_flight{0}, most_in_flight{0};
  std::atomic<bool> exit_answer{false};
  // Returns a copy, so a test can walk the list while other calls are still being recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches the whole text with its arguments: after "mode rule" and "mode global", count("mode
  // rule") is 1 and count("mode") is 0.
  int count(const std::string& call) {
    auto all = calls();
    return static_cast<int>(std::count(all.begin(), all.end(), call));
  }
  runtime::Task<void> change_clash_mode(std::string mode) override { note("mode " + mode); co_return; }
  runtime::Task<void> toggle_system_proxy() override { note("system proxy"); co_return; }
  runtime::Task<void> toggle_tun_mode() override { note("tun"); co_return; }
  // Fails after the call is recorded, which lets a test see both the request and how its error is
  // handled.
  runtime::Task<Status> close_all_connections() override { note("close"); co_return fail("core down"); }
  runtime::Task<void> copy_clash_env() override { note("copy env"); co_return; }
  runtime::Task<void> open_folder(std::string id) override { note("open " + id); co_return; }
  void open_app_log() override { note("app log"); }
  runtime::Task<void> open_core_log() override { note("core log"); co_return; }
  runtime::Task<Status> restart_core() override {
    note("restart core");
    co_return fail("configuration update is already running");
  }
  runtime::Task<void> restart_app() override { note("restart app"); co_return; }
  runtime::Task<void> quit() override { note("quit"); co_return; }
  runtime::Task<bool> enter_lightweight_mode() override { note("enter"); co_return true; }
  runtime::Task<bool> exit_lightweight_mode() override { note("exit"); co_return exit_answer.load(); }
  runtime::Task<void> show_main_window() override { note("show"); co_return; }
  runtime::Task<Status> switch_profile(std::string uid) override {
    note("profile " + uid);
    co_return fail("no such profile");
  }
  runtime::Task<Status> select_node(std::string group, std::string proxy) override {
    note("select " + group + " " + proxy);
    // With select_failures at 2, the first two selections answer "500 busy" and the third
    // succeeds; all three are in the list.
    if (select_failures > 0) {
      --select_failures;
      co_return fail("500 busy");
    }
    co_return Status{};
  }
  runtime::Task<void> remember_selected_node(std::string group, std::string proxy) override {
    note("remember " + group + " " + proxy);
    co_return;
  }
  runtime::Task<Status> probe(std::string name, std::optional<std::string> provider, std::string /*url*/,
                              std::uint32_t /*timeout_ms*/) override {
    note("probe " + name + (provider ? "@" + *provider : ""));
    const int now = ++in_flight;
    // Raises the peak without a lock. A failed exchange loads the current peak into seen, so the
    // loop ends once another probe has stored a value as high as now. With now 3 and seen 2 it
    // stores 3; if a 4 got there first, it stops.
    for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {}
    // Keeps the probe in flight long enough for others to overlap it; without the wait the peak
    // could stay at 1.
    co_await runtime::sleep(std::chrono::milliseconds(20));
    --in_flight;
    // The name "bad" fails only after the count has gone down, so a failed probe leaves no slot
    // taken.
    if (name == "bad") co_return fail("probe refused");
    co_return Status{};
  }
  void sync_tray_proxy_selection() override { note("sync"); }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A group of node members "c:<name>" with those names, the first selected.
inline ProxyViewGroup group_of(std::string name, std::vector<std::string> members) {
  ProxyViewGroup g;
  g.name = std::move(name);
  // group_of("g", {"a", "b"}) gives the members a and b with the records "c:a" and "c:b", and now
  // is "a". An empty list leaves now as it was constructed.
  for (auto& m : members) g.members.push_back(ProxyViewMember::node(m, "c:" + m));
  if (!g.members.empty()) g.now = g.members.front().name;
  return g;
}

// A record for each node member of the view's groups.
inline void add_records(ProxyView& view) {
  auto add = [&](const ProxyViewGroup& g) {
    for (const auto& m : g.members)
      if (m.kind == ProxyViewMember::Kind::Node) {
        // A node listed in two groups has one record id, so the second visit writes the same
        // record again.
        auto& r = view.records[m.record_id];
        r.record_id = m.record_id;
        r.name = m.name;
        r.source.proxy_name = m.name;
      }
  };
  for (const auto& g : view.groups) add(g);
  if (view.global) add(*view.global);
}

class TrayTest : public config::testing::StoreTest {
 protected:
  // The locale is shared by the whole process, so it is set on the way in and again on the way
  // out; a test that changes it does not affect the next one.
  TrayTest() { i18n::set_locale("en"); }
  ~TrayTest() override { i18n::set_locale("en"); }

  void settings(const std::string& yaml) {
    put(home_ / "zelto.yaml", yaml);
    renew_store();
  }
  void base(const std::string& yaml) {
    put(home_ / "config.yaml", yaml);
    renew_store();
  }
  // Creates the icon in the recording shell.
  void create() { ASSERT_TRUE(run(tray_->init())); ASSERT_TRUE(tray_->created()); }
  std::vector<MenuItem> menu() { return app_->tray->menu(); }
  // Separators become "-", so one list comparison checks both the items and their grouping.
  static std::vector<std::string> ids(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
    return out;
  }
  std::optional<MenuItem> item(const std::string& id) { return app_->tray->item(id); }

  logging::ScopedCapture logs_;
  // The order of the fields matters: tray_ is built from fake_, and logs_, declared first, is
  // destroyed last. The tray must be owned by a shared_ptr because its methods take shared and
  // weak pointers to themselves.
  std::shared_ptr<FakeTrayServices> fake_ = std::make_shared<FakeTrayServices>();
  std::shared_ptr<Tray> tray_ = std::make_shared<Tray>(fake_);
};

}  // namespace tolvane::core::tray::testing
