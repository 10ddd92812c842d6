// The first work of the setup hook: the home's folders and default files, then the logging
// pipeline with the levels and file limits of the settings, then the panic hook.
//
// A failure of the default files only costs a log line (the start goes on with what is there);
// a failure of the logging set-up is returned, and the setup hook logs it and carries on.
#pragma once

#include <filesystem>

#include "trace-sink/log-pipeline.h"
#include "src/config/zelto.h"
#include "src/main/startup-parts.h"

namespace tolvane::main {

// The application log level of `app_log_level`, compared in lower case: "silent" is off, "error",
// "warn", "debug" and "trace" are theirs, anything else (absent included) is info.
[[nodiscard]] logging::LevelFilter app_log_level_of(const config::IZelto& settings);

// The pipeline's settings record: level, directories, 128 KiB and 8 files when the limits are absent.
[[nodiscard]] trace_sink::LogSettings log_settings_from(const config::IZelto& settings,
                                                    std::filesystem::path app_log_dir,
                                                    std::filesystem::path core_log_dir);

[[nodiscard]] runtime::Task<Status> init_work_dir_and_logger(const StartupParts& parts);

}  // namespace tolvane::main
