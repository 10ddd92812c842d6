// `ConfigRoot`: the owner of the process's configuration store and of the services it calls.
//
// The program object builds one at start with the program's `StoreServices`; a test of the store
// builds one with doubles. While it lives, `Config::global` answers its store, built from the three
// files on first use (later callers wait for it, and a cancelled build hands the work to the next
// caller). When the root ends the store, its two locks and its held saves are forgotten with it, so
// nothing carries over to the next root. One root lives at a time: a second while the first lives is a panic.
#pragma once

#include <atomic>
#include <memory>

#include "libs/draft/draft.h"
#include "libs/runtime/task.h"
#include "src/config/keep-aside.h"
#include "src/config/store-services.h"

namespace tolvane::config {

class Config;

class ConfigRoot {
 public:
  explicit ConfigRoot(std::shared_ptr<StoreServices> services = std::make_shared<StoreServices>());
  ~ConfigRoot();
  ConfigRoot(const ConfigRoot&) = delete;
  ConfigRoot& operator=(const ConfigRoot&) = delete;

  // The live root; the panic "the configuration store has no root" when none lives.
  [[nodiscard]] static ConfigRoot& current();
  // The live root, or null.
  [[nodiscard]] static ConfigRoot* try_current();

  [[nodiscard]] const std::shared_ptr<StoreServices>& services() const { return services_; }
  // The store: built from the files by the first caller, waited for by the others.
  [[nodiscard]] runtime::Task<std::shared_ptr<Config>> store();
  // The store when it is built already, else nothing (never waits).
  [[nodiscard]] std::shared_ptr<Config> built() const { return store_.load(); }
  // The configuration-update lock's and the profile-list lock's permits (`Config::acquire_…`).
  [[nodiscard]] const std::shared_ptr<draft::EditGate>& update_lock_gate() const { return update_lock_gate_; }
  [[nodiscard]] const std::shared_ptr<draft::EditGate>& profile_list_gate() const { return profile_list_gate_; }
  // Held while the start-up's configuration update runs (startup-update.h).
  [[nodiscard]] const std::shared_ptr<draft::EditGate>& startup_update_gate() const { return startup_update_gate_; }

 private:
  std::shared_ptr<StoreServices> services_;
  std::atomic<std::shared_ptr<Config>> store_;
  // The permit the building caller holds.
  std::shared_ptr<draft::EditGate> build_gate_ = std::make_shared<draft::EditGate>();
  std::shared_ptr<draft::EditGate> update_lock_gate_ = std::make_shared<draft::EditGate>();
  std::shared_ptr<draft::EditGate> profile_list_gate_ = std::make_shared<draft::EditGate>();
  std::shared_ptr<draft::EditGate> startup_update_gate_ = std::make_shared<draft::EditGate>();
  // Saves over the files that could not be read, held until each is kept aside.
  SaveHolds save_holds_;
};

}  // namespace tolvane::config
