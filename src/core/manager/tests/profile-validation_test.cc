#include "src/core/manager/profile-validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "src/core/manager/tests/validate-fixture.h"
#include "src/core/manager/validation-report.h"

namespace tolvane::core::manager {
namespace {

using namespace std::chrono_literals;
using K = ValidationFailureKind;
using T = ProfileFileType;

// Only the last extension counts, so `a.yaml.txt` has no type, and a name that is nothing but
// `.yaml` has no extension at all. Having no type is an answer and not an error: the content is
// looked at next.
TEST(ProfileFileType, ByExtensionWithoutRegardToCase) {
  struct Row {
    const char* path;
    std::optional<T> type;
  } rows[] = {
      {"/p/a.yaml", T::Yaml}, {"/p/a.YML", T::Yaml},  {"/p/a.Yaml", T::Yaml}, {"/p/a.js", T::Script},
      {"/p/a.Js", T::Script}, {"/p/a", std::nullopt}, {"/p/.yaml", std::nullopt}, {"/p/a.json", std::nullopt},
      {"/p/a.yaml.txt", std::nullopt}, {"/p/..", std::nullopt}, {"/p/a.", std::nullopt},
      {"/p/a.\xff", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(file_type_by_extension(r.path), r.type) << r.path;
}

TEST(ProfileFileType, ByContentMarkers) {
  // Text with marks of both languages is settled by an entry point, a main function or
  // `module.exports`, and failing that by its `key: value` pairs. With an address in it, two pairs
  // leave it undetermined and three make it YAML. Pairs count once per line, so `a: 1 b: 2` adds
  // one and the `c:` line brings the total to two, which is too few.
  struct Row {
    const char* name;
    const char* text;
    T type;
  } rows[] = {
      {"key: value", "mode: rule\n", T::Yaml},
      {"number sign", "#just a comment", T::Yaml},
      {"document marker", "---", T::Yaml},
      {"indented list item", "  - a", T::Yaml},
      {"bare dash is no list item", "-a\n-", T::Undetermined},
      {"main only", "function main(config) {\n  return config;\n}\n", T::Script},
      {"const arrow", "const main=(c)=>c", T::Script},
      {"both, with an entry", "// main: entry\nfunction main(c) { return c; }\n", T::Script},
      {"both, module.exports", "var x = {a: 1};\nmodule.exports = x;\n", T::Script},
      {"both, address and few pairs", "proxy: http://127.0.0.1/sub\nmode: rule\n", T::Undetermined},
      {"both, address and three pairs", "proxy: http://127.0.0.1/sub\nmode: rule\nport: 7890\n", T::Yaml},
      {"three pairs on two lines count as two", "a: 1 b: 2\nc: http://x\n", T::Undetermined},
      {"empty", "", T::Undetermined},
      {"plain words", "hello world", T::Undetermined},
  };
  for (const auto& r : rows) EXPECT_EQ(file_type_by_content(r.text), r.type) << r.name;
}

using ProfileValidationTest = ValidateTest;

// An empty message means that only the kind is compared. The log fields tell which branch ran,
// since two branches can give the same verdict.
struct Want {
  std::optional<K> kind;  // none: Valid
  std::string message;
  const char* log = nullptr;  // a line that must be there
  const char* absent = nullptr;  // a line that must not
};

// Each file goes through the whole validation: recognition, then the script check or the stand-in
// core's test mode.
TEST_F(ProfileValidationTest, RecognitionAndVerdictTable) {
  // The extension outranks the content: `s.YML` holds a script yet goes to the core, and `y.Js`
  // holds YAML yet goes to the script check. There `a: b` is good grammar, a label before the name
  // `b`; it fails because the check also runs the top level, where `b` is not defined.
  // Undetermined files are treated as YAML, so the core decides: `sub` has an address and a single
  // pair, and ends as valid.
  struct Row {
    const char* name;
    const char* file;
    std::string text;
    bool merge;
    Want want;
  } rows[] = {
      {"merge file, good", "m.yaml", "prepend-rules:\n  - MATCH,DIRECT\n", true, {std::nullopt, "", "YAML语法检查通过"}},
      {"merge file, mapping error", "m2.yaml", "a: b: c\n", true,
       {K::YamlMapping, "YAML syntax error: mapping values are not allowed in this context at line 1 column 5",
        "[Validate] YAML syntax error in "}},
      {"merge file, syntax error", "m3.yaml", "a: [1, 2\n", true, {K::YamlSyntax, "", "[Validate] YAML syntax error in "}},
      {"merge file not UTF-8", "m4.txt", "a: \xff\n", true,
       {K::FileRead, "Failed to read file: stream did not contain valid UTF-8", "[Validate] Failed to read file "}},
      {"folder as merge file", "dir.yaml", "", true,
       {K::FileRead, "Failed to read file: \"{path}\" is not a regular file (a folder)", "[Validate] Failed to read file "}},
      {"folder as script", "dir.js", "", false,
       {K::FileRead, "Failed to read script file: \"{path}\" is not a regular file (a folder)"}},
      {".YML goes to the core, whatever it holds", "s.YML", "function main(c) { return c }\n", false,
       {K::CoreRejected, "", "[Validate] 使用Clash内核验证配置文件: ", "检测到脚本文件"}},
      {".yml is not read for recognition", "u.yml", "function main(c) { return '\xff' }\n", false,
       {K::CoreRejected, "", "[Validate] 使用Clash内核验证配置文件: ", "无法读取文件以检测类型"}},
      {".yaml accepted by the core", "good.yaml", kGoodConfig, false, {std::nullopt, "", "[Validate] 验证成功"}},
      {".Js goes to the script check", "y.Js", "a: b\n", false, {K::ScriptSyntax, "", "[Validate] 检测到脚本文件，使用JavaScript验证: "}},
      {"no extension, main only", "script", "function main(config) {\n  return config;\n}\n", false,
       {std::nullopt, "", "[Validate] 检测到脚本文件，使用JavaScript验证: "}},
      {"async main", "a.js", "async function main(c) { return c; }\n", false, {std::nullopt, ""}},
      {"main through var", "v.js", "var main = function (c) { return c; };\n", false,
       {K::ScriptMissingMain, "Script must contain a main function", "[Validate] 脚本缺少main函数: "}},
      {"syntax error and no main", "e.js", "var = ;\n", false, {K::ScriptSyntax, "", "[Validate] Script syntax error in "}},
      {"top-level console.warn", "w.js", "console.warn('x');\nfunction main(c) { return c; }\n", false,
       {K::ScriptSyntax, ""}},
      {"top-level console.log", "l.js", "console.log('x');\nfunction main(c) { return c; }\n", false, {std::nullopt, ""}},
      {"script not UTF-8", "bad.js", "function main(c) { return '\xff'; }\n", false,
       {K::FileRead, "Failed to read script file: stream did not contain valid UTF-8", "[Validate] Failed to read script file "}},
      {"YAML with an address, few pairs: undetermined", "sub", "proxy: http://127.0.0.1/sub\n", false,
       {std::nullopt, "", "[Validate] 无法确定文件类型，默认当作YAML处理: "}},
      {"YAML with an address, three pairs", "sub3", std::string(kGoodConfig) + "# see http://127.0.0.1/\n", false,
       {std::nullopt, "", "[Validate] 使用Clash内核验证配置文件: ", "无法确定文件类型"}},
      {"empty file: undetermined, to the core", "empty", "", false,
       {std::nullopt, "", "[Validate] 无法确定文件类型，默认当作YAML处理: "}},
      {"unreadable for recognition: to the core", "raw", "mode: \xff\n", false,
       {K::CoreRejected, "", "[Validate] 无法读取文件以检测类型: ", "使用Clash内核验证配置文件"}},
  };
  for (const auto& row : rows) {
    // A capture for each row keeps a line logged for an earlier file from satisfying this one.
    logging::ScopedCapture logs;
    fs::path p = write(row.file, row.text);
    // The written file is replaced by a folder of the same name, so the path exists but is not a
    // regular file; the text of the row plays no part.
    if (std::string_view(row.name).starts_with("folder")) {
      fs::remove(p);
      fs::create_directory(p);
    }
    // An error in the result means that the validation could not be carried out, while a bad file
    // is a normal result holding an invalid outcome.
    auto r = run(validate_profile_file(setup, p.string(), row.merge));
    ASSERT_TRUE(r) << row.name << ": " << r.error().full();
    if (!row.want.kind) {
      EXPECT_TRUE(r->is_valid()) << row.name << ": " << r->to_json();
    } else {
      const auto* inv = r->invalid_payload();
      ASSERT_NE(inv, nullptr) << row.name << ": " << r->to_json();
      EXPECT_EQ(json_name(inv->kind), json_name(*row.want.kind)) << row.name << ": " << inv->message;
      std::string message = row.want.message;
      // The test folder is known only at run time, so the six characters of `{path}` are swapped
      // for the real path.
      if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, p.string());
      if (!message.empty()) { EXPECT_EQ(inv->message, message) << row.name; }
    }
    if (row.want.log) { EXPECT_TRUE(logs->contains(row.want.log)) << row.name; }
    if (row.want.absent) { EXPECT_FALSE(logs->contains(row.want.absent)) << row.name; }
  }
}

// One unreadable byte gives two lines, first with the bare cause and then with the context in
// front of it. Neither ends the validation, which still returns an outcome.
TEST_F(ProfileValidationTest, TheRecognitionFailureIsLoggedAndTheCoreDecides) {
  logging::ScopedCapture logs;
  fs::path p = write("raw", "mode: \xff\n");
  auto r = run(validate_profile_file(setup, p.string(), false));
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs->contains(fmt::format("[Validate] 无法读取文件以检测类型: {}, 错误: stream did not contain valid UTF-8",
                                         p.string())));
  EXPECT_TRUE(logs->contains(fmt::format(
      "[Validate] 无法确定文件类型: {}, 错误: Failed to read file to detect type: stream did not contain valid UTF-8",
      p.string())));
  EXPECT_TRUE(logs->contains("[Validate] 开始验证配置文件: " + p.string()));
}

TEST_F(ProfileValidationTest, MissingFileAndExiting) {
  for (bool merge : {false, true}) {
    std::string path = (home / "nowhere.yaml").string();
    auto r = run(validate_profile_file(setup, path, merge));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_json(), fmt::format(R"({{"status":"invalid","kind":"fileMissing","message":"File not found: {}"}})", path));
  }

