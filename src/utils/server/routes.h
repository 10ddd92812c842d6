// The embedded server's three routes: "/commands/visible" and "/commands/scheme", which a second
// start uses to hand its request over (guarded by the instance token), and "/commands/pac", the
// proxy auto-configuration script the system proxy points at (open to any local client).
//
// Matching is a pure decision over the request target and the token header, so the whole route
// matrix is tested without a socket; `answer_route` then acts on the decision: the flags, the
// hand-over tasks (started, never awaited, so the caller never waits for the window or the link)
// and the PAC text, asked of the server's `RouteServices` for every request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/task-type.h"
#include "src/utils/server/route-flags.h"
#include "src/utils/server/route-services.h"

namespace tolvane::utils::server {

inline constexpr std::string_view kInstanceTokenHeader = "x-instance-token";

// The built-in PAC script (121 bytes, three LF-ended lines); "%mixed-port%" is its placeholder. It is
// also the settings' default `pac_file_content`, so the route's fallback and a fresh setting agree.
inline constexpr std::string_view kDefaultPacScript =
    "function FindProxyForURL(url, host) {\n"
    "  return \"PROXY 127.0.0.1:%mixed-port%; SOCKS5 127.0.0.1:%mixed-port%; DIRECT;\";\n"
    "}\n";

struct RouteRequest {
  std::string_view target;                       // origin form "/path?query" (absolute form accepted)
  std::optional<std::string_view> token_header;  // the first "x-instance-token" value, raw bytes
};

struct RouteMatch {
  enum class Kind {
    Visible,        // token and path of the visible route
    Scheme,         // token, path and query of the scheme route; `link` holds "param"
    Pac,            // the PAC path, whatever the token header holds
    InvalidHeader,  // 400: the token header holds a byte that is neither a tab nor visible ASCII
    InvalidQuery,   // 400: the scheme route's query lacks "param", repeats it or cannot be read
    NotFound,       // 404: no path matched, or the token is absent or wrong
  };
  Kind kind = Kind::NotFound;
  std::string link{};
  friend bool operator==(const RouteMatch&, const RouteMatch&) = default;
};

// Tries the routes in the order visible, scheme, PAC; when none accepts, an invalid header beats
// an invalid query, which beats not found. The token is compared before the query is read.
[[nodiscard]] RouteMatch match_route(const RouteRequest& request, std::string_view instance_token);

// The "param" value of an application/x-www-form-urlencoded query (plus is a space, escapes are
// decoded, bytes that are not UTF-8 become U+FFFD); nullopt when it is missing or given twice.
[[nodiscard]] std::optional<std::string> scheme_query_param(std::string_view query);

// Every "%mixed-port%" replaced by the port in decimal.
[[nodiscard]] std::string fill_pac_script(std::string_view text, std::uint16_t port);

struct RouteAnswer {
  unsigned status = 404;
  std::string body;
  std::optional<std::string> content_type;  // absent: no Content-Type header
  friend bool operator==(const RouteAnswer&, const RouteAnswer&) = default;
};

// Acts on a match: 200 "ok" after starting the hand-over, 503 "starting" before the shell is
// ready, the PAC script or 503 "PAC endpoint is inactive", and the 400 and 404 answers.
// `flags` must outlive the answer.
[[nodiscard]] runtime::Task<RouteAnswer> answer_route(RouteMatch match, std::shared_ptr<RouteServices> services,
                                                      const RouteFlags& flags);

}  // namespace tolvane::utils::server
