/*
 * Takes typed arguments out of one command call and remembers the first thing wrong with them. The
 * typed reads go through the member lookup, which checks for an earlier refusal before anything
 * else, and then through a JSON reader whose error becomes the refusal. Placeholders such as an
 * empty text or false look like real values, so a handler must check the refusal before using what
 * it read. The reader holds a reference to the call and a view of the command name; both must
 * outlive it.
 */
#include "platform/shell/arg-reader.h"

#include <fmt/format.h>

namespace tolvane::platform::shell {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, hyphenated 8-4-4-4-12 or not at all, as lower-case hyphenated text.
std::optional<std::string> canonical_uuid(std::string_view text) {
  // The length alone picks the form, 36 or 32 characters; the loop then holds the text to that
  // form.
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      out += '-';
      continue;
    }
    int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    out += "0123456789abcdef"[d];
    // Input positions 7, 11, 15 and 19 end the groups of 8, 4, 4 and 4 digits, which puts the
    // hyphens at output positions 8, 13, 18 and 23.
    if (!hyphenated && (i == 7 || i == 11 || i == 15 || i == 19)) out += '-';
  }
  return out;
}

// "__CHANNEL__:" and a decimal u32 with an optional leading plus sign.
bool is_channel_reference(std::string_view text) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295, and at most 9999999999 fits easily in 64 bits, so the
  // sum below can't wrap before the range check. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n <= 0xFFFFFFFFu;
}

}  // namespace

Json command_not_found(std::string_view name) { return Json(fmt::format("Command {} not found", name)); }

void ArgReader::refuse(std::string_view key, std::string_view why) {
  // Keeps the earliest refusal; later ones are dropped.
  if (!refusal_) refusal_ = Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

// Has three outcomes: nothing when refused, a null pointer for a permitted absent key, or a
// pointer into the call's own arguments. Arguments that are not an object count as lacking the
// key.
std::optional<const Json*> ArgReader::member(std::string_view key, bool absent_ok) {
  if (refusal_) return std::nullopt;
  const Json& args = call_.args;
  if (args.is_binary()) {
    refuse(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                            key));
    return std::nullopt;
  }
  if (args.is_object())
    if (auto it = args.find(key); it != args.end()) return &*it;
  if (absent_ok) return static_cast<const Json*>(nullptr);
  refuse(key, fmt::format("command {} missing required key {}", command_, key));
  return std::nullopt;
}

std::string ArgReader::text(std::string_view key) {
  return read<std::string>(key, [](const json::Value& v) { return json::read_string(v); }).value_or("");
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  auto v = read_optional<std::string>(key, [](const json::Value& v) { return json::read_string(v); });
  // The outer optional is empty after a refusal, the inner one when no value was given; both come
  // out as nothing.
  return v ? *v : std::nullopt;
}

bool ArgReader::flag(std::string_view key) {
  return read<bool>(key, [](const json::Value& v) { return json::read_bool(v); }).value_or(false);
}

std::string ArgReader::uuid(std::string_view key) {
  auto read_uuid = [](const json::Value& v) -> Result<std::string> {
    auto text = json::read_string(v);
    if (!text) return text;
    if (auto id = canonical_uuid(*text)) return *id;
    return std::unexpected(json::invalid_value(v, "a UUID"));
  };
  return read<std::string>(key, read_uuid).value_or("");
}

Json ArgReader::any(std::string_view key) {
  auto m = member(key, false);
  // The double dereference is sound because a lookup that doesn't permit absence never yields a
  // null pointer.
  return m ? **m : Json();
}

Json ArgReader::optional_any(std::string_view key) {
  auto m = member(key, true);
  return m && *m ? **m : Json();
}

std::shared_ptr<ProgressChannel> ArgReader::channel(std::string_view key) {
  auto m = member(key, false);
  if (!m) return nullptr;
  const Json& v = **m;
  std::shared_ptr<ProgressChannel> opened;
  // The opener is called only for a well-formed reference and only if the call carries one; a null
  // result from it is refused like a malformed value.
  if (v.is_string() && is_channel_reference(v.get_ref<const std::string&>()) && call_.channel)
    opened = call_.channel(std::string(key));
  if (!opened) {
    std::string shown = v.is_string() ? v.get<std::string>() : v.dump();
    refuse(key, fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", shown));
  }
  return opened;
}

}  // namespace tolvane::platform::shell
