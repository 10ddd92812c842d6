// A script file whose top level takes more memory than scripts may hold is refused as a stopped
// script, with the memory stop for its reason: it has no syntax error and is not called one.
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/profile-validation.h"
#include "src/core/manager/tests/validate-fixture.h"
#include "src/core/manager/validation-report.h"
#include "src/enhance/script-engine.h"

namespace tolvane::core::manager {
namespace {

using SurvivesScriptCheck = ValidateTest;

TEST_F(SurvivesScriptCheck, TopLevelMemoryStopIsNoSyntaxError) {
  logging::ScopedCapture logs;
  fs::path p = write("big.js", "new Uint8Array(3.5 * 2**30).fill(1);\nfunction main(c) { return c; }\n");
  auto r = run(validate_profile_file(setup, p.string(), false));
  ASSERT_TRUE(r) << r.error().full();
  const auto* invalid = r->invalid_payload();
  ASSERT_NE(invalid, nullptr) << r->to_json();
  EXPECT_EQ(invalid->kind, ValidationFailureKind::ScriptStopped);
  EXPECT_EQ(invalid->message, "Script stopped: it made the program hold more than 512 MiB of memory");
  EXPECT_EQ(r->to_json(), R"({"status":"invalid","kind":"scriptStopped","message":")" + invalid->message + R"("})");
  EXPECT_EQ(classify_error_text(invalid->message), ValidationFailureKind::ScriptStopped);
  EXPECT_EQ(validation_notice_key(*r, ValidatedFileKind::Script), notify::NoticeStatus::ConfigValidateScriptError);
  EXPECT_TRUE(logs->contains("[Validate] Script check stopped in " + p.string() + ": " + invalid->message));
  EXPECT_FALSE(logs->contains("syntax error"));

  // A real syntax error keeps its own answer.
  fs::path bad = write("bad.js", "function main( {\n");
  auto syntax = run(validate_profile_file(setup, bad.string(), false));
  ASSERT_TRUE(syntax);
  ASSERT_NE(syntax->invalid_payload(), nullptr);
  EXPECT_EQ(syntax->invalid_payload()->kind, ValidationFailureKind::ScriptSyntax);
}

}  // namespace
}  // namespace tolvane::core::manager
