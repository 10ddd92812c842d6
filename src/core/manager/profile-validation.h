// Validation of one profile file the user edited: a merge file only for YAML syntax; any other file
// is recognised as YAML or as a user script, a script is checked for a main function and for syntax
// in the script engine, and YAML goes to the proxy core's own test.
//
// The extension decides without reading the file ("yaml"/"yml" → YAML, "js" → script, in any
// case); only a file without one is read and recognised by its markers. A file whose type stays
// undetermined, or that cannot be read for recognition, is handed to the core as YAML. Every
// problem with the file itself is an Invalid answer; only the core test can fail with an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/outcome.h"

namespace tolvane::core::manager {

// The wait for the script engine's syntax check; an overdue check is abandoned, not awaited.
inline constexpr std::chrono::seconds kScriptCheckTimeout{5};

enum class ProfileFileType {
  Yaml,
  Script,
  Undetermined,  // treated as YAML
};

// The type the file name's extension gives, or none when it has no recognised one.
[[nodiscard]] std::optional<ProfileFileType> file_type_by_extension(std::string_view path);
// The type the text's markers give.
[[nodiscard]] ProfileFileType file_type_by_content(std::string_view text);

// The whole file as UTF-8 text; the error is the system's reason or "stream did not contain valid
// UTF-8". Blocking.
[[nodiscard]] Result<std::string> read_utf8_file(const std::string& path);

// Parses the merge file as one YAML document.
[[nodiscard]] runtime::Task<ConfigUpdateOutcome> check_yaml_syntax(std::string path);
// Checks a script file for syntax (in a fresh engine context) and for a main function.
[[nodiscard]] runtime::Task<ConfigUpdateOutcome> check_script_file(std::string path);

// The core test, where one decides, runs with `setup` (the validator's: `CoreConfigValidator::setup`).
[[nodiscard]] runtime::Task<Result<ConfigUpdateOutcome>> validate_profile_file(CoreTestSetup setup, std::string path,
                                                                               bool is_merge_file);

}  // namespace tolvane::core::manager
