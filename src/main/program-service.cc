// The program's reach into the privileged service beyond the core manager's own steps: the
// mixed-port check's questions about this user's service core, the settings' log-writer request,
// and the tray's rebuild after a service operation. Each asks the one core manager, so the client
// settings, the owner credentials and the session are the manager's.
#include <utility>

#include "core-controller/client/mihomo.h"
#include "libs/runtime/task.h"
#include "service-client/queries.h"
#include "src/core/manager/owner-session.h"
#include "src/core/manager/service-mode.h"
#include "src/core/manager/service-probe.h"
#include "src/main/program.h"
#include "src/notify/handle.h"
#include "system-info/platform-record.h"

namespace tolvane::main {

namespace {
constexpr std::string_view kNoService = "the privileged service is not available";

// The system-information record's administrator flag; none yet: not an administrator.
bool record_says_admin() {
  auto app = notify::Handle::try_app_handle();
  auto record = app ? app->try_state<system_info::PlatformState>() : nullptr;
  return record && record->app_is_admin();
}
}  // namespace

// A manager that is gone gives a default `Health`. Otherwise the first field is true just for
// `Ready`, and the debug form of the reading goes along whatever its kind.
runtime::Task<config::port::MixedPortServices::Health> ProgramMixedPortServices::await_service_idle() {
  auto manager = manager_.lock();
  if (!manager) co_return Health{};
  auto idle = core::manager::await_service_idle(std::move(manager));
  const core::manager::ServiceReadiness readiness = co_await std::move(idle);
  co_return Health{readiness.kind == core::manager::ServiceReading::Kind::Ready, readiness.debug_form()};
}

// Loads or creates the token and keeps it for `service_status`, which fails until this has
// succeeded once. The member is replaced after the last step that can fail, so a failed reload
// leaves the earlier credentials in use.
runtime::Task<Status> ProgramMixedPortServices::load_owner_credentials() {
  auto manager = manager_.lock();
  if (!manager) co_return fail(std::string(kNoService));
  auto home = manager->services().home_dir();
  if (!home) co_return fail(std::move(home).error());
  auto credentials = core::manager::load_or_create_owner_token(*home);
  if (!credentials) co_return fail(std::move(credentials).error());
  std::lock_guard lock(mu_);
  credentials_ = std::move(*credentials);
  co_return Status{};
}

runtime::Task<Result<std::optional<config::port::ServiceCoreStatus>>> ProgramMixedPortServices::service_status() {
  auto manager = manager_.lock();
  std::optional<service_client::records::OwnerCredentials> credentials;
  {
    // Copied under a lock that ends before the wait: a coroutine may resume on another thread, and
    // a std::mutex must be unlocked by the thread that locked it. The request then consumes the
    // copy, leaving the member for the next call.
    std::lock_guard lock(mu_);
    credentials = credentials_;
  }
  if (!manager || !manager->services().service_ipc) co_return fail(std::string(kNoService));
  if (!credentials) co_return fail("the owner credentials are not loaded");
  auto ipc = manager->services().service_ipc;
  auto ask = service_client::get_service_status(*ipc, std::move(*credentials));
  auto reply = co_await std::move(ask);
  if (!reply) co_return fail(std::move(reply).error());
  // An answer without data is a success holding no status, which the caller can tell from a failed
  // request.
  if (!reply->data) co_return std::optional<config::port::ServiceCoreStatus>();
  co_return config::port::ServiceCoreStatus{reply->code, reply->data->is_active, reply->data->core_pid};
}

runtime::Task<Result<std::uint16_t>> ProgramMixedPortServices::service_core_mixed_port() {
  auto manager = manager_.lock();
  // A manager that is gone and a missing client both end as null here, so one check answers for
  // the two.
  auto mihomo = manager ? manager->services().mihomo() : nullptr;
  if (!mihomo) co_return fail("the core's controller is not available");
  auto ask = mihomo->get_base_config();
  auto config = co_await std::move(ask);
  if (!config) co_return fail(std::move(config).error());
  co_return config->mixed_port;
}

runtime::Task<Status> ProgramCoreServices::update_tray_menu() {
  // A tray that is gone has no menu to rebuild, which counts as success.
  auto tray = tray_.lock();
  if (!tray) co_return Status{};
  co_return co_await tray->update_menu();
}

bool ProgramCoreServices::app_is_admin() { return record_says_admin(); }
bool ProgramPatchServices::app_is_admin() { return record_says_admin(); }

runtime::Task<Result<feat::executor::ServiceReply>> ProgramPatchServices::update_service_writer(
    std::uint64_t max_log_size, std::uint64_t max_log_files) {
  // Without a core manager the `PortChangeServices` version answers; otherwise the request goes
  // through the manager, and its reply is cut down to code and message.
  if (!core_) co_return co_await PortChangeServices::update_service_writer(max_log_size, max_log_files);
  auto send = core::manager::update_service_writer(core_, max_log_size, max_log_files);
  auto reply = co_await std::move(send);
  if (!reply) co_return fail(std::move(reply).error());
  co_return feat::executor::ServiceReply{reply->code, std::move(reply->message)};
}

}  // namespace tolvane::main
