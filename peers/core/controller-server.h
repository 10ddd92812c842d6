// The controller's transports: the Unix socket that stands in for the controller pipe, and the TCP
// endpoint that "external-controller" names.
//
// Both serve the same REST routes and the four WebSocket streams (one frame a second, the first at
// once). Over TCP a secret guards every request: REST carries it as "Authorization: Bearer", a
// WebSocket upgrade as the "token" query parameter. Over the socket no secret is asked for; instead the
// socket file belongs to the owners the client named and every peer's uid is checked on accept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "libs/base/error.h"
#include "peers/core/controller-routes.h"
#include "peers/core/test-record.h"

namespace tolvane::peers::core {

// How the controller paces some replies, as a loaded or failing core would.
struct ReplyPacing {
  std::uint32_t fail_selections = 0;  // the first N selections answer 500 with `fail_selection_text`
  std::string fail_selection_text;
  std::uint32_t slow_probe_ms = 0;     // delay tests and health checks answer after this long
  std::uint32_t providers_after_ms = 0;  // the proxy providers' list answers after this long
};

class ControllerServer {
 public:
  ControllerServer(boost::asio::io_context& io, CoreState& state, ControllerRoutes& routes);
  ~ControllerServer();
  ControllerServer(const ControllerServer&) = delete;
  ControllerServer& operator=(const ControllerServer&) = delete;

  // Creates the socket file (a stale one left by a dead core is replaced; a live one is refused),
  // gives it to the single non-root owner among `owners` (mode 0600) and accepts only peers whose uid
  // is one of `owners`.
  [[nodiscard]] Status listen_unix(const std::filesystem::path& path, std::vector<uid_t> owners);
  // Listens on a loopback address; answers the port (the file may ask for port 0).
  [[nodiscard]] Result<std::uint16_t> listen_tcp(const std::string& host, std::uint16_t port, std::string secret);
  // Closes the listeners and removes the socket file.
  void close();

  // Serves the test-only routes under "/test/" and records every stream in `record`:
  //   GET  /test/record            the record (streams opened, their levels, which are open)
  //   POST /test/break-streams     cuts every open stream; answers {"broken": count}; with
  //                                "?with=error" each stream first gets a text frame that is not UTF-8
  //   POST /test/connections       opens a synthetic connection ({"host"} optional); answers {"id"}
  //   POST /test/fail-next-start   makes the next start fail with the body's text (needs
  //                                `fail_start_file`, the TOLVANE_CORE_FAIL_START_FILE knob)
  //   GET  /test/in-flight         the delay tests and health checks being answered now and the
  //                                most at once so far: {"now", "most"}
  void enable_test_routes(TestRecord& record, std::optional<std::filesystem::path> fail_start_file);
  // Appends every request that reaches the controller, before any check, to `file` as one JSON line:
  // {"method", "target" (as received), "headers" (name and value pairs in order), "body"}.
  void log_requests(std::filesystem::path file);
  void pace(ReplyPacing pacing);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::peers::core
