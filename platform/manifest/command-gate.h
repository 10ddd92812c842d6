// The gate every IPC call of a page passes before it reaches a handler. Plugin commands need a grant
// of the permission tables for the calling window or webview; the program's own commands go to the
// dispatcher. Calls from a sub-frame, or from a page that is not the program's own, are refused
// outright: nothing of the front end calls from there, and a frame of another origin must not reach
// the back end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "platform/manifest/grant-table.h"

namespace tolvane::platform::manifest {

// The shells' internal command that fetches a channel's pending data; exempt like application commands.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Who is calling, as the shell knows it.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool top_frame = true;   // false for a call from a sub-frame
  bool own_origin = true;  // the page was served from the program's own asset table
};

enum class Route : std::uint8_t {
  Application,  // to the IPC dispatcher
  Plugin,       // to the plugin's handler, with the matching grants
};

struct Admission {
  Route route = Route::Application;
  std::string plugin;   // for Route::Plugin
  std::string command;  // the plugin's command name, or the application command
  std::vector<const Grant*> grants;  // matching grants in table order
};

class CommandGate {
 public:
  explicit CommandGate(const GrantTables& tables) : tables_(tables) {}

  // Admits or refuses one call; a refusal names the command and reaches no handler.
  [[nodiscard]] Result<Admission> admit(std::string_view command, const CallOrigin& origin) const;

  // The command scopes named by the admitted grants, then the plugin's global scope.
  [[nodiscard]] std::vector<const Scope*> scopes_of(const Admission& admission) const;

 private:
  const GrantTables& tables_;
};

// Whether a label (or any text) matches a glob pattern: "*" stands for any run of characters,
// "?" for one; matching is case-sensitive and covers the whole text.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Whether a value (an address for "url", a path for "path") is admitted by the scopes: some allow
// entry matches it and no deny entry does. A plain text entry counts as a path pattern.
[[nodiscard]] bool scopes_admit(const std::vector<const Scope*>& scopes, std::string_view field, std::string_view value);

}  // namespace tolvane::platform::manifest
