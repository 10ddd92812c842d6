// The settings page's changes of the settings, the base core configuration, the running core and its
// executable, and of the proxy listener ports.
//
// Settings and base-configuration changes run as one patch transaction each under the
// configuration-update lock, which they never wait for: a second change while one runs is refused at
// once. Only the start-up's own configuration update is waited for (within its limit), so the page's
// first save right after a start is not refused; so are the port change and the core's restart and
// change. A failure that carries a system-proxy error answers that error's code; a settings change that
// turns the system proxy on or off also names that operation, and runs inside the notification scope
// that tells the system proxy's failure reports which way it was switching.
#include <string>

#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/startup-update.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/notify/notification.h"
#include "src/enhance/json-reader.h"
#include "src/feat/effects.h"
#include "src/feat/executor.h"
#include "src/feat/listener.h"
#include "src/feat/patch.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

using config::Config;
using notify::NoticeStatus;

// The profile list is saved before a restart; a failure does not stop the restart.
runtime::Task<void> save_profiles_before_restart() {
  if (Status saved = co_await config::commit_and_save_global_profiles(); !saved)
    LOG_ERROR(LogType::Core, "{}", saved.error().message());
}

runtime::Task<void> request_refresh(notify::RefreshKind kind) {
  auto store = co_await Config::global();
  store->services().request_refresh(kind);
}

// The base-configuration patch: the lock tried once, the effects of its keys, one transaction.
runtime::Task<Status> patch_clash(yaml::Mapping patch, CommandServices& services) {
  if (Status settled = co_await config::wait_for_startup_update(); !settled) co_return settled;
  auto lock = Config::try_update_lock();
  if (!lock) co_return fail(std::string(config::kUpdateAlreadyRunning));
  auto effects = feat::effects::effects_of_clash_patch(patch);
  auto op = feat::executor::run_patch_transaction(feat::executor::ClashTarget{patch}, effects, services.core_manager(),
                                                  services.patch_services());
  co_return co_await std::move(op);
}

}  // namespace

// A JSON value as the YAML value of the same data; objects keep their member order.
Result<yaml::Value> json_to_yaml(const Json& value) {
  auto read = enhance::read_json_value(value.dump());
  if (!read) return fail("the value cannot be read as YAML");
  return std::move(*read);
}

namespace body {

Status check_zelto_patch(const json::Value& value) {
  auto read = config::IZelto::deserialize_json(value);
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}

Status check_mapping(const json::Value& value) { return json::expect_object(value, "a map"); }

runtime::Task<CommandResult> patch_zelto_config(CommandServices& services, Args args) {
  auto patch = config::IZelto::deserialize_json(args.value("payload"));
  if (!patch) co_return reject(CommandError::from_error(patch.error()));
  std::optional<SysproxyOperation> operation;
  if (patch->enable_system_proxy)
    operation = *patch->enable_system_proxy ? SysproxyOperation::SystemProxyEnable : SysproxyOperation::SystemProxyDisable;
  Status done = co_await config::wait_for_startup_update();
  if (done && operation) {
    auto op = notify::with_notification_scope(
        *operation, feat::patch_zelto(std::move(*patch), false, services.core_manager(), services.patch_services()));
    done = co_await std::move(op);
  } else if (done) {
    auto op = feat::patch_zelto(std::move(*patch), false, services.core_manager(), services.patch_services());
    done = co_await std::move(op);
  }
  if (done) co_return Json();
  CommandError error = sysproxy_code_or_none(done.error());
  error.operation = operation;
  co_return reject(std::move(error));
}

runtime::Task<CommandResult> patch_clash_config(CommandServices& services, Args args) {
  auto value = json_to_yaml(args.value("payload"));
  if (!value || !value->is_mapping()) co_return reject(CommandError::from_text("the patch is not a mapping"));
  auto op = patch_clash(std::move(*value->as_mapping()), services);
  Status done = co_await std::move(op);
  if (!done) co_return reject(error_code_of(done.error(), codes::kClashConfigUpdateFailed));
  co_return Json();
}

runtime::Task<CommandResult> restart_core(CommandServices& services, Args) {
  if (Status settled = co_await config::wait_for_startup_update(); !settled)
    co_return reject(error_code_of(settled.error(), codes::kCoreRestartFailed));
  co_await save_profiles_before_restart();
  auto restart = core::manager::restart_core(services.core_manager().shared_from_this());
  Status restarted = co_await std::move(restart);
  if (!restarted) co_return reject(error_code_of(restarted.error(), codes::kCoreRestartFailed));
  co_await request_refresh(notify::RefreshKind::ClashConfig);
  co_return Json();
}

runtime::Task<CommandResult> change_clash_core(CommandServices& services, Args args) {
  const std::string name = args.text("clashCore");
  LOG_INFO(LogType::Config, "changing core to {}", name);
  if (Status settled = co_await config::wait_for_startup_update(); !settled)
    co_return reject(error_code_of(settled.error(), codes::kCoreChangeFailed));
  auto manager = services.core_manager().shared_from_this();
  auto change = core::manager::change_core(manager, name);
  if (Status changed = co_await std::move(change); !changed) {
    const std::string message = changed.error().full();
    LOG_ERROR(LogType::Core, "failed to change core: {}", message);
    notify::notice_message(NoticeStatus::ConfigCoreChangeError, message);
    co_return reject(error_code_of(changed.error(), codes::kCoreChangeFailed));
  }
  co_await save_profiles_before_restart();
  auto restart = core::manager::restart_core(manager);
  if (Status restarted = co_await std::move(restart); !restarted) {
    Error error = std::move(restarted).error().context("core changed but failed to restart");
    const std::string message = error.full();
    notify::notice_message(NoticeStatus::ConfigCoreChangeError, message);
    LOG_ERROR(LogType::Core, "{}", message);
    co_return reject(error_code_of(error, codes::kCoreChangeFailed));
  }
  notify::notice_message(NoticeStatus::ConfigCoreChangeSuccess, name);
  co_await request_refresh(notify::RefreshKind::ClashConfig);
  co_return Json();
}

Status check_proxy_port_settings(const json::Value& value) {
  auto read = feat::listener::ProxyPortSettings::from_json(json::to_nlohmann(value));
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}

runtime::Task<CommandResult> save_proxy_ports(CommandServices& services, Args args) {
  auto settings = feat::listener::ProxyPortSettings::from_json(args.value("settings"));
  if (!settings) co_return reject(CommandError::from_error(settings.error()));
  if (Status settled = co_await config::wait_for_startup_update(); !settled)
    co_return reject(sysproxy_code_or_none(settled.error()));
  auto op = feat::listener::apply_proxy_ports(*settings, services.core_manager(), services.patch_services());
  auto outcome = co_await std::move(op);
  if (!outcome) co_return reject(sysproxy_code_or_none(outcome.error()));
  co_return platform::shell::ordered_answer(outcome->to_json());
}

}  // namespace body
}  // namespace tolvane::cmd
