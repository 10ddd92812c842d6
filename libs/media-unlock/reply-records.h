// The few JSON replies the checks read, each as a record of the one member its check uses.
//
// Every reply is read by the same rules on the strict reader: exactly one JSON value with only white
// space around it; an object whose member key occurs exactly once (other keys are skipped), or the
// positional form, a list of exactly one element; the member of its own type. Anything else fails
// with the reader's description, which the checks only log, if at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::media_unlock {

// The video site's play-address answer.
struct BilibiliResponse {
  std::int64_t code = 0;
};

// The token exchange's answer (Disney+).
struct TokenResponse {
  std::string refresh_token;
};

// The speed-test service's answer (Netflix): the countries of its servers.
struct FastLocation {
  std::string country;
};
struct FastTarget {
  FastLocation location;
};
struct FastResponse {
  std::vector<FastTarget> targets;
};

// The two device answers share a name and nothing else: each check reads its own key.
namespace bahamut {
struct DeviceResponse {
  std::string deviceid;
};
[[nodiscard]] Result<DeviceResponse> read_device_response(std::string_view body);
}  // namespace bahamut

namespace disney {
struct DeviceResponse {
  std::string assertion;
};
[[nodiscard]] Result<DeviceResponse> read_device_response(std::string_view body);
}  // namespace disney

[[nodiscard]] Result<BilibiliResponse> read_bilibili_response(std::string_view body);
[[nodiscard]] Result<TokenResponse> read_token_response(std::string_view body);
[[nodiscard]] Result<FastResponse> read_fast_response(std::string_view body);

}  // namespace tolvane::media_unlock
