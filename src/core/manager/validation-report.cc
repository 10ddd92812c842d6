/*
 * Turns a validation outcome into a notice key and, for anything but a valid outcome, one warning
 * in the log and one notice. The key is worked out first and its absence ends the report, so a
 * valid outcome leaves no trace. An outcome with a failure payload reports that payload's message;
 * one without it reports its own text.
 */
#include "src/core/manager/validation-report.h"

#include <string>

#include "libs/logging/log.h"
#include "src/notify/notification.h"

namespace tolvane::core::manager {

std::optional<notify::NoticeStatus> validation_notice_key(const ConfigUpdateOutcome& outcome,
                                                          ValidatedFileKind file_kind) {
  using N = notify::NoticeStatus;
  using K = ValidationFailureKind;
  if (outcome.is_valid()) return std::nullopt;
  const auto* invalid = outcome.invalid_payload();
  if (!invalid) return N::ConfigValidateError;  // skipped or busy
  switch (invalid->kind) {
    case K::FileMissing: return N::ConfigValidateFileNotFound;
    // Only scripts are set apart here: a merge file that cannot be read gets the same key as a
    // YAML file, while the syntax and mapping cases below tell all three file kinds apart.
    case K::FileRead:
      return file_kind == ValidatedFileKind::Script ? N::ConfigValidateScriptError : N::ConfigValidateYamlReadError;
    case K::YamlSyntax:
      switch (file_kind) {
        case ValidatedFileKind::Yaml: return N::ConfigValidateYamlSyntaxError;
        case ValidatedFileKind::Merge: return N::ConfigValidateMergeSyntaxError;
        case ValidatedFileKind::Script: return N::ConfigValidateScriptError;
      }
      break;
    case K::YamlMapping:
      switch (file_kind) {
        case ValidatedFileKind::Yaml: return N::ConfigValidateYamlMappingError;
        case ValidatedFileKind::Merge: return N::ConfigValidateMergeMappingError;
        case ValidatedFileKind::Script: return N::ConfigValidateScriptError;
      }
      break;
    case K::ScriptSyntax: return N::ConfigValidateScriptSyntaxError;
    case K::ScriptMissingMain: return N::ConfigValidateScriptMissingMain;
    case K::ScriptStopped:
    case K::ScriptHost: return N::ConfigValidateScriptError;
    case K::ProcessTerminated: return N::ConfigValidateProcessTerminated;
    case K::CoreRejected:
    case K::Timeout: return N::ConfigValidateError;
  }
  // Reached when a kind lies outside its enumerators, since the switches have no default; the
  // general key still gives the user a notice.
  return N::ConfigValidateError;
}

void handle_validation_result(const ConfigUpdateOutcome& outcome, ValidatedFileKind file_kind, std::string_view label) {
  auto key = validation_notice_key(outcome, file_kind);
  if (!key) return;
  if (const auto* invalid = outcome.invalid_payload()) {
    LOG_WARN(LogType::Config, "{} 验证失败: {}", label, invalid->message);
    notify::notice_message(*key, std::string_view(invalid->message));
    return;
  }
  std::string text = outcome.to_string();
  LOG_WARN(LogType::Config, "{} 验证跳过: {}", label, text);
  notify::notice_message(*key, std::move(text));
}

}  // namespace tolvane::core::manager
