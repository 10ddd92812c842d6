#include "src/cmd/command-services.h"

#include "libs/runtime/task.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/provider-cache-sync.h"
#include "src/core/manager/service-probe.h"
#include "src/utils/network/unlock-client.h"
#include "src/core/manager/core-update.h"
#include "src/feat/listener.h"
#include "src/feat/selection/selected-nodes.h"

namespace tolvane::cmd {

Result<std::uint16_t> CommandServices::embedded_server_port() { return fail("embedded server port is not initialized"); }

core::manager::CoreTestSetup CommandServices::core_test_setup() { return core::manager::default_core_test_setup(); }

std::optional<std::string> CommandServices::take_service_owner_notice() {
  return core_manager().service_session().take_owner_notice();
}

std::optional<std::string> CommandServices::take_pending_service_notice() {
  return core_manager().service_session().take_fallback_notice();
}

void CommandServices::request_provider_sync(std::chrono::seconds first_delay) {
  core::manager::schedule_provider_cache_sync(core_manager().shared_from_this(), first_delay);
}

bool CommandServices::take_service_repair_flag() { return core_manager().service_session().take_repair_notice(); }

runtime::Task<Status> CommandServices::update_config() {
  return core::manager::update_config(core_manager().shared_from_this());
}

runtime::Task<core::manager::RuntimeState> CommandServices::wait_for_idle_runtime_state() {
  return core::manager::wait_for_idle_runtime_state(core_manager().shared_from_this());
}

runtime::Task<Result<SystemProxyReading>> CommandServices::read_system_proxy() {
  co_return fail("the system proxy cannot be read yet");
}

runtime::Task<Result<AutoProxyReading>> CommandServices::read_auto_proxy() {
  co_return fail("the system proxy cannot be read yet");
}

runtime::Task<Result<std::shared_ptr<media_unlock::CheckClient>>> CommandServices::build_unlock_client() {
  return utils::network::build_unlock_http_client();
}

const media_unlock::UnlockChecks& CommandServices::unlock_checks() { return media_unlock::default_unlock_checks(); }
runtime::Task<void> CommandServices::refresh_timer() { co_return; }

runtime::Task<std::optional<std::int64_t>> CommandServices::next_update_time(std::string) { co_return std::nullopt; }

void CommandServices::make_defaults() {
  std::call_once(defaults_once_, [this] {
    default_patch_services_ = std::make_shared<feat::listener::PortChangeServices>();
    default_selected_nodes_ = feat::selection::SelectedNodes::create();
  });
}

feat::selection::SelectedNodes& CommandServices::selected_nodes() {
  make_defaults();
  return *default_selected_nodes_;
}

feat::listener::PortChangeServices& CommandServices::patch_services() {
  make_defaults();
  return *default_patch_services_;
}
runtime::Task<Status> CommandServices::record_selected_node(std::string, std::string) { co_return Status{}; }

runtime::Task<Status> CommandServices::forget_selected_node(std::string) { co_return Status{}; }

}  // namespace tolvane::cmd
