/*
 * Turns the result of a configuration update into the texts others read, sorts failure messages
 * into kinds, and spaces out unforced updates. An outcome holds exactly one variant, and both
 * renderings visit it, so a new variant needs a branch in each. Classification runs when an
 * outcome is built from a message alone, and the kind it picks later becomes the JSON "kind". The
 * debounce is separate and keeps just one instant.
 */
#include "src/core/manager/outcome.h"

#include <utility>

#include "libs/base/ascii.h"
#include "libs/base/clock.h"
#include "libs/json/writer.h"

namespace tolvane::core::manager {

std::string_view json_name(ValidationFailureKind kind) {
  switch (kind) {
    case ValidationFailureKind::FileMissing: return "fileMissing";
    case ValidationFailureKind::FileRead: return "fileRead";
    case ValidationFailureKind::YamlSyntax: return "yamlSyntax";
    case ValidationFailureKind::YamlMapping: return "yamlMapping";
    case ValidationFailureKind::ScriptSyntax: return "scriptSyntax";
    case ValidationFailureKind::ScriptMissingMain: return "scriptMissingMain";
    case ValidationFailureKind::CoreRejected: return "coreRejected";
    case ValidationFailureKind::ProcessTerminated: return "processTerminated";
    case ValidationFailureKind::Timeout: return "timeout";
    case ValidationFailureKind::ScriptStopped: return "scriptStopped";
    case ValidationFailureKind::ScriptHost: return "scriptHost";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind has no name.
  return "";
}

std::string_view json_name(UpdateSkipReason reason) {
  return reason == UpdateSkipReason::Exiting ? "exiting" : "debounced";
}

std::string_view display_text(UpdateSkipReason reason) {
  return reason == UpdateSkipReason::Exiting ? "application is exiting" : "debounced";
}

ValidationFailureKind classify_error_text(std::string_view message) {
  using K = ValidationFailureKind;
  // The order decides, since the first fragment found wins: "Script syntax error: timeout" gives
  // ScriptSyntax because that entry stands before "timeout". Fragments must be written in lower
  // case, as the text is lowered before the search and a capital letter here would never match.
  static constexpr std::pair<std::string_view, K> kFragments[] = {
      {"file not found", K::FileMissing},
      {"failed to read", K::FileRead},
      {"无法读取", K::FileRead},
      {"script must contain a main function", K::ScriptMissingMain},
      {"script syntax error", K::ScriptSyntax},
      {"script stopped", K::ScriptStopped},
      {"script host", K::ScriptHost},
      {"mapping values are not allowed", K::YamlMapping},
      {"failed to transform to yaml mapping", K::YamlMapping},
      {"failed to apply merge", K::YamlMapping},
      {"yaml syntax error", K::YamlSyntax},
      {"did not find expected key", K::YamlSyntax},
      {"timeout", K::Timeout},
      {"超时", K::Timeout},
      {"terminated", K::ProcessTerminated},
      {"被终止", K::ProcessTerminated},
  };
  const std::string lower = ascii_lower(message);
  for (const auto& [fragment, kind] : kFragments)
    if (lower.find(fragment) != std::string::npos) return kind;
  return K::CoreRejected;
}

// Keys come out in the order they are written, which keeps "status" first. Only Invalid and
// Skipped carry further keys.
std::string ConfigUpdateOutcome::to_json() const {
  json::Writer w;
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Valid>) {
          w.key("status").string("valid");
        } else if constexpr (std::is_same_v<T, Invalid>) {
          w.key("status").string("invalid");
          w.key("kind").string(json_name(v.kind));
          w.key("message").string(v.message);
        } else if constexpr (std::is_same_v<T, Skipped>) {
          w.key("status").string("skipped");
          w.key("reason").string(json_name(v.reason));
        } else {
          w.key("status").string("busy");
        }
      },
      v_);
  w.end_object();
  return w.take();
}

std::string ConfigUpdateOutcome::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Valid>) return "configuration is valid";
        else if constexpr (std::is_same_v<T, Invalid>) return v.message;
        else if constexpr (std::is_same_v<T, Skipped>)
          return "Configuration validation skipped: " + std::string(display_text(v.reason));
        else return "Configuration validation is already running";
      },
      v_);
}

std::string ServiceActionOutcome::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("status").string(installed ? "installed" : "sidecar");
  if (!installed) w.key("reason").string(reason);
  w.end_object();
  return w.take();
}

// With no earlier instant the update passes at once. After one accepted at 0 ms, a call at 299 ms
// is refused and one at 300 ms passes.
bool UpdateDebounce::debounce_elapsed() {
  auto now = tolvane::clock().steady_now();
  if (auto last = last_.load()) {
    // An instant not later than the reference counts as zero elapsed time and is therefore
    // refused.
    auto elapsed = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    if (elapsed < kUpdateDebounce) return false;
  }
  // Stored only on acceptance: refused calls do not move the reference, so a steady stream of them
  // cannot extend the wait.
  last_.store(std::make_shared<const std::chrono::steady_clock::time_point>(now));
  return true;
}

void UpdateDebounce::mark_forced() {
  last_.store(std::make_shared<const std::chrono::steady_clock::time_point>(tolvane::clock().steady_now()));
}

}  // namespace tolvane::core::manager
