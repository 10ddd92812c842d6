// The transport to the privileged service: HTTP/1.1 with JSON bodies over the local socket that
// stands in for the pipe "\\.\pipe\clash-zelto-service".
//
// Every operation builds its own client, proves the program with GET "/magic" and then sends its
// one request; no client or connection outlives the operation. The socket lives in a machine-wide
// folder that only root may write, and before anything is written on a connection the kernel's
// word on the server (SO_PEERCRED) is checked against the registered service, so a process that
// took the socket's place is never told anything. The handshake phrase is sent because the
// service asks for it, but it is neither proof nor secret: the service authorises owner-bound
// requests by the caller's uid, credentials, token file and session. Replies are judged by the
// envelope's code alone, never by the HTTP status.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/transport/http-message.h"
#include "platform/service-manager/service-manager.h"
#include "service-client/records/service-requests.h"

namespace tolvane::service_client {

inline constexpr std::string_view kServicePipe = R"(\\.\pipe\clash-zelto-service)";
// The handshake phrase the service expects in "X-IPC-Magic".
inline constexpr std::string_view kIpcMagic =
    "Here is the TolvaneVPN client greeting the Clash Zelto service on its local pipe; it is not secret.";
inline constexpr std::string_view kMagicHeader = "X-IPC-Magic";
inline constexpr std::string_view kProtocolHeader = "X-Clash-Zelto-Service-Protocol";
inline constexpr std::string_view kDigestHeader = "X-Service-Digest";
// The target of the transport's log lines.
inline constexpr std::string_view kLogTarget = "clash_zelto_service_ipc::client";
// Where the service's socket lives unless a setting or "TOLVANE_SERVICE_PIPE_DIR" says otherwise.
inline constexpr std::string_view kDefaultPipeFolder = "/run/tolvanevpn-service";

enum class ServiceIpcMethod { Get, Post, Put, Delete };
enum class ServiceIpcEndpoint {
  Version,
  Installation,
  Status,
  ClashLogs,
  ClashLogSnapshot,
  ClashStart,
  ClashStop,
  ClashStageRuntime,
  ClashRuntimeFile,
  SystemProxy,
  Writer,
  Magic,
};
[[nodiscard]] std::string_view method_name(ServiceIpcMethod method);
[[nodiscard]] std::string_view endpoint_path(ServiceIpcEndpoint endpoint);

struct IpcConfig {
  std::chrono::milliseconds default_timeout{50};  // the limit of a request that sets none
  std::size_t max_retries = 8;                     // attempts at a refused connection
  std::chrono::milliseconds retry_delay{150};      // the pause between two of them
  friend bool operator==(const IpcConfig&, const IpcConfig&) = default;
};
// What the start-up stores.
inline constexpr IpcConfig kStartupIpcConfig{std::chrono::seconds(1), 20, std::chrono::milliseconds(500)};

struct ServiceClientSettings {
  // The socket folder: this when set, else "TOLVANE_SERVICE_PIPE_DIR", else kDefaultPipeFolder.
  std::optional<std::filesystem::path> pipe_dir;
  platform::service_manager::ServiceManagerSettings service_manager;
  [[nodiscard]] std::filesystem::path pipe_folder() const;
};

// The client side's settings, handed to every operation: the socket and service manager folders
// and the stored `IpcConfig` (none until the start-up stores one). A client built before a change
// keeps its copy.
class ServiceIpc {
 public:
  explicit ServiceIpc(ServiceClientSettings settings = {}) : settings_(std::move(settings)) {}
  void set_ipc_config(IpcConfig config);
  [[nodiscard]] IpcConfig ipc_config() const;
  [[nodiscard]] const ServiceClientSettings& settings() const { return settings_; }

 private:
  ServiceClientSettings settings_;
  mutable std::mutex mu_;
  std::optional<IpcConfig> config_;
};

// The client of one operation, after its handshake. Idle connections are kept for its next
// request; a PUT always goes on a new one.
class ServiceIpcClient {
 public:
  ~ServiceIpcClient();
  ServiceIpcClient(const ServiceIpcClient&) = delete;
  ServiceIpcClient& operator=(const ServiceIpcClient&) = delete;

  // Sends one request within `limit` (else the default) and gives the complete reply, whatever its
  // status. JSON bodies are marked "application/json", on GET requests too.
  runtime::Task<Result<transport::Response>> send(transport::Request request,
                                                  std::optional<std::chrono::nanoseconds> limit = {});

  struct State;

 private:
  friend runtime::Task<Result<std::unique_ptr<ServiceIpcClient>>> connect_service_ipc(const ServiceIpc& ipc);
  explicit ServiceIpcClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Builds a client and makes the handshake; any complete reply to "/magic" completes it. Fails with
// "Failed to connect to IPC server: <the client's error>", logged as a warning.
runtime::Task<Result<std::unique_ptr<ServiceIpcClient>>> connect_service_ipc(const ServiceIpc& ipc);

// Appends ("X-Clash-Zelto-Service-Protocol", "2.5").
void with_protocol_header(transport::Request& request);

// The sequence of every owner-bound request: handshake, then the body with the protocol header.
// Gives the reply's body; the caller reads it with the endpoint's reader and judges its code.
runtime::Task<Result<std::string>> send_service_request(const ServiceIpc& ipc, ServiceIpcMethod method,
                                                        ServiceIpcEndpoint endpoint, records::ServiceRequest body,
                                                        std::optional<std::chrono::nanoseconds> limit = {});

}  // namespace tolvane::service_client
