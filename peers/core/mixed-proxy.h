// The stand-in core's mixed port: a plain forwarding HTTP proxy.
//
// It takes absolute-URI requests ("GET http://host:port/path") and CONNECT tunnels and forwards them
// as they are: no rules, no outbound proxies, no SOCKS. It forwards only to loopback addresses, so a
// stand-in that is left running can never carry anyone's traffic off the machine. Each forwarded
// exchange shows up as a connection of the core, with its bytes counted and closable; a test can have
// the head of every request it receives logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "libs/base/error.h"
#include "peers/core/core-state.h"

namespace tolvane::peers::core {

class MixedProxy {
 public:
  using LogFn = std::function<void(const std::string& level, const std::string& text)>;
  MixedProxy(boost::asio::io_context& io, CoreState& state, LogFn log);
  ~MixedProxy();
  MixedProxy(const MixedProxy&) = delete;
  MixedProxy& operator=(const MixedProxy&) = delete;

  // Listens on 127.0.0.1 (the port may be 0); answers the port. A second call moves the listener.
  [[nodiscard]] Result<std::uint16_t> listen(std::uint16_t port);
  void close();
  // Appends every request the port takes (CONNECT included) to `file` as one JSON line before it is
  // handled: its request line, method, target, headers in order and body (request-log.h).
  void log_requests(std::filesystem::path file);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "http://host:port/path?q" into host, port (80 when absent) and origin-form target.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};
[[nodiscard]] Result<ProxyTarget> parse_absolute_uri(std::string_view uri);
// Splits "host:port" (or "[v6]:port") of a CONNECT request.
[[nodiscard]] Result<ProxyTarget> parse_authority(std::string_view authority, std::uint16_t default_port);

}  // namespace tolvane::peers::core
