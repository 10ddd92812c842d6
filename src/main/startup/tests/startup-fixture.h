// A private home with a fresh store per test, a recording shell with a "main" window, the log lines
// captured, and doubles of what the start-up sequence reaches in the rest of the program: each call
// is recorded by name, and the test sets what the core start, the mixed-port check, the service view
// and the update cache answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/logging/capture.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/core-manager.h"
#include "src/main/startup/startup-services.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup::testing {

namespace fs = std::filesystem;

// The names of the calls a double took, in order, from any thread.
class CallLog {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool called(const std::string& call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 protected:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The update cache and the updater as a test sets them.
class UpdatesDouble : public PendingUpdateServices, public CallLog {
 public:
  std::optional<UpdateCacheMeta> meta;                     // none: no cache
  Result<std::optional<OfferedUpdate>> offer = std::nullopt;  // what the endpoint answers
  std::optional<std::string> package = std::string("package");
  Status install_result;
  bool install_hangs = false;  // the installation waits an hour on the process clock

  Result<UpdateCacheMeta> read_update_cache_meta() override {
    record("read");
    if (!meta) return fail("no cache");
    return *meta;
  }
  void clean_update_cache() override { record("clean"); }
  runtime::Task<Result<std::optional<OfferedUpdate>>> check_for_update() override {
    record("check");
    co_return offer;
  }
  runtime::Task<std::optional<std::string>> load_cached_update(OfferedUpdate update) override {
    record("load " + update.version);
    co_return package;
  }
  void show_update_splash(std::string version) override { record("splash " + version); }
  void close_update_splash() override { record("splash closed"); }
  runtime::Task<Status> install_update_blocking(OfferedUpdate update, std::string bytes) override {
    record("install " + update.version + " " + bytes);
    if (install_hangs) co_await runtime::sleep(std::chrono::hours(1));
    co_return install_result;
  }
};

// The program's parts as the start-up reaches them, over a core manager of default services whose
// start the test answers.
class StartupDouble : public StartupServices, public CallLog {
 public:
  StartupDouble()
      : StartupServices(std::make_shared<core::manager::CoreManager>(std::make_shared<core::manager::CoreServices>())) {}

  // What the core's start answers; `core_start` replaces it when set.
  Status core_result;
  std::function<runtime::Task<Status>()> core_start;
  Result<bool> moved = false;           // the mixed-port check's answer
  std::function<void()> on_mixed_port;  // runs inside the check (a move commits a configuration)
  // The core's check of runtime texts: Valid, unless a validator is given.
  core::manager::CoreConfigValidator* validator = nullptr;
  core::manager::RuntimeState state;
  std::shared_ptr<core::tray::Tray> own_tray = std::make_shared<core::tray::Tray>();
  std::shared_ptr<UpdatesDouble> updates = std::make_shared<UpdatesDouble>();
  std::atomic<bool> resolve_done{false};
  // Where the installed program's folder is; none: the test program's own folder.
  utils::dirs::ResourceResolver program_folder;

  std::shared_ptr<core::manager::CoreManager> core() const { return core_; }
  Result<fs::path> resources_dir() override { return utils::dirs::app_resources_dir(program_folder); }

  runtime::Task<void> configure_service_client() override {
    record("configure_service_client");
    co_return;
  }
  runtime::Task<void> create_window(bool should_create) override {
    record(should_create ? "window" : "no window");
    co_return;
  }
  core::manager::RuntimeState capture_runtime_state() override {
    record("capture");
    return state;
  }
  void mark_resolve_done() override {
    record("resolve_done");
    resolve_done = true;
  }
  runtime::Task<Result<bool>> ensure_mixed_port() override {
    record("ensure_mixed_port");
    if (on_mixed_port) on_mixed_port();
    co_return moved;
  }
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> validate_runtime_text(std::string text) override {
    record("validate");
    if (!validator) co_return core::manager::ConfigUpdateOutcome::valid();
    co_return co_await core::manager::validate_config_with_core(*validator, std::move(text));
  }
  runtime::Task<Status> init_core() override {
    record("init_core");
    if (core_start) co_return co_await core_start();
    co_return core_result;
  }
  void record_core_startup_error(std::string detail) override {
    record("record " + detail);
    StartupServices::record_core_startup_error(std::move(detail));
  }
  runtime::Task<void> init_timer() override {
    record("timer");
    co_return;
  }
  runtime::Task<void> init_hotkeys(bool skip) override {
    record(skip ? "hotkeys skipped" : "hotkeys");
    co_return co_await StartupServices::init_hotkeys(skip);
  }
  runtime::Task<void> enable_auto_lightweight_mode() override {
    record("auto lightweight");
    co_return;
  }
  runtime::Task<void> enter_lightweight_mode() override {
    record("enter lightweight");
    co_return;
  }
  runtime::Task<void> refresh_auto_backup() override {
    record("backup");
    co_return;
  }
  runtime::Task<void> restart_app() override {
    record("restart");
    co_return;
  }
  void spawn_silent_updater() override { record("silent updater"); }
  std::shared_ptr<core::tray::Tray> tray() override { return own_tray; }
  std::shared_ptr<PendingUpdateServices> pending_update() override { return updates; }
  Status register_url_scheme() override {
    record("register_url_scheme");
    return Status{};
  }
  void check_server_reserved() override { record("check_server_reserved"); }
};

class StartupTest : public config::testing::StoreTest {
 protected:
  // The home's folders exist, as the setup hook makes them before the sequence starts; generations
  // answer the base configuration (counted), or fail while `generation_fails`.
  StartupTest() {
    fs::create_directories(home_ / "profiles");
    services_->enhance = [this](config::IProfiles) -> runtime::Task<Result<config::EnhanceResult>> {
      ++generations;
      if (generation_fails) co_return fail("the chain broke");
      auto store = co_await config::Config::global();
      config::EnhanceResult r;
      r.config = store->base()->latest()->mapping();
      co_return r;
    };
  }
  ~StartupTest() override { app_->drain(); }

  // The payloads of the events of that name sent so far.
  std::vector<platform::shell::Json> events(std::string_view name) {
    app_->drain();
    std::vector<platform::shell::Json> out;
    for (auto& e : app_->emitted())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<platform::shell::Json> notices() { return events("zelto://notice-message"); }
  // How many captured lines hold `text`.
  std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    for (auto& l : logs_->lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }
  void settings(const std::string& yaml) { put(home_ / "zelto.yaml", yaml); }
  std::atomic<int> generations{0};
  bool generation_fails = false;
  void profiles(const std::string& yaml) { put(home_ / "profiles.yaml", yaml); }

  logging::ScopedCapture logs_;
  std::shared_ptr<StartupDouble> services = std::make_shared<StartupDouble>();
};

}  // namespace tolvane::main::startup::testing
