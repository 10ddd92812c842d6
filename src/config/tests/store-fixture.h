// A private home with a fresh store per test, whose services record what the store asked of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/config/config.h"
#include "src/config/tests/home-fixture.h"

namespace tolvane::config::testing {

// Records refreshes, tray rebuilds and notices; the enhancement and the bundle answer through the
// test's functions when it sets them, else as the defaults.
class StoreDouble : public StoreServices {
 public:
  // While one of these two functions is empty, the call goes to the StoreServices default. A test
  // should set them before the store makes the call.
  std::function<runtime::Task<Result<EnhanceResult>>(IProfiles)> enhance;
  std::function<runtime::Task<Status>(yaml::Mapping&, std::filesystem::path)> bundle;

  runtime::Task<Result<EnhanceResult>> enhance_config(IProfiles profiles) override {
    // The profiles are moved into whichever branch runs, so they must not be used after this line.
    auto op = enhance ? enhance(std::move(profiles)) : StoreServices::enhance_config(std::move(profiles));
    co_return co_await std::move(op);
  }
  // The mapping is passed on by reference and may be changed in place, so the caller keeps it
  // alive until the task ends.
  runtime::Task<Status> build_runtime_bundle(yaml::Mapping& config, std::filesystem::path home) override {
    auto op = bundle ? bundle(config, std::move(home)) : StoreServices::build_runtime_bundle(config, std::move(home));
    co_return co_await std::move(op);
  }
  runtime::Task<Status> update_tray_menu() override {
    {
      // The inner scope releases the lock before the coroutine returns.
      std::lock_guard lock(mu_);
      ++tray_updates_;
    }
    co_return Status{};
  }
  void request_refresh(notify::RefreshKind kind) override {
    std::lock_guard lock(mu_);
    refreshes_.push_back(kind);
  }
  void raise_notice(notify::NoticeStatus status, std::string message) override {
    std::lock_guard lock(mu_);
    notices_.emplace_back(status, std::move(message));
  }

  // The readers return copies made under the lock, so a test can inspect them while the store goes
  // on recording.
  std::vector<notify::RefreshKind> refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  int tray_updates() {
    std::lock_guard lock(mu_);
    return tray_updates_;
  }
  std::vector<std::pair<notify::NoticeStatus, std::string>> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  // Guards the three records below, which the store may add to from runtime threads while a test
  // reads them.
  std::mutex mu_;
  std::vector<notify::RefreshKind> refreshes_;
  int tray_updates_ = 0;
  std::vector<std::pair<notify::NoticeStatus, std::string>> notices_;
};

class StoreTest : public HomeStoreTest {
 protected:
  // The services are ready here although declared last, since member initializers run before the
  // constructor body. The home is made first, so the new store finds it.
  StoreTest() {
    make_home();
    renew_store(services_);
  }
  std::shared_ptr<Config> store() { return *run(Config::global()); }
  std::vector<notify::RefreshKind> refreshes() { return services_->refreshes(); }
  int tray_updates() { return services_->tray_updates(); }

  std::shared_ptr<StoreDouble> services_ = std::make_shared<StoreDouble>();
};

}  // namespace tolvane::config::testing
