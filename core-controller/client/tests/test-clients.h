// Controller clients for tests: one on the pipe a stand-in core serves, one on the TCP port of a
// scripted controller. Their own time limit is far beyond every wait of a test unless a test
// that reaches it names a shorter one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core-controller/client/mihomo.h"

namespace tolvane::core_controller::testing {

inline std::shared_ptr<Mihomo> client_on_pipe(const std::string& pipe) {
  MihomoSettings s;
  s.protocol = Protocol::LocalSocket;
  s.socket_path = pipe;
  s.client = *build_controller_client(s.protocol, s.socket_path);
  return Mihomo::create(std::move(s));
}

inline std::shared_ptr<Mihomo> client_on_tcp(std::uint16_t port, std::chrono::nanoseconds limit = std::chrono::hours(1)) {
  MihomoSettings s;
  s.protocol = Protocol::Http;
  s.external_host = "127.0.0.1";
  s.external_port = port;
  s.timeout = std::chrono::duration_cast<decltype(s.timeout)>(limit);
  s.client = *build_controller_client(Protocol::Http, std::nullopt);
  return Mihomo::create(std::move(s));
}

}  // namespace tolvane::core_controller::testing
