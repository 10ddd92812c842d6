/*
 * Maps a failure message to a failure kind by searching it for known fragments; it keeps no state
 * and has an answer for every text, even an empty one.
 */
#include "src/config/classify.h"

#include <string>

#include "src/config/snapshot.h"

namespace tolvane::config::validate {

using core::manager::ValidationFailureKind;

ValidationFailureKind classify_error_text(std::string_view message) {
  struct Rule {
    std::string_view fragment;
    ValidationFailureKind kind;
  };
  // Fragments must be written in lower case, because the message is lowered before the search. Row
  // order matters when a text holds two: "failed to read: timeout" is FileRead, since that row
  // comes before the timeout one.
  static constexpr Rule kRules[] = {
      {"file not found", ValidationFailureKind::FileMissing},
      {"failed to read", ValidationFailureKind::FileRead},
      {"无法读取", ValidationFailureKind::FileRead},
      {"script must contain a main function", ValidationFailureKind::ScriptMissingMain},
      {"script syntax error", ValidationFailureKind::ScriptSyntax},
      {"mapping values are not allowed", ValidationFailureKind::YamlMapping},
      {"failed to transform to yaml mapping", ValidationFailureKind::YamlMapping},
      {"failed to apply merge", ValidationFailureKind::YamlMapping},
      {"yaml syntax error", ValidationFailureKind::YamlSyntax},
      {"did not find expected key", ValidationFailureKind::YamlSyntax},
      {"timeout", ValidationFailureKind::Timeout},
      {"超时", ValidationFailureKind::Timeout},
      {"terminated", ValidationFailureKind::ProcessTerminated},
      {"被终止", ValidationFailureKind::ProcessTerminated},
  };
  // Lowering touches ASCII letters only, so the Chinese fragments match as they stand.
  const std::string lowered = ascii_lowercase_string(message);
  for (const Rule& rule : kRules)
    if (lowered.find(rule.fragment) != std::string::npos) return rule.kind;
  return ValidationFailureKind::CoreRejected;
}

}  // namespace tolvane::config::validate
