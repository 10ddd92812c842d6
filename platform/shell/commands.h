// The command bridge: the front end calls a back-end command by name with JSON arguments, from one
// window, and gets a JSON answer or an error. Long commands report progress through channels the
// front end passes as arguments; a channel delivers its messages numbered and in order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/shell/answer.h"

namespace tolvane::platform::shell {

class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  // Sends the next message; numbering starts at 0. Fails once the front end has gone away.
  virtual Status send(Answer message) = 0;
};

struct CommandCall {
  std::string name;
  Json args;  // an object of named arguments
  std::string window_label;
  // The channel passed in argument `arg` (the front end sends it as a channel reference).
  std::function<std::shared_ptr<ProgressChannel>(const std::string& arg)> channel;
};

// An answer, or an error value (usually the error's text) the front end receives as a rejection.
using CommandResult = std::expected<Answer, Json>;
using CommandHandler = std::function<runtime::Task<CommandResult>(CommandCall)>;

}  // namespace tolvane::platform::shell
