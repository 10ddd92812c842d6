// The profile commands' bench: a private home with its store, a recording shell with a "main"
// window, the dispatcher, and command services whose timer is the real auto-update timer and which
// record the selection runs, generation steps and automatic backups the commands ask for.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "src/cmd/command-table.h"
#include "src/cmd/tests/services-double.h"
#include "src/config/tests/store-fixture.h"
#include "src/feat/backup/auto-backup.h"
#include "src/feat/timer/timer.h"

namespace tolvane::cmd::testing {

namespace fs = std::filesystem;

class ProfileServicesDouble : public CommandServicesDouble {
 public:
  std::shared_ptr<feat::timer::Timer> timer = std::make_shared<feat::timer::Timer>();
  std::atomic<int> activations{0};
  std::atomic<int> generation_steps{0};

  runtime::Task<void> refresh_timer() override { return timer->refresh(); }
  runtime::Task<std::optional<std::int64_t>> next_update_time(std::string uid) override {
    return timer->next_update_time(std::move(uid));
  }
  void spawn_selection_activation() override { ++activations; }
  void advance_selection_generation() override { ++generation_steps; }
  void trigger_backup(feat::backup::AutoBackupTrigger trigger) override {
    std::lock_guard lock(mu_);
    backups_.push_back(trigger);
  }
  std::vector<feat::backup::AutoBackupTrigger> backups() {
    std::lock_guard lock(mu_);
    return backups_;
  }

 private:
  std::mutex mu_;
  std::vector<feat::backup::AutoBackupTrigger> backups_;
};

template <class Services = ProfileServicesDouble>
class ProfileBench : public config::testing::StoreTest {
 protected:
  // The home as the start-up leaves it: with its "profiles" folder.
  ProfileBench() { fs::create_directories(home_ / "profiles"); }

  // "ok VALUE" or "err VALUE" for a call through the dispatcher.
  std::string call(std::string name, Json args = Json::object()) {
    CommandCall c{std::move(name), std::move(args), "main", nullptr};
    auto start = invoke_handler(*services, std::move(c));
    if (!start) return "unmatched";
    auto r = run(std::move(*start));
    if (!r) return "join failed";
    return (*r ? "ok " + platform::shell::answer_text(**r) : "err " + platform::shell::answer_text(r->error()));
  }
  // The answer's value, or the rejection's value for `err`.
  Json value_of(const std::string& shown) {
    auto at = shown.find(' ');
    return at == std::string::npos ? Json() : Json::parse(shown.substr(at + 1), nullptr, false);
  }

  static config::PrfItem item(std::string uid, std::string type, std::optional<std::string> file = std::nullopt) {
    config::PrfItem i;
    i.uid = std::move(uid);
    i.type = std::move(type);
    i.file = std::move(file);
    return i;
  }
  // A remote item R1 with five companions and a local item L1, R1 current.
  static config::IProfiles with_companions() {
    config::IProfiles p;
    config::PrfItem r = item("R1", "remote", "R1.yaml");
    r.name = "one";
    r.option = config::PrfOption{};
    r.option->merge = "m1", r.option->script = "s1", r.option->rules = "r1", r.option->proxies = "p1",
    r.option->groups = "g1";
    p.items = std::vector<config::PrfItem>{r,
                                           item("m1", "merge", "m1.yaml"),
                                           item("s1", "script", "s1.js"),
                                           item("r1", "rules", "r1.yaml"),
                                           item("p1", "proxies", "p1.yaml"),
                                           item("g1", "groups", "g1.yaml"),
                                           item("L1", "local", "L1.yaml")};
    p.current = "R1";
    return p;
  }
  // Commits `list` as the store's profile list and writes a file for each item that names one.
  void commit_list(config::IProfiles list, const std::string& text = "proxies: []\n") {
    if (list.items)
      for (const auto& i : *list.items)
        if (i.file) put(home_ / "profiles" / *i.file, text);
    store()->profiles()->edit_draft([&](config::IProfiles& p) { p = list; });
    store()->profiles()->apply();
  }
  std::shared_ptr<const config::IProfiles> committed() { return store()->profiles()->committed(); }
  // The events of one name the shell received so far, their payloads.
  std::vector<Json> events(const std::string& name) {
    app_->drain();
    std::vector<Json> out;
    for (const auto& e : app_->emitted())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // The notice keys sent so far.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const Json& p : events("zelto://notice-message"))
      if (p.is_array() && !p.empty()) out.push_back(p[0].get<std::string>());
    return out;
  }
  fs::path profile_file(const std::string& name) { return home_ / "profiles" / name; }

  std::shared_ptr<Services> services = std::make_shared<Services>();
};

}  // namespace tolvane::cmd::testing
