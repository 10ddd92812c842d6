/*
 * Produces the configuration the core will start with and makes sure one exists. Generation goes
 * through memory, file and check in turn, and a failure on the way leads to the same fallback with
 * a status that names the stage. An empty optional means the generated configuration stands; a
 * filled one carries the notice to be repeated. The later re-check looks only at the runtime layer
 * and generates again while that is empty.
 */
#include "src/main/startup/runtime-config.h"

#include <algorithm>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/dns-sync.h"
#include "src/config/port-check.h"
#include "src/notify/handle.h"

namespace tolvane::main::startup {

using config::Config;
using notify::Handle;
using notify::NoticeStatus;

namespace {

// The base configuration written in the runtime's place; the notice went out with it.
runtime::Task<Result<std::optional<StartupNotice>>> fall_back(std::shared_ptr<StartupServices> services,
                                                             NoticeStatus status, std::string message) {
  // The message is passed on here and moved only afterwards, because the returned notice needs it
  // for the repeat.
  if (Status written = co_await services->write_runtime_config(status, message); !written)
    co_return std::unexpected(std::move(written).error());
  co_return StartupNotice{status, std::move(message)};
}

}  // namespace

runtime::Task<Result<std::optional<StartupNotice>>> generate_startup_runtime(std::shared_ptr<StartupServices> services) {
  // Held to the end of the function, fallback included, but released before the caller sleeps
  // ahead of repeating the notice.
  auto lock = co_await Config::acquire_update_lock();
  if (Status generated = co_await Config::generate(); !generated) {
    LOG_ERROR(LogType::Config, "生成运行时配置失败: {}", generated.error().full());
    // The notice gets the short message, while the log line above has the full chain.
    co_return co_await fall_back(services, NoticeStatus::ConfigValidateBootError, generated.error().message());
  }
  LOG_DEBUG(LogType::Config, "生成运行时配置成功");
  auto text = co_await Config::runtime_yaml_text();
  // Collects a failure to produce the text and a failure to write it into one status, so both take
  // the same fallback.
  Status written = text ? Status{} : Status(std::unexpected(text.error()));
  if (text) {
    auto file = co_await Config::write_runtime_file(*text);
    if (!file) written = std::unexpected(std::move(file).error());
  }
  if (!written) {
    LOG_WARN(LogType::Config, "生成配置文件失败，使用默认配置: {}", written.error().full());
    co_return co_await fall_back(services, NoticeStatus::ConfigValidateError, "");
  }
  LOG_DEBUG(LogType::Config, "开始验证配置");
  // The text checked is the one just written, so a rejected configuration stays in the file until
  // the fallback replaces it.
  auto outcome = co_await services->validate_runtime_text(std::move(*text));
  // No outcome means the check could not be run; an outcome that is not valid, handled below,
  // carries a verdict the user gets to see.
  if (!outcome) {
    LOG_WARN(LogType::Config, "验证过程执行失败: {}", outcome.error().full());
    co_return co_await fall_back(services, NoticeStatus::ConfigValidateProcessTerminated, "");
  }
  if (outcome->is_valid()) {
    LOG_DEBUG(LogType::Config, "配置验证成功");
    co_return std::nullopt;
  }
  std::string verdict = outcome->to_string();
  LOG_WARN(LogType::Config, "[首次启动] 配置验证未通过，使用默认最小配置启动: {}", verdict);
  co_return co_await fall_back(services, NoticeStatus::ConfigValidateBootError, std::move(verdict));
}

runtime::Task<Status> prepare_runtime_config(std::shared_ptr<StartupServices> services) {
  auto moved = co_await services->ensure_mixed_port();
  // Three answers: an error ends the preparation, true means the move already generated the
  // configuration, and false leaves that to this function.
  if (!moved) {
    config::port::report_move_failure((co_await Config::global())->mixed_port(), moved.error());
    co_return std::unexpected(std::move(moved).error());
  }
  if (!*moved) {
    auto generated = co_await generate_startup_runtime(services);
    if (!generated) co_return std::unexpected(std::move(generated).error());
    if (auto notice = std::move(*generated)) {
      // The start-up itself waits here, but only when it fell back.
      co_await runtime::sleep(kNoticeRepeatDelay);
      Handle::send_event(notify::FrontendEvent::notice(
          notice->status, std::make_shared<const std::string>(std::move(notice->message))));
    }
  }
  (co_await Config::runtime_layer())->apply();
  if (Status synced = co_await config::dns::sync_profile_dns_settings(); !synced)
    LOG_FAILURE(LogType::Config, synced.error());
  co_return Status{};
}

runtime::Task<void> verify_runtime_config() {
  if ((co_await Config::global())->mixed_port().failure()) co_return;
  std::chrono::milliseconds delay = kVerifyFirstDelay;
  Status last;
  // Attempt 0 runs without a wait, so there are up to 11 generations. The delay doubles until 1600
  // would become 3200 and is capped at 2000, which makes 13.1 s of waiting in the worst case.
  for (int attempt = 0; attempt <= kVerifyRetries; ++attempt) {
    if (attempt > 0) {
      co_await runtime::sleep(delay);
      delay = std::min(delay * 2, kVerifyLongestDelay);
    }
    // Looked at again on each round, since another writer may have filled the layer during the
    // sleep.
    if ((co_await Config::runtime_layer())->latest()->config) co_return;
    // Scoped to one round, so the lock is free while the loop sleeps.
    auto lock = co_await Config::acquire_update_lock();
    last = co_await Config::generate();
    if (last) co_return;
  }
  LOG_ERROR(LogType::Setup, "Config init verification failed: {}", last.error().full());
}

}  // namespace tolvane::main::startup
