// Start-up parts that record what the program asked of them, for the setup-hook and run-event tests.
//
// The program runs some of them as detached tasks that may still be running when a test ends, so the
// double counts the tasks it has handed out and its end waits (bounded) until they are done: a task
// never records into a double that is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "src/main/startup-parts.h"

namespace tolvane::main {

struct PartsDouble {
  PartsDouble() = default;
  PartsDouble(const PartsDouble&) = delete;
  PartsDouble& operator=(const PartsDouble&) = delete;
  ~PartsDouble() {
    for (int i = 0; i < 1000 && in_flight.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> deep_links;
  config::IZelto settings;
  Status init_config_result;
  bool lightweight = false;
  Status quit_result;

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  bool called(const std::string& call) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu);
    return deep_links;
  }

  // The parts the program is handed, each call recorded here.
  class Parts : public StartupParts {
   public:
    explicit Parts(PartsDouble& d) : d_(d) {}
    runtime::Task<config::IZelto> settings(SettingsView) const override { return (d_.hand_out(), d_.read()); }
    runtime::Task<Status> init_config() const override {
      return (d_.hand_out(), d_.step("init_config", d_.init_config_result));
    }
    runtime::Task<void> resolve_setup() const override { return (d_.hand_out(), d_.unit("resolve_setup")); }
    runtime::Task<void> scheme_and_server_check() const override {
      return (d_.hand_out(), d_.unit("scheme_and_server_check"));
    }
    runtime::Task<void> on_deep_link(std::vector<std::string> urls) const override {
      return (d_.hand_out(), d_.links_in(std::move(urls)));
    }
    void mark_ready() const override { d_.record("mark_ready"); }
    void register_shutdown_signal() const override { d_.record("register_shutdown_signal"); }
    runtime::Task<Status> quit() const override { return (d_.hand_out(), d_.step("quit", d_.quit_result)); }
    bool lightweight_active() const override { return d_.lightweight; }
    runtime::Task<void> register_hotkeys() const override { return (d_.hand_out(), d_.unit("register_hotkeys")); }
    void unregister_hotkeys() const override { d_.record("unregister_hotkeys"); }
    void session_end_cleanup() const override { d_.record("session_end_cleanup"); }

   private:
    PartsDouble& d_;
  };
  Parts parts() { return Parts(*this); }

 private:
  // Counted before the task exists, since a spawned task may not have begun when the test ends.
  void hand_out() { in_flight.fetch_add(1); }
  // The last touch of the double in each task; nothing after it reads a member.
  void done() { in_flight.fetch_sub(1); }
  runtime::Task<config::IZelto> read() {
    config::IZelto copy = settings;
    done();
    co_return copy;
  }
  runtime::Task<Status> step(std::string name, Status result) {
    record(std::move(name));
    done();
    co_return result;
  }
  runtime::Task<void> unit(std::string name) {
    record(std::move(name));
    done();
    co_return;
  }
  runtime::Task<void> links_in(std::vector<std::string> urls) {
    {
      std::lock_guard lock(mu);
      for (auto& u : urls) deep_links.push_back(u);
    }
    done();
    co_return;
  }

  std::atomic<int> in_flight{0};
};

}  // namespace tolvane::main
