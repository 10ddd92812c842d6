/*
 * Decides whether one profile file is usable and answers with an outcome that names the kind of
 * failure. The entry point rules out an exiting program and a missing file, then picks one of
 * three ways by the merge flag, the file name or, failing those, the text: a YAML parse, a check
 * in the script engine, or the proxy core's own test. File reads and script checks here run on the
 * blocking pool while the coroutine is suspended. No text is kept, so a script recognised by its
 * content is read a second time for its check.
 */
#include "src/core/manager/profile-validation.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/base/utf8.h"
#include "libs/logging/level-filter.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/yaml/value.h"
#include "src/core/manager/core-config-test.h"
#include "src/notify/handle.h"
#include "src/enhance/script-engine.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

namespace {

// Found as plain substrings anywhere in the text, strings and comments included. The space after a
// keyword keeps "constant" from counting as "const ", while the "//" of a URL does count, which
// file_type_by_content has to allow for.
constexpr std::array<std::string_view, 9> kScriptMarkers = {"function ", "const ", "let ", "var ", "//",
                                                             "/*",        "*/",     "export ", "import "};
constexpr std::array<std::string_view, 3> kScriptEntryMarkers = {"function main", "module.exports", "export default"};
// Matched as plain text before the engine sees the script: "async function main" counts through
// its tail, but the export forms in kScriptEntryMarkers do not count here.
constexpr std::array<std::string_view, 3> kMainMarkers = {"function main", "const main", "let main"};

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (auto m : markers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

// Passes f views into text without the '\n'; a '\r' stays on the line. "a\nb" gives "a" and "b",
// "a\n" gives "a" and an empty line, and an empty text gives one empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    f(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

bool looks_like_yaml(std::string_view text) {
  if (text.find(": ") != std::string_view::npos || text.find('#') != std::string_view::npos ||
      text.find("---") != std::string_view::npos)
    return true;
  bool list_item = false;
  for_each_line(text, [&](std::string_view line) {
    if (trim_unicode_space(line).starts_with("- ")) list_item = true;
  });
  return list_item;
}

// Built outside the coroutines that await them (g++ 12 and lambda temporaries in co_await).
runtime::Task<Result<std::string>> read_on_pool(std::string path) {
  return runtime::spawn_blocking([path = std::move(path)] { return read_utf8_file(path); });
}
runtime::Task<Status> syntax_check_on_pool(std::string text) {
  // mutable lets the closure give its text away. It must own that text, because after a timeout
  // the check can still be running when check_script_file has returned.
  return runtime::spawn_blocking([text = std::move(text)]() mutable { return enhance::check_script_syntax(std::move(text)); });
}

// Recognition by markers once the extension said nothing; an unreadable file fails recognition.
runtime::Task<Result<ProfileFileType>> recognise_by_content(const std::string& path) {
  // path is a reference used after the suspension too, so the caller must keep its string alive
  // until this task is done; validate_profile_file holds it in its own frame.
  auto read = read_on_pool(path);
  auto text = co_await std::move(read);
  if (!text) {
    const std::string& reason = text.error().message();
    LOG_WARN(LogType::Validate, "无法读取文件以检测类型: {}, 错误: {}", path, reason);
    co_return fail(fmt::format("Failed to read file to detect type: {}", reason));
  }
  co_return file_type_by_content(*text);
}

}  // namespace

std::optional<ProfileFileType> file_type_by_extension(std::string_view path) {
  // Only the last path component is looked at, so the dot in "/a.js/profile" gives no type. An
  // unknown extension such as "txt" also gives none and leaves the decision to the text.
  std::string name = fs::path(std::string(path)).filename().string();
  auto ext = utils::dirs::file_extension(name);
  if (!ext || !valid_utf8(*ext)) return std::nullopt;
  if (ascii_iequals(*ext, "yaml") || ascii_iequals(*ext, "yml")) return ProfileFileType::Yaml;
  if (ascii_iequals(*ext, "js")) return ProfileFileType::Script;
  return std::nullopt;
}

ProfileFileType file_type_by_content(std::string_view text) {
  bool yaml_like = looks_like_yaml(text);
  bool script_like = holds_any(text, kScriptMarkers);
  if (yaml_like && !script_like) return ProfileFileType::Yaml;
  if (script_like && !yaml_like) return ProfileFileType::Script;
  if (!yaml_like) return ProfileFileType::Undetermined;
  // Both: an entry point decides for a script; otherwise enough "key: value" lines for YAML. A URL's
  // "//" alone must not turn a short YAML file into a script.
  if (holds_any(text, kScriptEntryMarkers)) return ProfileFileType::Script;
  int pair_lines = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.find(": ") != std::string_view::npos) ++pair_lines;
  });
  return pair_lines >= 3 ? ProfileFileType::Yaml : ProfileFileType::Undetermined;
}

