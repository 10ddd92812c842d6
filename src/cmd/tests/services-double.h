// A `CommandServices` over a core manager of the interim core services and a WebDAV client of the
// store's settings, whose other answers a test sets: the embedded server's port, the service
// notices, the discarded managed keys, the system proxy's reads, the configuration update, the quit's and the restores' parts;
// it records the provider syncs asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/core/backup/webdav-client.h"
#include "src/core/manager/core-manager.h"
#include "src/enhance/managed-keys.h"
#include "src/feat/backup/restore.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::cmd::testing {

class CommandServicesDouble : public CommandServices {
 public:
  std::shared_ptr<core::manager::CoreServices> core_services = std::make_shared<core::manager::CoreServices>();
  std::shared_ptr<core::manager::CoreManager> core = std::make_shared<core::manager::CoreManager>(core_services);
  // Reads the store's committed WebDAV settings, as the program's does.
  std::shared_ptr<core::backup::WebDavClient> webdav = std::make_shared<core::backup::WebDavClient>();
  std::optional<std::uint16_t> port;
  std::optional<core::manager::CoreTestSetup> setup;
  std::optional<std::string> service_notice;
  // The forced configuration update, when a test stands in for the core manager's.
  std::function<runtime::Task<Status>()> update;
  Result<SystemProxyReading> system_proxy = fail("no proxy setting");
  Result<AutoProxyReading> auto_proxy = fail("no automatic proxy setting");
  // When set, what the quit and the restores call in place of the command layer's defaults.
  std::shared_ptr<feat::window::ExitServices> exit;
  std::shared_ptr<feat::backup::RestoreServices> restore;
  // The discarded managed keys the pipeline publishes into; their notice is what the page takes.
  enhance::DiscardedKeys discarded_keys{nullptr};
  // The download client's routes and roots the commands take.
  utils::network::NetworkEnvironment network;

  Result<std::uint16_t> embedded_server_port() override {
    if (port) return *port;
    return CommandServices::embedded_server_port();
  }
  core::manager::CoreManager& core_manager() override { return *core; }
  core::backup::WebDavClient& webdav_client() override { return *webdav; }
  core::manager::CoreTestSetup core_test_setup() override { return setup ? *setup : CommandServices::core_test_setup(); }
  std::optional<std::string> take_pending_service_notice() override {
    std::lock_guard lock(mu_);
    return std::exchange(service_notice, std::nullopt);
  }
  void request_provider_sync(std::chrono::seconds first_delay) override {
    std::lock_guard lock(mu_);
    syncs_.push_back(first_delay);
  }
  runtime::Task<Status> update_config() override {
    if (update) return update();
    return CommandServices::update_config();
  }
  runtime::Task<Result<SystemProxyReading>> read_system_proxy() override { co_return system_proxy; }
  runtime::Task<Result<AutoProxyReading>> read_auto_proxy() override { co_return auto_proxy; }
  std::optional<std::string> take_discarded_keys_notice() override { return discarded_keys.take_notice(); }
  utils::network::NetworkEnvironment network_environment() override { return network; }
  std::shared_ptr<feat::window::ExitServices> exit_services() override {
    return exit ? exit : CommandServices::exit_services();
  }
  feat::backup::RestoreServices& restore_services() override {
    return restore ? *restore : CommandServices::restore_services();
  }

  std::vector<std::chrono::seconds> syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::seconds> syncs_;
};

}  // namespace tolvane::cmd::testing
