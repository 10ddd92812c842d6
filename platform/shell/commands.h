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

namespace tolvane::platform::shell {

using Json = nlohmann::json;

class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  // Sends the next message; numbering starts at 0. Fails once the front end has gone away.
  virtual Status send(Json message) = 0;
};

struct CommandCall {
  std::string name;
  Json args;  // an object of named arguments
  std::string window_label;
  // The channel passed in argument `arg` (the front end sends it as a channel reference).
  std::function<std::shared_ptr<ProgressChannel>(const std::string& arg)> channel;
};

// A JSON answer, or an error value (usually the error's text) the front end receives as a rejection.
using CommandResult = std::expected<Json, Json>;
using CommandHandler = std::function<runtime::Task<CommandResult>(CommandCall)>;

// An answer its record's own writer already wrote as JSON text: the shells splice the text into
// their reply as it stands, so a large record is not parsed into a tree only to be written again.
// It travels as a binary value of its own subtype; `json_text` must be valid UTF-8.
[[nodiscard]] Json encoded_answer(std::string_view json_text);
[[nodiscard]] bool is_encoded_answer(const Json& value);
// The JSON text the page receives for `value`: an encoded answer's own text, anything else dumped
// with invalid UTF-8 (a core's log line, a file's bytes) as U+FFFD.
[[nodiscard]] std::string answer_text(const Json& value);
// `value` as a tree, for callers that read into an answer: an encoded answer parsed, anything else
// as it is.
[[nodiscard]] Json answer_tree(Json value);

}  // namespace tolvane::platform::shell