Result<std::string> read_utf8_file(const std::string& path) {
  auto bytes = TVN_TRY(files::read_whole_file(path, files::kConfigFileRule));
  if (!valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

runtime::Task<ConfigUpdateOutcome> check_yaml_syntax(std::string path) {
  LOG_INFO(LogType::Validate, "开始检查文件: {}", path);
  auto read = read_on_pool(path);
  auto text = co_await std::move(read);
  if (!text) {
    LOG_ERROR(LogType::Validate, "Failed to read file {}: {}", path, text.error().message());
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::FileRead,
                                           "Failed to read file: " + text.error().message());
  }
  LOG_INFO(LogType::Validate, "进行YAML语法检查");
  auto parsed = yaml::parse(*text);
  if (!parsed) {
    std::string err = parsed.error().text();
    LOG_ERROR(LogType::Validate, "YAML syntax error in {}: {}", path, err);
    // The kind hangs on the parser's wording: if that message changes, these errors are reported
    // as YamlSyntax.
    auto kind = err.find("mapping values are not allowed") != std::string::npos ? ValidationFailureKind::YamlMapping
                                                                                 : ValidationFailureKind::YamlSyntax;
    co_return ConfigUpdateOutcome::invalid(kind, "YAML syntax error: " + err);
  }
  LOG_INFO(LogType::Validate, "YAML语法检查通过");
  co_return ConfigUpdateOutcome::valid();
}

runtime::Task<ConfigUpdateOutcome> check_script_file(std::string path) {
  auto read = read_on_pool(path);
  auto text = co_await std::move(read);
  if (!text) {
    LOG_WARN(LogType::Validate, "Failed to read script file {}: {}", path, text.error().message());
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::FileRead,
                                           "Failed to read script file: " + text.error().message());
  }
  LOG_DEBUG(LogType::Validate, "验证脚本文件: {}", path);
  // Must come before the next step, which moves the text away. The result is used only after the
  // syntax passed, so a broken script without main is reported for its syntax.
  bool has_main = holds_any(*text, kMainMarkers);

  auto check = runtime::timeout(kScriptCheckTimeout, syntax_check_on_pool(std::move(*text)));
  auto checked = co_await std::move(check);
  std::optional<std::string> detail;
  // The two special stops are sorted out before the general branch, which would put "Script syntax
  // error: " in front of them.
  if (!checked && enhance::is_script_memory_stop(checked.error())) {
    // The script's top level took too much memory: no syntax error, so not called one.
    std::string stopped = checked.error().message();
    stopped[0] = 'S';
    LOG_WARN(LogType::Validate, "Script check stopped in {}: {}", path, stopped);
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::ScriptStopped, std::move(stopped));
  }
  if (!checked && enhance::is_script_host_failure(checked.error())) {
    // The program could not run the check: nothing is known of the script.
    std::string failed = checked.error().message();
    failed[0] = 'S';
    LOG_WARN(LogType::Validate, "Script check of {} not run: {}", path, failed);
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::ScriptHost, std::move(failed));
  }
  if (!checked) {
    // A timeout or a lost pool task also ends as ScriptSyntax; only the detail tells it from a
    // real syntax error.
    if (checked.error().is(ErrorKind::Timeout)) detail = "syntax check timed out";
    else if (checked.error().is(ErrorKind::JoinError) || checked.error().is(ErrorKind::Cancelled))
      detail = "syntax check task failed: " + checked.error().message();
    else detail = checked.error().message();  // the engine's own error text
  }
  if (detail) {
    LOG_WARN(LogType::Validate, "Script syntax error in {}: {}", path, *detail);
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::ScriptSyntax, "Script syntax error: " + *detail);
  }
  LOG_DEBUG(LogType::Validate, "脚本语法验证通过: {}", path);
  if (has_main) co_return ConfigUpdateOutcome::valid();
  LOG_WARN(LogType::Validate, "脚本缺少main函数: {}", path);
  co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::ScriptMissingMain, "Script must contain a main function");
}

runtime::Task<Result<ConfigUpdateOutcome>> validate_profile_file(CoreTestSetup setup, std::string path,
                                                                 bool is_merge_file) {
  if (notify::Handle::is_exiting()) {
    LOG_INFO(LogType::Core, "应用正在退出，跳过验证");
    co_return ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting);
  }
  struct stat st {};
  // stat follows symbolic links, and whatever makes it fail, a dangling link or a forbidden
  // directory included, is answered as a missing file.
  if (::stat(path.c_str(), &st) != 0)
    co_return ConfigUpdateOutcome::invalid(ValidationFailureKind::FileMissing, "File not found: " + path);

  if (is_merge_file) {
    LOG_INFO(LogType::Validate, "检测到Merge文件，仅进行语法检查: {}", path);
    auto check = check_yaml_syntax(path);
    co_return co_await std::move(check);
  }

  Result<ProfileFileType> type = ProfileFileType::Yaml;
  if (auto by_ext = file_type_by_extension(path)) {
    type = *by_ext;
  } else {
    auto recognise = recognise_by_content(path);
    type = co_await std::move(recognise);
    // Undetermined is settled as YAML here, so below this block the type is Yaml, Script or an
    // error.
    if (type && *type == ProfileFileType::Undetermined) {
      LOG_DEBUG(LogType::Validate, "无法确定文件类型，默认当作YAML处理: {}", path);
      type = ProfileFileType::Yaml;
    }
  }

  if (!type) {
    LOG_WARN(LogType::Validate, "无法确定文件类型: {}, 错误: {}", path, type.error().message());
    // Failed recognition is not an answer of its own: the core gets the path and its verdict
    // counts. setup is moved in two places, but this branch returns, so a call moves it once at
    // most.
    auto test = run_core_config_test(std::move(setup), path);
    co_return co_await std::move(test);
  }
  if (*type == ProfileFileType::Script) {
    LOG_INFO(LogType::Validate, "检测到脚本文件，使用JavaScript验证: {}", path);
    auto check = check_script_file(path);
    co_return co_await std::move(check);
  }
  // YAML is tested in place: no scratch copy, no fingerprint, no single-flight flag.
  LOG_INFO(LogType::Validate, "使用Clash内核验证配置文件: {}", path);
  auto test = run_core_config_test(std::move(setup), path);
  co_return co_await std::move(test);
}

}  // namespace tolvane::core::manager
