// A core manager over a recording double of what it calls, a runtime and a recording shell with a
// "main" window, per test; the double counts the calls and can be told to fail the system-proxy
// steps or the service stop.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/core/manager/core-manager.h"
#include "src/notify/handle.h"

namespace tolvane::core::manager {

class ServicesDouble : public CoreServices {
 public:
  bool admin = false;
  std::optional<std::string> fail_clear;         // proxy_clear fails with this text
  std::optional<std::string> fail_service_stop;  // stop_core_by_service fails with this text
  std::atomic<int> tun_checks{0};
  std::atomic<int> clears{0};
  std::atomic<int> guard_stops{0};
  std::atomic<int> service_stops{0};
  std::atomic<int> activations{0};
  std::atomic<bool> core_available{false};

  bool app_is_admin() override { return admin; }
  void start_tun_check() override { ++tun_checks; }
  void set_core_available(bool available) override { core_available = available; }
  runtime::Task<Status> proxy_clear() override {
    ++clears;
    if (fail_clear) co_return fail(*fail_clear);
    co_return Status{};
  }
  runtime::Task<bool> proxy_stop_guard() override {
    ++guard_stops;
    co_return true;
  }
  runtime::Task<Status> stop_core_by_service(std::shared_ptr<core::manager::CoreManager>) override {
    ++service_stops;
    if (fail_service_stop) co_return fail(*fail_service_stop);
    co_return Status{};
  }
  runtime::Task<void> activate_selected_nodes_and_wait() override {
    ++activations;
    co_return;
  }
};

template <class Services>
class ManagerTestOf : public ::testing::Test {
 protected:
  ManagerTestOf() {
    notify::Handle::init(app->handle());
    app->add_window("main");
  }
  ~ManagerTestOf() override {
    app->drain();
    runtime::install_shared(previous_runtime);
    rt->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }
  // The run-state payloads sent so far.
  std::vector<platform::shell::Json> run_states() {
    app->drain();
    std::vector<platform::shell::Json> out;
    for (auto& e : app->emitted())
      if (e.name == "zelto://run-state-changed") out.push_back(e.payload);
    return out;
  }
  std::size_t count_events(std::string_view name) {
    app->drain();
    std::size_t n = 0;
    for (auto& e : app->emitted()) n += e.name == name;
    return n;
  }

  std::optional<notify::HandleRoot> handle_root{std::in_place};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  std::shared_ptr<runtime::Runtime> previous_runtime = runtime::install_shared(rt);
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<CoreManager> manager_ptr = std::make_shared<CoreManager>(services);
  CoreManager& manager = *manager_ptr;
};

using ManagerTest = ManagerTestOf<ServicesDouble>;

}  // namespace tolvane::core::manager
