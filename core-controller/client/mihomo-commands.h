// The plugin's commands as the front end calls them ("plugin:mihomo|get_version"): one table of the
// 39 names, each with its mode and handler, over the one shared `Mihomo`.
//
// A handler reads its arguments in the table's order with the bridge's argument reader, refusing the
// call before anything is sent; then it calls one client operation and answers the record's JSON,
// null, or the client error's text as a JSON string. The three settings commands run inline, within
// the call; every other command runs as a task of its own on the shared runtime, so no call waits
// for another and none holds the thread that delivers calls.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/shell/commands.h"

namespace tolvane::core_controller {

class Mihomo;

enum class CommandMode : std::uint8_t {
  Inline,  // answered within the dispatcher's call: touches memory only
  Task,    // moved into a task of its own on the shared runtime
};

struct MihomoCommandRow {
  std::string_view name;
  CommandMode mode;
};

// The 39 commands in the plugin's order.
[[nodiscard]] std::span<const MihomoCommandRow> mihomo_command_table();

// Runs the command `call.name` (the plugin's own command name, without "plugin:mihomo|"); nothing
// when no command has that exact name, and then nothing is touched. A null `state` answers the
// unmanaged-state refusal naming `state`.
[[nodiscard]] std::optional<runtime::Task<platform::shell::CommandResult>> mihomo_invoke_handler(
    std::shared_ptr<Mihomo> state, platform::shell::CommandCall call);

// The text a connection id may not hold in a request path, or nothing for an id that may be sent:
// control characters (C0, DEL, C1), space, "?", "#", "/" and "%" would break the request line or send
// the DELETE to another path, and so would the empty id (the collection) and "." or "..".
[[nodiscard]] std::optional<std::string> connection_id_refusal(std::string_view id);

}  // namespace tolvane::core_controller
