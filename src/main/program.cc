#include "src/main/program.h"

#include <optional>
#include <string>

#include "src/config/config.h"
#include "src/config/mixed-port.h"
#include "src/utils/network/download.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/runtime-bundle.h"
#include "src/enhance/store-pipeline.h"
#include "src/main/startup-parts.h"
#include "src/core/notify/handle.h"
#include "system-info/platform-record.h"
#include "src/utils/core-name.h"
#include "service-client/queries.h"

namespace tolvane::main {
namespace {

// The core the latest settings name; the store is built by `init_config` early in the start, and a
// core test that runs before it gets the default core.
std::string latest_core_name() {
  if (auto store = config::Config::try_global()) {
    if (auto name = store->settings()->latest()->clash_core; name && !name->empty()) return *name;
  }
  return std::string(utils::kDefaultCore);
}

core::manager::CoreTestSetup program_core_test() {
  auto setup = core::manager::default_core_test_setup();
  setup.core_name = latest_core_name;
  return setup;
}

}  // namespace

runtime::Task<Result<config::EnhanceResult>> ProgramStoreServices::enhance_config(config::IProfiles profiles) {
  return enhance::enhance_for_store(std::move(profiles));
}

runtime::Task<Status> ProgramStoreServices::build_runtime_bundle(yaml::Mapping& config, std::filesystem::path home) {
  co_return core::manager::build_runtime_bundle(config, home);
}

runtime::Task<std::optional<std::string>> ProgramRoutes::pac_file_content() {
  auto store = co_await config::Config::global();
  co_return store->settings()->committed()->pac_file_content;
}

runtime::Task<std::uint16_t> ProgramRoutes::effective_mixed_port() { return config::mixed_port::effective_mixed_port(); }

namespace {
// The core's verdict on a runtime text: none when valid, else its text.
runtime::Task<Result<std::optional<std::string>>> core_verdict(core::manager::CoreConfigValidator& validator,
                                                               std::string text) {
  auto outcome = co_await core::manager::validate_config_with_core(validator, std::move(text));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->is_valid()) co_return std::optional<std::string>();
  co_return outcome->to_string();
}
}  // namespace

runtime::Task<Result<std::optional<std::string>>> ProgramMixedPortServices::validate_runtime_text(std::string text) {
  return core_verdict(validator_, std::move(text));
}

runtime::Task<Result<std::optional<std::string>>> ProgramPatchServices::validate_runtime_text(std::string text) {
  return core_verdict(validator_, std::move(text));
}

void ProgramPatchServices::set_pac_endpoint_active(bool active) { server_.flags().pac_endpoint_active.store(active); }

runtime::Task<void> ProgramPatchServices::apply_auto_backup_settings() {
  if (auto_backup_) co_await auto_backup_->refresh_settings();
}

ProgramCoreServices::ProgramCoreServices(utils::server::EmbeddedServer& server,
                                         std::shared_ptr<const service_client::ServiceIpc> ipc)
    : server_(server) {
  service_ipc = ipc;
  service_queries = std::make_shared<service_client::PipeServiceQueries>(std::move(ipc));
}

void ProgramCoreServices::set_core_available(bool available) { server_.flags().pac_endpoint_active.store(available); }

bool ProgramCoreServices::app_is_admin() {
  auto app = core::notify::Handle::try_app_handle();
  auto record = app ? app->try_state<system_info::PlatformState>() : nullptr;
  return record && record->app_is_admin();
}

void ProgramCoreServices::set_app_core_mode(std::string mode) {
  if (auto app = core::notify::Handle::try_app_handle())
    if (auto record = app->try_state<system_info::PlatformState>()) record->set_app_core_mode(mode);
  CoreServices::set_app_core_mode(std::move(mode));
}

Program::Program() : validator_(program_core_test()) {
  // The download client's route through the core takes the mixed port every proxy user takes.
  auto network = utils::network::environment();
  network.mixed_port = [] { return config::mixed_port::effective_mixed_port(); };
  utils::network::set_environment(std::move(network));
}

Program::~Program() = default;

}  // namespace tolvane::main
