// Turning the body of a controller reply into a record or into the client's failure.
//
// The controller client classifies each reply by status (200 to 299 is success), collects the whole
// body and hands it here with the request's URL. A body that does not read as the expected record
// becomes the decode failure "error decoding response body for url (URL)", whose cause is the JSON
// reader's message with its position. A failed reply's body is read as `ErrorResponse`; its message
// becomes the operation's failure, or, when the body is no `ErrorResponse`, the operation's own phrase
// followed by the decode failure's text. These steps are pure, so the client's tasks await only the
// collection of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core-controller/records/proxy.h"
#include "core-controller/records/version.h"
#include "libs/base/error.h"

namespace tolvane::core_controller {

[[nodiscard]] constexpr bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

// "error decoding response body for url (URL)", holding `cause` as its cause.
[[nodiscard]] Error decode_failure(std::string_view url, Error cause);

// Reads a collected body with `T::deserialize`, turning a reading error into the decode failure.
template <class T>
[[nodiscard]] Result<T> decode_reply_body(std::string_view body, std::string_view url) {
  auto record = T::deserialize(body);
  if (!record) return std::unexpected(decode_failure(url, std::move(record).error()));
  return record;
}

// The three shared readers of a collected body.
[[nodiscard]] Result<ProxyDelay> read_json_delay(std::string_view body, std::string_view url);
[[nodiscard]] Result<Proxy> read_json_proxy(std::string_view body, std::string_view url);
// The `message` of a failed reply's `ErrorResponse` (empty when it has none), or the decode failure.
[[nodiscard]] Result<std::string> read_json_response(std::string_view body, std::string_view url);

// The failure text of a failed reply: the core's message, or `phrase` (ending in "failed, ") followed by
// the decode failure's own text when the body is no `ErrorResponse`.
[[nodiscard]] std::string failed_reply_text(std::string_view phrase, const Result<std::string>& message);

// The delays the core measured for a group's members, by member name.
struct GroupDelays {
  std::unordered_map<std::string, std::uint32_t> delays;
  [[nodiscard]] static Result<GroupDelays> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const GroupDelays&, const GroupDelays&) = default;
};

}  // namespace tolvane::core_controller
