// The trace sink's level filter: directives from the log-filter variable, the fixed quiet targets and
// a default level.
//
// The filter is built as text ("app=debug,info,webkit=off,…") and parsed strictly, so one bad user
// directive drops all user directives together (with a warning on standard error) instead of leaving a
// half-applied filter. An event passes when its level passes the directive whose target is the longest
// prefix of the event's target; without one, the bare default level decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/logging/level-filter.h"

namespace tolvane::trace_sink {

using logging::LevelFilter;

// The label that opens the sink's warning line; its writer thread is "<label>-writer".
inline constexpr std::string_view kSinkLabel = "tvn-sink";

// Targets whose events the user cannot switch on. The first four are silenced; the core-controller
// client always follows the default level.
inline constexpr std::string_view kWebViewTarget = "platform::shell::webview";
inline constexpr std::string_view kWebSocketClientTarget = "websocket_client";
inline constexpr std::string_view kWebSocketProtocolTarget = "websocket_protocol";
inline constexpr std::string_view kShellTarget = "platform::shell";
inline constexpr std::string_view kCoreControllerTarget = "core_controller";

struct FilterDirective {
  std::string target;
  // A recognised level, or the user's text when it is none.
  std::variant<LevelFilter, std::string> level;
  friend bool operator==(const FilterDirective&, const FilterDirective&) = default;
};

// The directives of the variable's value (none when it is unset or not UTF-8).
[[nodiscard]] std::vector<FilterDirective> parse_filter_directives(std::optional<std::string_view> env_value);

// The default level: a bare level name in the variable, else the caller's.
[[nodiscard]] LevelFilter choose_default_level(std::optional<std::string_view> env_value, LevelFilter fallback);

[[nodiscard]] std::string build_env_filter(const std::vector<FilterDirective>& directives, LevelFilter default_level);

// A parsed filter text.
class EnvFilter {
 public:
  [[nodiscard]] static Result<EnvFilter> parse(std::string_view text);
  [[nodiscard]] bool enabled(logging::Level level, std::string_view target) const;
  [[nodiscard]] LevelFilter level_for(std::string_view target) const;
  // The most verbose level any event can pass.
  [[nodiscard]] LevelFilter max_level() const;

 private:
  struct Rule {
    std::string target;
    LevelFilter level;
  };
  std::vector<Rule> rules_;  // longest target first
  LevelFilter default_ = LevelFilter::Error;
};

// Builds and parses the filter; when the user directives make it invalid, writes the warning line to
// `warnings` (standard error in the sink) and falls back to the default and quiet directives.
[[nodiscard]] EnvFilter build_trace_filter(const std::vector<FilterDirective>& directives, LevelFilter default_level,
                                           std::string* warning_out = nullptr);

}  // namespace tolvane::trace_sink
