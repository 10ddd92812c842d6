// How one attempt to bring a new configuration into the core ended, and the debounce that lets
// unforced attempts through at most once every 300 ms.
//
// Commands answer the outcome as JSON ("status" first, compact); logs and notices use its display
// text. The debounce window is measured from the start of the last accepted or forced update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::core::manager {

enum class ValidationFailureKind : std::uint8_t {
  FileMissing,
  FileRead,
  YamlSyntax,
  YamlMapping,
  ScriptSyntax,
  ScriptMissingMain,
  CoreRejected,
  ProcessTerminated,
  Timeout,
  ScriptStopped,  // a script file's check was stopped for the memory it took
  ScriptHost,     // a script file's check could not run: the script host failed to start or ended
};

enum class UpdateSkipReason : std::uint8_t { Exiting, Debounced };

[[nodiscard]] std::string_view json_name(ValidationFailureKind kind);
[[nodiscard]] std::string_view json_name(UpdateSkipReason reason);
[[nodiscard]] std::string_view display_text(UpdateSkipReason reason);

// The kind of a failure text, by the first known fragment its ASCII-lower-cased text holds ("file
// not found", "failed to read", "yaml syntax error", "timeout", "terminated", …); coreRejected when
// none is there. Messages of the core and of every check here are sorted by this one table.
[[nodiscard]] ValidationFailureKind classify_error_text(std::string_view message);

class ConfigUpdateOutcome {
 public:
  struct Valid {};
  struct Invalid {
    ValidationFailureKind kind;
    std::string message;
  };
  struct Skipped {
    UpdateSkipReason reason;
  };
  struct Busy {};

  static ConfigUpdateOutcome valid() { return ConfigUpdateOutcome(Valid{}); }
  static ConfigUpdateOutcome invalid(ValidationFailureKind k, std::string m) {
    return ConfigUpdateOutcome(Invalid{k, std::move(m)});
  }
  // Invalid with the kind its message classifies as; the message is kept unchanged.
  static ConfigUpdateOutcome invalid(std::string m) {
    auto k = classify_error_text(m);
    return ConfigUpdateOutcome(Invalid{k, std::move(m)});
  }
  static ConfigUpdateOutcome skipped(UpdateSkipReason r) { return ConfigUpdateOutcome(Skipped{r}); }
  static ConfigUpdateOutcome busy() { return ConfigUpdateOutcome(Busy{}); }

  [[nodiscard]] bool is_valid() const { return std::holds_alternative<Valid>(v_); }
  [[nodiscard]] bool is_skipped() const { return std::holds_alternative<Skipped>(v_); }
  [[nodiscard]] bool is_busy() const { return std::holds_alternative<Busy>(v_); }
  [[nodiscard]] const Invalid* invalid_payload() const { return std::get_if<Invalid>(&v_); }
  [[nodiscard]] const Skipped* skipped_payload() const { return std::get_if<Skipped>(&v_); }

  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] std::string to_string() const;

 private:
  using V = std::variant<Valid, Invalid, Skipped, Busy>;
  explicit ConfigUpdateOutcome(V v) : v_(std::move(v)) {}
  V v_;
};

// The answer of the commands that install, reinstall and repair the privileged service.
struct ServiceActionOutcome {
  bool installed = true;
  std::string reason;  // for the Sidecar variant: "{name}: {reason}" lines joined by '\n'

  static ServiceActionOutcome Installed() { return {true, {}}; }
  static ServiceActionOutcome Sidecar(std::string reason) { return {false, std::move(reason)}; }
  [[nodiscard]] std::string to_json() const;
};

inline constexpr std::chrono::milliseconds kUpdateDebounce{300};

// The last accepted update's instant on the process clock. Readers never block; the single caller
// of `elapsed` holds the configuration update's single-flight flag, so the test and the store need
// not be one atomic step.
class UpdateDebounce {
 public:
  // True when an unforced update may go on; it then becomes the new reference.
  [[nodiscard]] bool debounce_elapsed();
  // A forced update moves the reference without asking.
  void mark_forced();
  [[nodiscard]] std::shared_ptr<const std::chrono::steady_clock::time_point> last() const { return last_.load(); }

 private:
  std::atomic<std::shared_ptr<const std::chrono::steady_clock::time_point>> last_;
};

}  // namespace tolvane::core::manager
