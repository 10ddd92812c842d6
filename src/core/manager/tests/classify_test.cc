/*
 * Pins how an error text is sorted into a ValidationFailureKind: a table pairs sample texts,
 * English and Chinese, with the kind expected, and each goes through classify_error_text on its
 * own.
 */
#include "src/core/manager/outcome.h"

#include <gtest/gtest.h>

namespace tolvane::core::manager {
namespace {

// Upper case still matches ("PROCESS TERMINATED BY SIGNAL" is ProcessTerminated), and a text
// without a known fragment, such as "proxy 0: missing type", falls to CoreRejected. "YAML syntax
// error: mapping values are not allowed" must give YamlMapping, so that fragment has to win over
// the general YAML one. The bare word "mapping" is not enough: the block mapping row stays
// YamlSyntax.
TEST(ClassifyErrorText, FragmentsInOrder) {
  struct Case {
    const char* text;
    ValidationFailureKind kind;
  } cases[] = {
      {"file not found \"/x/a.yaml\"", ValidationFailureKind::FileMissing},
      {"File Not Found, then a timeout", ValidationFailureKind::FileMissing},  // earlier row wins
      {"failed to read the file \"a\": Permission denied", ValidationFailureKind::FileRead},
      {"配置文件无法读取", ValidationFailureKind::FileRead},
      {"Script must contain a main function", ValidationFailureKind::ScriptMissingMain},
      {"Script syntax error: Unexpected token", ValidationFailureKind::ScriptSyntax},
      {"YAML syntax error: mapping values are not allowed in this context", ValidationFailureKind::YamlMapping},
      {"failed to transform to yaml mapping \"x\"", ValidationFailureKind::YamlMapping},
      {"failed to apply merge \"x\"", ValidationFailureKind::YamlMapping},
      {"YAML syntax error: did not find expected node content", ValidationFailureKind::YamlSyntax},
      {"while parsing a block mapping did not find expected key", ValidationFailureKind::YamlSyntax},
      {"validation timeout after 10s", ValidationFailureKind::Timeout},
      {"超时", ValidationFailureKind::Timeout},
      {"PROCESS TERMINATED BY SIGNAL", ValidationFailureKind::ProcessTerminated},
      {"进程被终止", ValidationFailureKind::ProcessTerminated},
      {"proxy 0: missing type", ValidationFailureKind::CoreRejected},
      {"", ValidationFailureKind::CoreRejected},
      {"TIMEOUT in Ä", ValidationFailureKind::Timeout},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace tolvane::core::manager
