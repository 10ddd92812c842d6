// A private home with a fresh store per test, and recorders in the store's hooks.
#pragma once

#include <mutex>
#include <vector>

#include "src/config/config.h"
#include "src/config/tests/home-fixture.h"

namespace tolvane::config::testing {

class StoreTest : public HomeTest {
 protected:
  StoreTest() {
    reset_global();
    make_home();
    StoreHooks hooks;
    hooks.request_refresh = [this](core::notify::RefreshKind kind) {
      std::lock_guard lock(mu_);
      refreshes_.push_back(kind);
    };
    hooks.update_tray_menu = [this]() -> runtime::Task<Status> {
      {
        std::lock_guard lock(mu_);
        ++tray_updates_;
      }
      co_return Status{};
    };
    set_store_hooks(std::move(hooks));
  }
  ~StoreTest() override {
    set_store_hooks({});
    reset_global();
  }
  std::shared_ptr<Config> store() { return *run(Config::global()); }
  std::vector<core::notify::RefreshKind> refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  int tray_updates() {
    std::lock_guard lock(mu_);
    return tray_updates_;
  }

  std::mutex mu_;
  std::vector<core::notify::RefreshKind> refreshes_;
  int tray_updates_ = 0;
};

}  // namespace tolvane::config::testing
