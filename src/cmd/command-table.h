// The page's 93 commands as one table: name, kind, argument keys with their types, handler. The
// dispatcher, `invoke_handler`, finds a row by the name's byte length and then its bytes, reads the
// row's arguments in order through the bridge's argument reader (refusing the call before the body
// runs), and starts the body: a synchronous one on the calling thread, an asynchronous one moved
// whole into a task of its own on the shared runtime.
//
// A row whose subsystem is not built yet is named on the not-available list: it still reads its
// arguments, then rejects with "command `NAME` is not available yet". That list is the declared gap
// of the command layer; each subsystem that lands takes its names off it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/commands.h"

namespace tolvane::cmd {

class CommandServices;

using platform::shell::CommandCall;
using platform::shell::CommandResult;
using platform::shell::Json;

enum class CommandKind : std::uint8_t {
  Async,  // moved into a detached task on the shared runtime
  Sync,   // answered on the thread that delivered the call
};

enum class ArgType : std::uint8_t {
  Text,           // a string
  OptionalText,   // a string; null or a missing key is none
  Flag,           // a boolean
  Value,          // any JSON value (also a record whose reader is not built yet); the key must be there
  OptionalValue,  // any JSON value; a missing key is null
  Channel,        // a progress channel, "__CHANNEL__:ID"
};

// A record's own reader run on a `Value` argument before the body: its refusal is the call's
// invalid-arguments answer, so a body never sees a record it cannot read.
using RecordCheck = Status (*)(const json::Value&);

struct ArgKey {
  std::string_view key;
  ArgType type;
  RecordCheck check = nullptr;
};

// The arguments of one call, read by the row's argument keys; every value has passed its type's check.
class Args {
 public:
  void add(std::string_view key, Json value, std::shared_ptr<platform::shell::ProgressChannel> channel = nullptr);
  [[nodiscard]] const Json& value(std::string_view key) const;
  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] std::shared_ptr<platform::shell::ProgressChannel> channel(std::string_view key) const;

 private:
  struct Entry {
    std::string_view key;
    Json value;
    std::shared_ptr<platform::shell::ProgressChannel> channel;
  };
  [[nodiscard]] const Entry* find(std::string_view key) const;
  std::vector<Entry> entries_;
};

using SyncBody = CommandResult (*)(CommandServices&, const Args&);
using AsyncBody = runtime::Task<CommandResult> (*)(CommandServices&, Args);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  std::array<ArgKey, 3> args{};
  std::uint8_t arg_count = 0;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;

  [[nodiscard]] std::span<const ArgKey> arg_keys() const { return {args.data(), arg_count}; }
  [[nodiscard]] bool has_body() const { return sync || async; }
};

// The 93 rows, grouped by name length.
[[nodiscard]] std::span<const CommandRow> command_table();
// The row of exactly this name, or none. Only lengths that some command has are compared.
[[nodiscard]] const CommandRow* find_command(std::string_view name);
// The commands that answer "not available yet" at this stage.
[[nodiscard]] std::span<const std::string_view> not_available_commands();
[[nodiscard]] std::string not_available_text(std::string_view name);

// Takes the call when a row has its name and answers it through that row; nothing when no row has
// it (the caller answers "Command NAME not found"). `services` outlives every task started here.
[[nodiscard]] std::optional<runtime::Task<CommandResult>> invoke_handler(CommandServices& services, CommandCall call);

}  // namespace tolvane::cmd
