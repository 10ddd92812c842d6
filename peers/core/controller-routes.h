// The stand-in core's REST controller: one request in, one reply out, with no I/O of its own.
//
// Paths are split into segments before percent-decoding, so a name whose slash was escaped stays one
// segment. Replies are the core's JSON (or no body for 204); refusals carry {"message": text}. The
// transport (Unix socket or TCP, with or without the secret) is the server's business, not this one's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peers/core/core-state.h"

namespace tolvane::peers::core {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::optional<Json> body;  // none: no body

  static Reply json(Json body, unsigned status = 200) { return Reply{status, std::move(body)}; }
  static Reply no_content() { return Reply{204, std::nullopt}; }
  static Reply error(unsigned status, std::string message) { return Reply{status, Json{{"message", std::move(message)}}}; }
};

// The path of a request target split into percent-decoded segments, and its form-decoded query.
struct Target {
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> query;
  [[nodiscard]] std::optional<std::string> param(std::string_view key) const;
};
[[nodiscard]] Target parse_target(std::string_view target);
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

class ControllerRoutes {
 public:
  explicit ControllerRoutes(CoreState& state) : state_(state) {}

  [[nodiscard]] Reply handle(const Request& request);

  // Loads another configuration file (PUT "/configs"); answers the refusal text on failure. The
  // default loads the file and replaces the state's configuration.
  std::function<std::optional<std::string>(const std::string& path)> reload;
  // Runs after a "/restart" reply has been sent.
  std::function<void()> restart;
  // "/version" is answered only from this request on, counting from 1 (503 before); 0: never.
  std::optional<std::uint32_t> version_from;

 private:
  Reply configs(const Request& request, const Target& target);
  Reply proxies(const Request& request, const Target& target);
  Reply groups(const Request& request, const Target& target);
  Reply providers(const Request& request, const Target& target);
  Reply connections(const Request& request, const Target& target);
  std::optional<std::string> reload_file(const std::string& path);

  CoreState& state_;
  std::uint32_t version_requests_ = 0;
};

}  // namespace tolvane::peers::core
