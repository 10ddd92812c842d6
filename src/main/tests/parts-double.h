// Start-up parts that record what the program asked of them, for the setup-hook and run-event tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/main/startup-parts.h"

namespace tolvane::main {

struct PartsDouble {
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

  StartupParts parts() {
    StartupParts p;
    p.settings = [this](SettingsView) -> runtime::Task<config::IZelto> { return read(); };
    p.init_config = [this] { return step("init_config", init_config_result); };
    p.resolve_setup = [this] { return unit("resolve_setup"); };
    p.scheme_and_server_check = [this] { return unit("scheme_and_server_check"); };
    p.on_deep_link = [this](std::vector<std::string> urls) { return links_in(std::move(urls)); };
    p.register_shutdown_signal = [this](std::function<runtime::Task<Status>()> quit) {
      record(quit ? "register_shutdown_signal" : "register_shutdown_signal without quit");
    };
    p.quit = [this] { return step("quit", quit_result); };
    p.lightweight_active = [this] { return lightweight; };
    p.register_hotkeys = [this] { return unit("register_hotkeys"); };
    p.unregister_hotkeys = [this] { record("unregister_hotkeys"); };
    p.session_end_cleanup = [this] { record("session_end_cleanup"); };
    return p;
  }

 private:
  runtime::Task<config::IZelto> read() { co_return settings; }
  runtime::Task<Status> step(std::string name, Status result) {
    record(std::move(name));
    co_return result;
  }
  runtime::Task<void> unit(std::string name) {
    record(std::move(name));
    co_return;
  }
  runtime::Task<void> links_in(std::vector<std::string> urls) {
    std::lock_guard lock(mu);
    for (auto& u : urls) deep_links.push_back(u);
    co_return;
  }
};

}  // namespace tolvane::main
