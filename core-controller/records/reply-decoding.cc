/*
 * Decodes collected reply bodies and words the failures. A reading error passes through
 * `decode_failure`, which adds the URL, and travels on as an unexpected result;
 * `failed_reply_text` then turns the outcome of `read_json_response` into one text.
 */
#include "core-controller/records/reply-decoding.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

Error decode_failure(std::string_view url, Error cause) {
  // The cause itself is extended and returned, so the reader's error stays inside the decode
  // failure.
  cause.context("error decoding response body for url (" + std::string(url) + ")");
  cause.set_kind(ErrorKind::Decode);
  return cause;
}

Result<ProxyDelay> read_json_delay(std::string_view body, std::string_view url) {
  return decode_reply_body<ProxyDelay>(body, url);
}

Result<Proxy> read_json_proxy(std::string_view body, std::string_view url) {
  auto proxy = deserialize_core_proxy_json(body);
  // Wrapped by hand because this reader is a free function, while `decode_reply_body` calls
  // `T::deserialize`.
  if (!proxy) return std::unexpected(decode_failure(url, std::move(proxy).error()));
  return proxy;
}

Result<std::string> read_json_response(std::string_view body, std::string_view url) {
  auto reply = decode_reply_body<ErrorResponse>(body, url);
  if (!reply) return std::unexpected(std::move(reply).error());
  return std::move(reply->message);
}

std::string failed_reply_text(std::string_view phrase, const Result<std::string>& message) {
  // A message that was read is used alone, even when empty; `phrase` appears only with a decode
  // failure.
  if (message) return *message;
  return std::string(phrase) + message.error().message();
}

Result<GroupDelays> GroupDelays::deserialize(std::string_view body) {
  return json::Cursor::run<GroupDelays>(body, [](json::Cursor& c) {
    GroupDelays g;
    c.begin_object("a map");
    std::string_view key;
    while (c.next_key(key)) {
      std::string name(key);
      std::uint32_t delay = 0;
      read_field(c, delay);
      // For a member named twice the later delay wins.
      g.delays.insert_or_assign(std::move(name), delay);
    }
    c.end_object();
    return g;
  });
}

std::string GroupDelays::to_json() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, delay] : delays) {
    json_out::key(out, name, first);
    first = false;
    json_out::unsigned_int(out, delay);
  }
  out.push_back('}');
  return out;
}

}  // namespace tolvane::core_controller
