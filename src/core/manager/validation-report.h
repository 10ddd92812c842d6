// How a validation verdict reaches the user: one warning in the application log and one notice to
// the front end for every outcome that is not Valid.
//
// The notice key depends on the outcome's kind and on what was validated, so a YAML error in a
// merge file reads differently from one in a profile. Nothing here waits: the notice is queued for
// the main thread and dropped while the application exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/core/manager/outcome.h"
#include "src/notify/contract.h"

namespace tolvane::core::manager {

// What kind of file an outcome belongs to. The runtime configuration is reported as Yaml.
enum class ValidatedFileKind : std::uint8_t { Yaml, Merge, Script };

// The notice key for an outcome; none for Valid.
[[nodiscard]] std::optional<notify::NoticeStatus> validation_notice_key(const ConfigUpdateOutcome& outcome,
                                                                        ValidatedFileKind file_kind);

// Logs and notices a non-Valid outcome. `label` opens the log line: "YAML配置文件", "合并配置文件",
// "脚本文件" or "运行时配置".
void handle_validation_result(const ConfigUpdateOutcome& outcome, ValidatedFileKind file_kind, std::string_view label);

}  // namespace tolvane::core::manager
