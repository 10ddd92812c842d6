/*
 * Checks what a configuration update can answer: the outcome in its JSON and text forms, the
 * sorting of raw error text into a failure kind, and the window that holds back updates coming too
 * close together. An invalid outcome can be built from text alone and then takes its kind from the
 * same sorting, which ties the first two together. The debounce test runs on a manual clock, so it
 * waits for no real time.
 */
#include "src/core/manager/outcome.h"

#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"

namespace tolvane::core::manager {
namespace {

using namespace std::chrono_literals;

// The message with a quote, a backslash and a line break sets the two forms apart: JSON escapes
// it, while the text form hands it back as it came.
TEST(ConfigUpdateOutcome, JsonAndText) {
  struct Row {
    ConfigUpdateOutcome o;
    const char* json;
    const char* text;
  } rows[] = {
      {ConfigUpdateOutcome::valid(), R"({"status":"valid"})", "configuration is valid"},
      {ConfigUpdateOutcome::invalid(ValidationFailureKind::CoreRejected, "bad \"x\"\\\nline"),
       R"({"status":"invalid","kind":"coreRejected","message":"bad \"x\"\\\nline"})", "bad \"x\"\\\nline"},
      {ConfigUpdateOutcome::invalid(ValidationFailureKind::ScriptMissingMain, "m"),
       R"({"status":"invalid","kind":"scriptMissingMain","message":"m"})", "m"},
      {ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting), R"({"status":"skipped","reason":"exiting"})",
       "Configuration validation skipped: application is exiting"},
      {ConfigUpdateOutcome::skipped(UpdateSkipReason::Debounced), R"({"status":"skipped","reason":"debounced"})",
       "Configuration validation skipped: debounced"},
      {ConfigUpdateOutcome::busy(), R"({"status":"busy"})", "Configuration validation is already running"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.o.to_json(), r.json);
    EXPECT_EQ(r.o.to_string(), r.text);
  }
  const char* kinds[] = {"fileMissing", "fileRead", "yamlSyntax", "yamlMapping", "scriptSyntax",
                         "scriptMissingMain", "coreRejected", "processTerminated", "timeout"};
  // The cast ties this list to the numeric order of the enum: index 2 must be `yamlSyntax`, so
  // moving or inserting a kind among these nine changes which name is expected.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(json_name(static_cast<ValidationFailureKind>(i)), kinds[i]);
  EXPECT_EQ(ServiceActionOutcome::Installed().to_json(), R"({"status":"installed"})");
  EXPECT_EQ(ServiceActionOutcome::Sidecar("a: x\nb: y").to_json(), R"({"status":"sidecar","reason":"a: x\nb: y"})");
}

// The first fragment found wins, after ASCII lower-casing; Chinese fragments match as they are.
TEST(ClassifyErrorText, FirstFragmentWins) {
  using K = ValidationFailureKind;
  struct Row {
    const char* text;
    K kind;
  } rows[] = {
      {"File not found: /p/a.yaml", K::FileMissing},
      {"Failed to read file: denied", K::FileRead},
      {"无法读取文件", K::FileRead},
      {"Script must contain a main function", K::ScriptMissingMain},
      {"Script syntax error: SyntaxError", K::ScriptSyntax},
      {"Script host failed to start: /opt/tolvane-script-host: Permission denied (os error 13)", K::ScriptHost},
      {"yaml: Mapping Values Are Not Allowed in this context", K::YamlMapping},
      {"failed to transform to yaml mapping \"p\"", K::YamlMapping},
      {"failed to apply merge \"p\"", K::YamlMapping},
      {"YAML syntax error: found unexpected end of stream", K::YamlSyntax},
      {"did not find expected key", K::YamlSyntax},
      {"dial TIMEOUT", K::Timeout},
      {"请求超时", K::Timeout},
      {"process Terminated", K::ProcessTerminated},
      {"验证进程被终止", K::ProcessTerminated},
      {"configuration file x test failed: proxy 'a' not found", K::CoreRejected},
      {"", K::CoreRejected},
      // Order decides between two fragments.
      {"yaml syntax error: read timeout", K::YamlSyntax},
      {"timeout, then terminated", K::Timeout},
      {"file not found after failed to read", K::FileMissing},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json_name(classify_error_text(r.text)), json_name(r.kind)) << r.text;
    // Built from the text alone, the outcome must choose the same kind as the classifier and keep
    // the message in its original case, although the matching is done on a lower-cased form.
    auto o = ConfigUpdateOutcome::invalid(std::string(r.text));
    ASSERT_NE(o.invalid_payload(), nullptr);
    EXPECT_EQ(o.invalid_payload()->kind, r.kind) << r.text;
    EXPECT_EQ(o.invalid_payload()->message, r.text);
  }
}

// Traced on the clock: accepted at 0, refused at 299, accepted at 300, refused at 500 and accepted
// at 700 ms. At 700 only 200 ms have passed since the refused call but 400 since the accepted one,
// which is how the test tells that a refusal leaves the reference alone.
TEST(UpdateDebounce, WindowOnTheManualClock) {
  runtime::ScopedManualClock clock;
  UpdateDebounce d;
  EXPECT_TRUE(d.debounce_elapsed());  // the first update is never debounced
  clock->advance(299ms);
  EXPECT_FALSE(d.debounce_elapsed());
  clock->advance(1ms);
  EXPECT_TRUE(d.debounce_elapsed());  // exactly 300 ms: goes on and becomes the reference
  clock->advance(200ms);
  EXPECT_FALSE(d.debounce_elapsed());  // a debounced attempt does not move the reference
  clock->advance(200ms);
  EXPECT_TRUE(d.debounce_elapsed());
  d.mark_forced();
  clock->advance(100ms);
  EXPECT_FALSE(d.debounce_elapsed());  // 100 ms after a forced update
}

}  // namespace
}  // namespace tolvane::core::manager
