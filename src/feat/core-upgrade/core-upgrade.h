// `CoreUpgrade`: the page's core upgrade. One run finds the newest core of the managed core's
// channel, downloads its package over the route that answered, proves the unpacked core runs and
// reports that version, puts it in place (keeping a hard-linked rollback copy of the old one), hands
// it to the privileged service in Service mode and restarts the core; when the new core cannot be
// put to work, the old one goes back.
//
// Runs are serialised by the object's own lock, so the program owns one `CoreUpgrade` for its life.
// When a core-release key is configured, the package's detached minisign signature must verify and
// name the package file before anything of it is written or run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/run-state.h"
#include "src/feat/core-upgrade/core-files.h"
#include "src/feat/core-upgrade/latest-version.h"

namespace tolvane::core::manager {
class CoreManager;
}

namespace tolvane::feat::core_upgrade {

// The code of every failed run's command error.
inline constexpr std::string_view kCoreUpgradeFailed = "CORE_UPGRADE_FAILED";
inline constexpr std::uint64_t kPackageLimit = 67'108'864;
inline constexpr std::uint64_t kPackageTimeoutSecs = 300;
inline constexpr std::uint64_t kSignatureLimit = 65'536;
inline constexpr std::uint64_t kSignatureTimeoutSecs = 20;

// The answer of a run that did not fail.
struct CoreUpgradeOutcome {
  bool upgraded = false;
  std::string from;  // the installed core's version word; "" when it could not be read
  std::string to;    // the channel's newest version
  // {"upgraded", "from", "to"}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const CoreUpgradeOutcome&, const CoreUpgradeOutcome&) = default;
};

// What a run calls in the rest of the program.
class CoreUpgradeServices {
 public:
  virtual ~CoreUpgradeServices() = default;
  // The latest settings' `clash_core`; unset means "zelto-mihomo".
  [[nodiscard]] virtual std::optional<std::string> clash_core() = 0;
  // The program's folder, where the managed cores lie.
  [[nodiscard]] virtual Result<std::filesystem::path> executable_dir() = 0;
  [[nodiscard]] virtual core::manager::RunningMode running_mode() = 0;
  // The core manager's restart (refused while a configuration update runs).
  [[nodiscard]] virtual runtime::Task<Status> restart_core() = 0;
  // Hands the core at `core_path` to the privileged service (its installer, core only).
  [[nodiscard]] virtual runtime::Task<Status> refresh_service_core(std::filesystem::path core_path) = 0;
  // "zelto://refresh-clash-config" for the page.
  virtual void request_refresh();
  [[nodiscard]] virtual FileOps& files() { return system_file_ops(); }
};

// The run over the program's core manager: its settings reader, folder, mode, restart and service
// installer.
class ManagerUpgradeServices : public CoreUpgradeServices {
 public:
  explicit ManagerUpgradeServices(std::shared_ptr<core::manager::CoreManager> manager) : manager_(std::move(manager)) {}
  std::optional<std::string> clash_core() override;
  Result<std::filesystem::path> executable_dir() override;
  core::manager::RunningMode running_mode() override;
  runtime::Task<Status> restart_core() override;
  runtime::Task<Status> refresh_service_core(std::filesystem::path core_path) override;

 private:
  std::shared_ptr<core::manager::CoreManager> manager_;
};

class CoreUpgrade : public std::enable_shared_from_this<CoreUpgrade> {
 public:
  explicit CoreUpgrade(std::shared_ptr<CoreUpgradeServices> services, CoreReleaseSettings settings = {})
      : services_(std::move(services)), settings_(std::move(settings)) {}
  CoreUpgrade(const CoreUpgrade&) = delete;
  CoreUpgrade& operator=(const CoreUpgrade&) = delete;

  // The command's body: the outcome, or the failure whose whole chain is the command error's detail
  // (code `kCoreUpgradeFailed`). Runs wait for each other; dropping a run at a wait lets the next in.
  [[nodiscard]] runtime::Task<Result<CoreUpgradeOutcome>> upgrade_clash_core(bool force);

 private:
  [[nodiscard]] runtime::Task<Result<CoreUpgradeOutcome>> run(bool force);

  std::shared_ptr<CoreUpgradeServices> services_;
  CoreReleaseSettings settings_;
  draft::EditGate lock_;
};

}  // namespace tolvane::feat::core_upgrade
