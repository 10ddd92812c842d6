// A page's call as both shells read it from one bridge message: {"kind", "id", "command", "args",
// "secret"}. The nesting of a message is bounded while its text is read, so whatever a page sends is
// answered, and no later copy or write of its arguments goes deeper than the bound.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::platform::shell {

// Lists and objects nested more deeply than this (the message itself is the first level) are not
// taken: deeper than any command's arguments go, and what the argument readers refuse anyway.
inline constexpr int kMessageDepthLimit = 128;

struct BridgeCall {
  std::uint64_t id = 0;
  std::string kind;     // "" when absent or not a text
  std::string command;  // "" when absent
  nlohmann::json args = nlohmann::json::object();
  std::string secret;   // "" when absent or not a text
  // When set, the call is not run: it is answered with this error.
  std::optional<std::string> refusal;
};

// The call in `text`; nothing when it is not an object with an unsigned "id", which leaves nothing
// to answer. A message nested too deeply or whose "command" is not a text comes back refused.
[[nodiscard]] std::optional<BridgeCall> read_bridge_call(std::string_view text);

// The channel references among a call's arguments ("__CHANNEL__:" and the channel's number), by
// argument name.
[[nodiscard]] std::map<std::string, std::uint64_t> channel_arguments(const nlohmann::json& args);

}  // namespace tolvane::platform::shell
