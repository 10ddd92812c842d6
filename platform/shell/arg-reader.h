// The dispatcher's argument reader: a command's arguments taken from the call one key at a time, in
// the command's own order, with the bridge's refusal texts.
//
// Each read answers the value, or a placeholder once a read has failed; the first failure is kept and
// every later read is skipped, so a handler reads all its arguments and then looks at `refusal()`
// once, before it touches anything. Every refusal reads "invalid args `KEY` for command `NAME`: WHY",
// WHY being "command NAME missing required key KEY" for an absent key, the JSON reader's own text for
// a value of the wrong kind or range ("invalid value: integer `70000`, expected u16"), or the bytes
// and channel texts below. Optional values take null or an absent key as not given.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/json/value.h"
#include "platform/shell/commands.h"

namespace tolvane::platform::shell {

// What an unmatched command answers, in the shell and in the program alike.
[[nodiscard]] Json command_not_found(std::string_view name);

class ArgReader {
 public:
  // `command` is the name the refusals show: the command's own, without any plugin prefix.
  ArgReader(const CommandCall& call, std::string_view command) : call_(call), command_(command) {}

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool flag(std::string_view key);
  // A whole JSON number within T's range.
  template <std::unsigned_integral T>
  T whole(std::string_view key) {
    return read<T>(key, [](const json::Value& v) { return json::read_int<T>(v); }).value_or(T{});
  }
  template <std::unsigned_integral T>
  std::optional<T> optional_whole(std::string_view key) {
    auto v = read_optional<T>(key, [](const json::Value& v) { return json::read_int<T>(v); });
    return v ? *v : std::nullopt;
  }
  // A UUID in any case, hyphenated or as 32 digits; answered in lower-case hyphenated form.
  std::string uuid(std::string_view key);
  // Any JSON value, null included; only an absent key is refused.
  Json any(std::string_view key);
  // Any JSON value; an absent key reads as null.
  Json optional_any(std::string_view key);
  // The progress channel the page passed as "__CHANNEL__:ID".
  std::shared_ptr<ProgressChannel> channel(std::string_view key);
  // A value of a type whose reader works on the JSON model (an enumeration's texts, say).
  template <class T, class Read>
  std::optional<T> with(std::string_view key, Read read_value) {
    return read<T>(key, read_value);
  }

  // The first refusal, as the JSON string the call answers with.
  [[nodiscard]] const std::optional<Json>& refusal() const { return refusal_; }

 private:
  // The value under `key`, or nothing after recording the refusal; nullptr for an absent key only
  // when `absent_ok`.
  std::optional<const Json*> member(std::string_view key, bool absent_ok);
  void refuse(std::string_view key, std::string_view why);

  template <class T, class Read>
  std::optional<T> read(std::string_view key, const Read& read_value) {
    auto m = member(key, false);
    if (!m) return std::nullopt;
    Result<T> r = read_value(json::from_nlohmann(**m));
    if (!r) {
      refuse(key, r.error().message());
      return std::nullopt;
    }
    return std::move(*r);
  }
  template <class T, class Read>
  std::optional<std::optional<T>> read_optional(std::string_view key, const Read& read_value) {
    auto m = member(key, true);
    if (!m) return std::nullopt;
    // Built in place: a copied empty inner optional is a read of its unset value to g++ 12 at -O2.
    if (*m == nullptr || (*m)->is_null()) return std::optional<std::optional<T>>(std::in_place);
    Result<T> r = read_value(json::from_nlohmann(**m));
    if (!r) {
      refuse(key, r.error().message());
      return std::nullopt;
    }
    return std::optional<std::optional<T>>(std::in_place, std::move(*r));
  }

  const CommandCall& call_;
  std::string_view command_;
  std::optional<Json> refusal_;
};

}  // namespace tolvane::platform::shell
