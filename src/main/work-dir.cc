/*
 * Brings up the configuration and then the log pipeline in one coroutine. The settings are read
 * only after the configuration step has finished, then joined with the two log directories in one
 * plain record that drives the pipeline steps. A failed configuration step is logged and passed
 * over, while a later failure ends the coroutine with its error. Cleaning of old logs runs as a
 * separate task that fetches its retention setting itself.
 */
#include "src/main/work-dir.h"

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/main/log-housekeeping.h"
#include "src/utils/dirs.h"

namespace tolvane::main {
namespace {

// The parts outlive the housekeeping, which runs within the program's life.
runtime::Task<std::optional<std::int32_t>> read_auto_log_clean(const StartupParts* parts) {
  auto read = parts->settings(SettingsView::Committed);
  auto committed = co_await std::move(read);
  co_return committed.auto_log_clean;
}

// Nothing is read here: calling the returned function starts a new read of the committed settings,
// so the result doesn't depend on the record built for the pipeline.
RetentionSetting retention_from(const StartupParts& parts) {
  return [p = &parts] { return read_auto_log_clean(p); };
}

}  // namespace

logging::LevelFilter app_log_level_of(const config::IZelto& settings) {
  return settings.log_level_filter();
}

trace_sink::LogSettings log_settings_from(const config::IZelto& settings, std::filesystem::path app_log_dir,
                                       std::filesystem::path core_log_dir) {
  trace_sink::LogSettings out;
  out.level = app_log_level_of(settings);
  out.app_log_dir = std::move(app_log_dir);
  out.core_log_dir = std::move(core_log_dir);
  // Only an absent limit takes the default; a stored 0 is passed on as 0.
  out.size_limit_kib = settings.app_log_max_size.value_or(128);
  out.keep_count = settings.app_log_max_count.value_or(8);
  return out;
}

runtime::Task<Status> init_work_dir_and_logger(const StartupParts& parts) {
  auto configured = co_await parts.init_config();
  if (!configured) {
    LOG_FAILURE(LogType::Setup, configured.error());
  } else {
    // Housekeeping follows the default files and never holds up the start.
    runtime::spawn(clean_old_logs(retention_from(parts)));
  }
  LOG_INFO(LogType::Setup, "Initializing logger");
  auto settings = co_await parts.settings(SettingsView::Latest);
  auto home = utils::dirs::app_home_dir();
  // Returning here leaves logging uninitialised, but a housekeeping task spawned above keeps
  // running.
  if (!home) co_return std::unexpected(home.error());
  auto core_dir = utils::dirs::sidecar_log_dir();
  if (!core_dir) co_return std::unexpected(core_dir.error());
  auto record = log_settings_from(settings, *home / "logs", *core_dir);
  if (auto started = trace_sink::init_logging(record); !started) co_return started;
  trace_sink::apply_log_levels(record);
  if (auto reset = trace_sink::reset_log_writer(trace_sink::build_sidecar_log_file()); !reset) co_return reset;
  // Comes last, so an early return above also leaves the panic hook uninstalled.
  trace_sink::install_log_panic_hook();
  co_return Status{};
}

}  // namespace tolvane::main