  // Exiting: answered before the file is looked at, under the tag of the core manager.
  logging::ScopedCapture logs;
  notify::Handle::set_exiting(true);
  auto r = run(validate_profile_file(setup, (home / "nowhere.yaml").string(), false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json(), R"({"status":"skipped","reason":"exiting"})");
  // The count is asserted before the first line is indexed, and a single line means that not even
  // the start of a validation was logged.
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_EQ(logs->lines()[0].message, "[Core] 应用正在退出，跳过验证");
}

TEST_F(ProfileValidationTest, CoreTestErrorsPassThroughForYamlFiles) {
  fs::path p = write("good.yaml", kGoodConfig);
  // This folder does not exist, so no command for the core can be built. That is an error of the
  // validation itself, which says nothing about the file, and so no outcome comes back.
  core_dir = home / "no-cores";
  auto r = run(validate_profile_file(setup, p.string(), false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to build validation command for core zelto-mihomo"));
  // A merge file never reaches the core.
  auto merge = run(validate_profile_file(setup, p.string(), true));
  ASSERT_TRUE(merge);
  EXPECT_TRUE(merge->is_valid());
}

TEST_F(ProfileValidationTest, ASyntaxCheckStillRunningAfterFiveSecondsIsATimeout) {
  // The clock has to be in place before the task starts, or the limit would be timed on real time
  // and `advance` would not touch it.
  runtime::ScopedManualClock clock;
  // Busy for a while in real time, so the check is still running when virtual time passes 5 s.
  fs::path p = write("slow.js", "var t = Date.now(); while (Date.now() - t < 1500) {}\nfunction main(c) { return c; }\n");
  // Spawned and not run to its end here, because this thread has to move the clock while the check
  // is under way.
  auto h = runtime::spawn(*rt, validate_profile_file(setup, p.string(), false));
  // Waits until the limit is armed. Advancing earlier would let the timer start from a later time:
  // armed at 4999 ms, it would fall due at 9999, and the last step of 1 ms would not reach it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(4999ms);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1ms);
  auto r = run(h.join());
  ASSERT_TRUE(r);
  // A check that runs out of time is reported as `scriptSyntax` and not as `timeout`, so its
  // notice is the one for a script syntax error.
  EXPECT_EQ(r->to_json(),
            R"({"status":"invalid","kind":"scriptSyntax","message":"Script syntax error: syntax check timed out"})");
}

// The notice key for every outcome kind and file kind.
TEST(ValidationNoticeKey, Table) {
  using N = notify::NoticeStatus;
  using F = ValidatedFileKind;
  // The file kind matters in three rows: the read error, where scripts have a key of their own,
  // and the YAML syntax and mapping errors, where all three columns differ. The other rows repeat
  // one key. `Timeout`, `skipped` and `busy` share the general error key with `CoreRejected`, so
  // only the message beside the key tells them apart.
  struct Row {
    ConfigUpdateOutcome outcome;
    N yaml, merge, script;
  } rows[] = {
      {ConfigUpdateOutcome::invalid(K::FileMissing, "m"), N::ConfigValidateFileNotFound, N::ConfigValidateFileNotFound,
       N::ConfigValidateFileNotFound},
      {ConfigUpdateOutcome::invalid(K::FileRead, "m"), N::ConfigValidateYamlReadError, N::ConfigValidateYamlReadError,
       N::ConfigValidateScriptError},
      {ConfigUpdateOutcome::invalid(K::YamlSyntax, "m"), N::ConfigValidateYamlSyntaxError,
       N::ConfigValidateMergeSyntaxError, N::ConfigValidateScriptError},
      {ConfigUpdateOutcome::invalid(K::YamlMapping, "m"), N::ConfigValidateYamlMappingError,
       N::ConfigValidateMergeMappingError, N::ConfigValidateScriptError},
      {ConfigUpdateOutcome::invalid(K::ScriptSyntax, "m"), N::ConfigValidateScriptSyntaxError,
       N::ConfigValidateScriptSyntaxError, N::ConfigValidateScriptSyntaxError},
      {ConfigUpdateOutcome::invalid(K::ScriptMissingMain, "m"), N::ConfigValidateScriptMissingMain,
       N::ConfigValidateScriptMissingMain, N::ConfigValidateScriptMissingMain},
      {ConfigUpdateOutcome::invalid(K::CoreRejected, "m"), N::ConfigValidateError, N::ConfigValidateError,
       N::ConfigValidateError},
      {ConfigUpdateOutcome::invalid(K::ProcessTerminated, "m"), N::ConfigValidateProcessTerminated,
       N::ConfigValidateProcessTerminated, N::ConfigValidateProcessTerminated},
      {ConfigUpdateOutcome::invalid(K::Timeout, "m"), N::ConfigValidateError, N::ConfigValidateError,
       N::ConfigValidateError},
      {ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting), N::ConfigValidateError, N::ConfigValidateError,
       N::ConfigValidateError},
      {ConfigUpdateOutcome::busy(), N::ConfigValidateError, N::ConfigValidateError, N::ConfigValidateError},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(validation_notice_key(r.outcome, F::Yaml), r.yaml) << r.outcome.to_json();
    EXPECT_EQ(validation_notice_key(r.outcome, F::Merge), r.merge) << r.outcome.to_json();
    EXPECT_EQ(validation_notice_key(r.outcome, F::Script), r.script) << r.outcome.to_json();
  }
  // A valid outcome has no key, so there is no notice to send for it.
  EXPECT_EQ(validation_notice_key(ConfigUpdateOutcome::valid(), F::Yaml), std::nullopt);
}

using ValidationReportTest = ValidateTest;

// The description passed last appears in the log line only; the notice is made of the key and the
// message.
TEST_F(ValidationReportTest, OneWarningAndOneNoticeForWhatIsNotValid) {
  logging::ScopedCapture logs;
  handle_validation_result(ConfigUpdateOutcome::valid(), ValidatedFileKind::Yaml, "YAML配置文件");
  EXPECT_TRUE(logs->lines().empty());
  EXPECT_TRUE(notices().empty());

  handle_validation_result(ConfigUpdateOutcome::busy(), ValidatedFileKind::Yaml, "运行时配置");
  handle_validation_result(ConfigUpdateOutcome::invalid(K::YamlMapping, "YAML syntax error: mapping values are not allowed"),
                           ValidatedFileKind::Merge, "合并配置文件");
  handle_validation_result(ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting), ValidatedFileKind::Script, "脚本文件");
  // Three is the number of outcomes above that are not valid. The notices are waited for before
  // they are read, since comparing too soon could find a shorter list.
  ASSERT_TRUE(app->wait_for_emits(3));
  std::vector<std::string> lines;
  for (const auto& l : logs->lines()) {
    EXPECT_EQ(l.level, logging::Level::Warn);
    lines.push_back(l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Config] 运行时配置 验证跳过: Configuration validation is already running",
                       "[Config] 合并配置文件 验证失败: YAML syntax error: mapping values are not allowed",
                       "[Config] 脚本文件 验证跳过: Configuration validation skipped: application is exiting",
                   }));
  using platform::shell::Json;
  EXPECT_EQ(notices(), (std::vector<Json>{
                           Json::array({"config_validate::error", "Configuration validation is already running"}),
                           Json::array({"config_validate::merge_mapping_error",
                                        "YAML syntax error: mapping values are not allowed"}),
                           Json::array({"config_validate::error",
                                        "Configuration validation skipped: application is exiting"}),
                       }));
}

