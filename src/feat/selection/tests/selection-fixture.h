// The ground of the selection tests: a private home and store (the test writes "profiles.yaml"
// before the store's first use), a recording double of the selection's services, and a scripted
// core for the controller: its groups, the reads and selections it saw, and what it holds unanswered.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/scripted-controller.h"
#include "core-controller/client/tests/test-clients.h"
#include "libs/test-support/call-log.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/selection/selected-nodes.h"

namespace tolvane::feat::selection::testing {

using config::IProfiles;
using config::PrfItem;
using config::PrfSelected;
using notify::RefreshKind;
using namespace std::chrono_literals;
using test_support::eventually;

// Records the tray updates and refreshes in the order they came.
class ServicesDouble : public SelectionServices, public test_support::CallLog {
 public:
  std::shared_ptr<core_controller::Mihomo> client;

  std::shared_ptr<core_controller::Mihomo> mihomo() override { return client; }
  runtime::Task<void> update_tray_tooltip() override {
    note("tooltip");
    co_return;
  }
  runtime::Task<Status> update_tray_menu() override {
    note("menu");
    co_return Status{};
  }
  void request_refresh(RefreshKind kind) override {
    note(kind == RefreshKind::ClashConfig ? "refresh-clash" : kind == RefreshKind::Profiles ? "refresh-profiles"
                                                                                           : "refresh-other");
  }
};

// A list whose current profile is the local item "Lsel" with these records.
inline IProfiles one_profile(std::optional<std::vector<PrfSelected>> selected) {
  PrfItem item;
  item.uid = "Lsel";
  item.type = "local";
  item.name = "sel";
  item.file = "Lsel.yaml";
  item.selected = std::move(selected);
  IProfiles list;
  list.current = "Lsel";
  list.items = std::vector<PrfItem>{item};
  return list;
}

class SelectionTest : public config::testing::StoreTest {
 protected:
  // Before the store's first use.
  void seed(const IProfiles& list) { ASSERT_TRUE(run(list.save_file())); }
  IProfiles on_disk() { return run(IProfiles::load(home_ / "profiles.yaml")).value(); }
  std::optional<std::vector<PrfSelected>> committed_selected() {
    return store()->profiles()->committed()->items->front().selected;
  }

  std::shared_ptr<ServicesDouble> services_ = std::make_shared<ServicesDouble>();
  std::shared_ptr<SelectedNodes> nodes_ = SelectedNodes::create(services_);
};

// A core behind the scripted controller. Its groups answer GET "/proxies"; a PUT "/proxies/G" makes
// the member "now" (400 for a node outside "all"), unless selections are held.
class ScriptedCore {
 public:
  struct Group {
    std::string type = "Selector";
    std::vector<std::string> all;
    std::optional<std::string> now;
  };

  explicit ScriptedCore(std::map<std::string, Group> groups) : groups_(std::move(groups)) {
    controller_ = core_controller::testing::ScriptedController::on_tcp(
        [this](const core_controller::testing::SeenRequest& r) { return answer(r); });
  }

  // The client the selections reach it with; its own limit is far beyond every wait of the tests.
  std::shared_ptr<core_controller::Mihomo> client() const {
    return core_controller::testing::client_on_tcp(controller_->port());
  }

  // Changes under the lock: the groups, the holds, what the n-th read (from 1) shows.
  void change(const std::function<void(ScriptedCore&)>& f) {
    std::lock_guard lock(mu_);
    f(*this);
  }
  std::map<std::string, Group> groups_;
  bool hold_selections = false;
  int hold_reads = 0;        // the first n reads are never answered
  int failing_reads = 0;     // the next n answered reads fail with 503
  std::function<void(int read, ScriptedCore&)> before_read;

  // "G=node" for every PUT seen, in order.
  std::vector<std::string> selections() const {
    std::lock_guard lock(mu_);
    return selections_;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  bool wait_selections(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return selections_.size() >= n; });
  }
  bool wait_reads(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reads_ >= n; });
  }

 private:
  core_controller::testing::ScriptedReply answer(const core_controller::testing::SeenRequest& r) {
    using core_controller::testing::reply;
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target == "/proxies") {
      ++reads_;
      cv_.notify_all();
      if (reads_ <= hold_reads) return {"", true};
      if (before_read) before_read(reads_, *this);
      if (failing_reads > 0) {
        --failing_reads;
        return reply(503, R"({"message":"not ready"})");
      }
      nlohmann::json proxies = nlohmann::json::object();
      for (const auto& [name, g] : groups_) {
        nlohmann::json entry = {{"name", name}, {"type", g.type}, {"all", g.all}};
        if (g.now) entry["now"] = *g.now;
        proxies[name] = entry;
        for (const auto& m : g.all)
          if (!proxies.contains(m)) proxies[m] = {{"name", m}, {"type", "Shadowsocks"}};
      }
      return reply(200, nlohmann::json{{"proxies", proxies}}.dump());
    }
    if (r.method == "PUT" && r.target.starts_with("/proxies/")) {
      std::string group = r.target.substr(9);
      std::string node = nlohmann::json::parse(r.body, nullptr, false).value("name", "");
      selections_.push_back(group + "=" + node);
      cv_.notify_all();
      if (hold_selections) return {"", true};
      auto it = groups_.find(group);
      if (it == groups_.end() || std::find(it->second.all.begin(), it->second.all.end(), node) == it->second.all.end())
        return reply(400, R"({"message":"proxy not exist"})");
      it->second.now = node;
      return reply(204, "");
    }
    return reply(404, R"({"message":"no route"})");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  std::vector<std::string> selections_;
  std::unique_ptr<core_controller::testing::ScriptedController> controller_;
};

}  // namespace tolvane::feat::selection::testing
