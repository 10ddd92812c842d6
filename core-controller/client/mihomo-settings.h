// What the core controller client is configured with, and the snapshot every request and stream takes.
//
// `MihomoSettings` is immutable once published: a change copies it, alters one field and publishes the
// copy, so a request in flight keeps the endpoint, secret and HTTP client it started with. Copies share
// the HTTP client; only a new socket path builds a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::core_controller {

// How the controller is reached.
enum class Protocol : std::uint8_t {
  Http = 0,         // TCP to external_host:external_port
  LocalSocket = 1,  // the controller's pipe, a Unix socket in the private runtime folder
};

inline constexpr std::uint16_t kDefaultControllerPort = 9090;

class ControllerHttpClient;

// What the program hands the client when it registers it.
struct MihomoConfig {
  std::optional<std::string> socket_path;  // pipe name ("\\.\pipe\NAME") for Protocol::LocalSocket
  std::optional<std::string> external_host;
  std::optional<std::string> secret;  // sent only over TCP
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  std::optional<std::uint16_t> external_port;  // absent means 9090
  Protocol protocol = Protocol::LocalSocket;
};

struct MihomoSettings {
  std::optional<std::string> external_host;
  std::optional<std::string> secret;
  std::optional<std::string> socket_path;
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  std::shared_ptr<const ControllerHttpClient> client;
  std::optional<std::uint16_t> external_port;
  Protocol protocol = Protocol::LocalSocket;
};

}  // namespace tolvane::core_controller
