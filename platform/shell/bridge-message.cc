/*
 * Parses a page's message into a call and picks the channel numbers out of its arguments. The id
 * is settled first, since a refusal can only be sent back to a call that has one. Kind and secret
 * are filled in before the refusal checks, so a refused call still carries them.
 */
#include "platform/shell/bridge-message.h"

#include <charconv>

#include <fmt/format.h>

namespace tolvane::platform::shell {

using Json = nlohmann::json;

namespace {

std::string text_member(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<BridgeCall> read_bridge_call(std::string_view text) {
  // nlohmann reads without recursion; a list or object past the bound is dropped where it starts,
  // so what is kept is shallow enough for every recursive copy and write after this.
  bool too_deep = false;
  // The message itself starts at depth 0, so a list starting at depth 127 is level 128 and kept,
  // while one at depth 128 is dropped and flagged.
  auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMessageDepthLimit) {
      too_deep = true;
      return false;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which fails the object test
  // below.
  Json msg = Json::parse(text, bound, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) return std::nullopt;

  BridgeCall call;
  call.id = id->get<std::uint64_t>();
  call.kind = text_member(msg, "kind");
  call.secret = text_member(msg, "secret");
  if (too_deep) {
    call.refusal = fmt::format("the message nests lists or objects deeper than {} levels", kMessageDepthLimit);
    return call;
  }
  if (auto command = msg.find("command"); command != msg.end()) {
    if (!command->is_string()) {
      call.refusal = fmt::format("the command name is not a text but a {}", command->type_name());
      return call;
    }
    call.command = command->get<std::string>();
  }
  // Without this member the arguments stay an empty object; a null or a list is taken as it came.
  if (auto args = msg.find("args"); args != msg.end()) call.args = std::move(*args);
  return call;
}

std::map<std::string, std::uint64_t> channel_arguments(const Json& args) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  std::map<std::string, std::uint64_t> out;
  if (!args.is_object()) return out;
  for (const auto& [name, value] : args.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kPrefix)) continue;
    std::uint64_t id = 0;
    const char* begin = text.data() + kPrefix.size();
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(begin, end, id);
    // The number must fill the rest of the text: "__CHANNEL__:12" gives 12, while
    // "__CHANNEL__:12x" or a value beyond 64 bits is skipped without an error.
    if (ec == std::errc() && at == end && at != begin) out.emplace(name, id);
  }
  return out;
}

}  // namespace tolvane::platform::shell