// The outcome a validation gives is what the user sees: the same file reported as a profile and as
// a merge file gives different notices.
TEST_F(ValidationReportTest, AValidatedMergeFileReportsItsOwnKey) {
  // A second colon inside the braces counts as a syntax error, where `a: b: c` without braces is a
  // mapping error. Together with the merge kind this picks `merge_syntax_error`.
  fs::path p = write("dns_config.yaml", "dns: {enable: true: x}\n");
  auto r = run(validate_profile_file(setup, p.string(), true));
  ASSERT_TRUE(r);
  handle_validation_result(*r, ValidatedFileKind::Merge, "合并配置文件");
  fs::path missing = home / "gone.js";
  auto m = run(validate_profile_file(setup, missing.string(), false));
  ASSERT_TRUE(m);
  handle_validation_result(*m, ValidatedFileKind::Script, "脚本文件");
  ASSERT_TRUE(app->wait_for_emits(2));
  auto got = notices();
  ASSERT_EQ(got.size(), 2u);
  // Only the key is compared, which leaves the wording of the YAML error open.
  EXPECT_EQ(got[0][0], "config_validate::merge_syntax_error") << got[0];
  EXPECT_EQ(got[1], platform::shell::Json::array({"config_validate::file_not_found", "File not found: " + missing.string()}));
}

}  // namespace
}  // namespace tolvane::core::manager
