// The small records several controller operations share: the core's version reply, the error body of a
// failed controller reply, and readers for the enumerations that come as command arguments.
//
// `MihomoVersion` keeps the keys it does not list and writes them back after "version"; `ErrorResponse`
// keeps only its message and is never written. The argument readers take the front end's already
// parsed arguments, so their errors carry no position.
#pragma once

#include <string>
#include <string_view>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"
#include "libs/base/error.h"
#include "libs/json/value.h"

namespace tolvane::core_controller {

// The reply of "/version".
struct MihomoVersion {
  bool meta = false;
  std::string version;
  OtherFields other_fields;

  [[nodiscard]] static Result<MihomoVersion> deserialize(std::string_view body);
  // `meta`, then `version`, then the unlisted keys.
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
  friend bool operator==(const MihomoVersion&, const MihomoVersion&) = default;
};

// The body the core sends with a failed controller reply: an object with "message" (other keys read
// over and dropped) or a list holding the message alone.
struct ErrorResponse {
  std::string message;
  [[nodiscard]] static Result<ErrorResponse> deserialize(std::string_view body);
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// The "level" argument of the log stream: a JSON string, one of the ten accepted texts.
[[nodiscard]] Result<LogLevel> read_log_level_argument(const json::Value& value);
// The "channel" argument of the core upgrade: the channel's text, or an object whose one key names it
// with a null value.
[[nodiscard]] Result<CoreUpdateChannel> read_update_channel(const json::Value& value);

}  // namespace tolvane::core_controller
