// A recording double of the settings effects' services: every call is recorded by name in order, a
// name in `failing` answers that error, and a test may answer the restart, the system proxy's applies
// and the TUN check itself. `EffectsDoubleOf` records the same over another base, such as the
// proxy-port change's services.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/feat/executor.h"

namespace tolvane::feat::testing {

using config::IZelto;

template <class Base = executor::EffectServices>
class EffectsDoubleOf : public Base {
 public:
  std::map<std::string, std::string> failing;
  std::function<runtime::Task<Status>()> restart;  // replaces the recorded restart when set
  // Answers the system proxy's two applies (after a start, and of a proxy turned off) when set.
  std::function<runtime::Task<Status>()> on_system_proxy;
  std::function<runtime::Task<void>()> on_tun_check;      // runs after the recorded TUN check when set
  core::manager::ConfigUpdateOutcome reload_outcome = core::manager::ConfigUpdateOutcome::valid();
  bool admin = false;
  std::vector<std::string> hotkey_list;

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  runtime::Task<Status> restart_core_inner() override {
    if (restart) {
      auto op = restart();
      co_return co_await std::move(op);
    }
    co_return call("restart");
  }
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> apply_config_by_service() override {
    if (auto tried = call("reload"); !tried) co_return std::unexpected(std::move(tried.error()));
    co_return reload_outcome;
  }
  runtime::Task<Status> apply_proxy_after_start() override { return system_proxy("proxy_after_start"); }
  runtime::Task<Status> proxy_control_apply() override { return system_proxy("proxy_apply"); }
  runtime::Task<Status> refresh_proxy_guard() override { co_return call("proxy_guard"); }
  bool app_is_admin() override { return admin; }
  runtime::Task<Status> sync_auto_launch_task(bool enabled, bool is_admin) override {
    co_return call(fmt::format("auto_launch({},{})", enabled, is_admin));
  }
  runtime::Task<Status> update_tray_menu() override { co_return call("tray_menu"); }
  runtime::Task<Status> update_tray_icon(const IZelto&) override { co_return call("tray_icon"); }
  runtime::Task<Status> update_tray_tooltip() override { co_return call("tray_tooltip"); }
  runtime::Task<Status> set_tray_click_shows_menu(bool show) override { co_return call(fmt::format("tray_click({})", show)); }
  std::vector<std::string> current_hotkeys() override { return hotkey_list; }
  runtime::Task<Status> unregister_hotkey(std::string f, std::string k) override { co_return call("unregister " + f + "," + k); }
  runtime::Task<Status> register_hotkey(std::string f, std::string k) override { co_return call("register " + f + "," + k); }
  void store_hotkeys(std::vector<std::string> list) override {
    hotkey_list = std::move(list);
    discard(call("store_hotkeys"), "recorded only");
  }
  void set_auto_lightweight(bool on) override { discard(call(fmt::format("lightweight({})", on)), "recorded only"); }
  void set_locale(const std::string& l) override { discard(call("locale " + l), "recorded only"); }
  Status reload_log_filter(logging::LevelFilter) override { return call("log_level"); }
  Status reconfigure_logging(std::uint64_t size, std::uint64_t count) override {
    return call(fmt::format("logging({},{})", size, count));
  }
  runtime::Task<Result<executor::ServiceReply>> update_service_writer(std::uint64_t size, std::uint64_t count) override {
    if (auto tried = call(fmt::format("writer({},{})", size, count)); !tried) co_return std::unexpected(std::move(tried.error()));
    co_return executor::ServiceReply{};
  }
  void cancel_silent_updater() override { discard(call("cancel_updater"), "recorded only"); }
  runtime::Task<void> apply_auto_backup_settings() override {
    discard(call("auto_backup"), "recorded only");
    co_return;
  }
  runtime::Task<void> disable_tun_if_unsupported() override {
    discard(call("tun_check"), "recorded only");
    if (on_tun_check) {
      auto op = on_tun_check();
      co_await std::move(op);
    }
  }

  // One of the system proxy's applies: recorded, then the test's answer when it gave one.
  runtime::Task<Status> system_proxy(std::string name) {
    Status recorded = call(name);
    if (!on_system_proxy) co_return recorded;
    auto op = on_system_proxy();
    co_return co_await std::move(op);
  }

  Status call(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    if (auto it = failing.find(name); it != failing.end()) return fail(it->second);
    return Status{};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using EffectsDouble = EffectsDoubleOf<>;

}  // namespace tolvane::feat::testing
