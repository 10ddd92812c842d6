/*
 * Gives the command services their default behaviour, used wherever the program's own class does
 * not override it. Many defaults forward to the core manager, which the subclass must supply, and
 * hand it on as a shared pointer so that work they start can hold on to it. Others have no
 * subsystem to call and either report a fixed failure or do nothing. The longer-lived helper
 * services are built together on first use and then kept for the life of the object.
 */
#include "src/cmd/command-services.h"

#include "libs/runtime/task.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/provider-cache-sync.h"
#include "src/core/manager/service-probe.h"
#include "src/utils/network/unlock-client.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/core-start.h"
#include "src/feat/backup/restore.h"
#include "src/feat/executor.h"
#include "src/feat/listener.h"
#include "src/feat/modes/clash-env.h"
#include "src/feat/modes/restart.h"
#include "src/feat/selection/selected-nodes.h"
#include "src/feat/uwp/loopback-tool.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::cmd {

namespace {

// The quit of a program without an embedded server: the core manager's stop alone.
class CoreExitServices final : public feat::window::ExitServices {
 public:
  // Holds a share of the core manager, so the manager stays alive for as long as the quit keeps
  // this object.
  explicit CoreExitServices(std::shared_ptr<core::manager::CoreManager> core) : core_(std::move(core)) {}
  runtime::Task<Status> stop_core() override { return core::manager::stop_core(core_); }
  void shutdown_embedded_server() override {}

 private:
  std::shared_ptr<core::manager::CoreManager> core_;
};

}  // namespace

Result<std::uint16_t> CommandServices::embedded_server_port() { return fail("embedded server port is not initialized"); }

core::manager::CoreTestSetup CommandServices::core_test_setup() { return core::manager::default_core_test_setup(); }

std::optional<std::string> CommandServices::take_service_owner_notice() {
  return core_manager().service_session().take_owner_notice();
}

std::optional<std::string> CommandServices::take_pending_service_notice() {
  return core_manager().service_session().take_fallback_notice();
}

void CommandServices::request_provider_sync(std::chrono::seconds first_delay) {
  // shared_from_this works only while a shared pointer owns the manager; a subclass that held it
  // as a plain member would get an exception here and in the other forwarding defaults.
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
  // The environment comes from the virtual call, so a subclass that overrides only
  // network_environment also changes the routes of this client and of the profile updates below.
  return utils::network::build_unlock_http_client(network_environment());
}

utils::network::NetworkEnvironment CommandServices::network_environment() { return {}; }

feat::ProfileUpdateDeps CommandServices::profile_update_deps() {
  feat::ProfileUpdateDeps deps;
  deps.import.network = network_environment();
  // Captures the manager and not this object, so the returned dependencies may outlive the
  // services. The network environment above, by contrast, is fixed at the time of the call.
  deps.update_config_with_force = [manager = core_manager().shared_from_this()](bool force) {
    return core::manager::update_config_with_force(manager, force);
  };
  return deps;
}

const media_unlock::UnlockChecks& CommandServices::unlock_checks() { return media_unlock::default_unlock_checks(); }
runtime::Task<void> CommandServices::refresh_timer() { co_return; }

runtime::Task<std::optional<std::int64_t>> CommandServices::next_update_time(std::string) { co_return std::nullopt; }

feat::selection::SelectedNodes& CommandServices::selected_nodes() {
  // Whichever of the four accessors is called first builds all the defaults, and concurrent
  // callers wait until they are ready. If the building throws, the flag stays unset and the next
  // call tries again. The reference returned is valid only as long as this object.
  std::call_once(defaults_once_, [this] { make_defaults(); });
  return *default_selected_nodes_;
}

feat::listener::PortChangeServices& CommandServices::patch_services() {
  std::call_once(defaults_once_, [this] { make_defaults(); });
  return *default_patch_services_;
}

// Reports success without storing anything, so a caller sees no error when selections are not
// remembered.
runtime::Task<Status> CommandServices::record_selected_node(std::string, std::string) { co_return Status{}; }

runtime::Task<Status> CommandServices::forget_selected_node(std::string) { co_return Status{}; }

std::shared_ptr<feat::window::ExitServices> CommandServices::exit_services() {
  // Each call makes a new object, unlike the cached defaults, and the caller shares its ownership.
  return std::make_shared<CoreExitServices>(core_manager().shared_from_this());
}

feat::modes::RestartServices& CommandServices::restart_services() {
  std::call_once(defaults_once_, [this] { make_defaults(); });
  return *default_restart_;
}

feat::backup::RestoreServices& CommandServices::restore_services() {
  std::call_once(defaults_once_, [this] { make_defaults(); });
  return *default_restore_;
}

// Must run only through the once flag, since a second run would replace objects that callers hold
// references to. It cannot move into the constructor either: core_manager() is pure virtual, and
// the subclass that implements it does not exist yet at that point.
void CommandServices::make_defaults() {
  default_patch_services_ = std::make_shared<feat::listener::PortChangeServices>();
  default_selected_nodes_ = feat::selection::SelectedNodes::create();
  default_restart_ = std::make_shared<feat::modes::RestartServices>();
  default_effects_ = std::make_shared<feat::executor::EffectServices>();
  // Dereferences the effects made on the line before, so that order must stay. The members are
  // declared in the same order, which means the restore services are released before the effects
  // they were given.
  default_restore_ = std::make_shared<feat::backup::CoreRestoreServices>(core_manager(), *default_effects_);
}

runtime::Task<void> CommandServices::enter_lightweight_mode() { co_return; }

runtime::Task<void> CommandServices::copy_clash_env() {
  // Lives in this coroutine's frame until the awaited copy has ended. Returning the inner task
  // directly, as the loopback tool does below, would destroy it at once.
  feat::modes::ModeServices modes;
  co_await feat::modes::copy_clash_env(modes);
}

runtime::Task<Status> CommandServices::invoke_uwp_loopback_tool() { return feat::uwp::invoke_uwp_loopback_tool(); }

runtime::Task<Result<bool>> CommandServices::install_update(std::string, std::shared_ptr<platform::shell::ProgressChannel>) {
  // The failure reaches the caller as an ordinary result when the task is awaited; the progress
  // channel gets no event.
  co_return fail("the application updater is not part of this program");
}

}  // namespace tolvane::cmd
