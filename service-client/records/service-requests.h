// The bodies the program sends to the privileged service: the owner-bound envelope
// `ServiceRequest` (credentials, the owner session when the caller holds one, the payload) and each
// endpoint's payload.
//
// A body is built as a JSON object value and written from it, so every object on the wire, nested
// ones included, lists its keys in ascending byte order whatever order the fields were set in.
// Writing cannot fail for these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service-client/records/installation-status.h"

namespace tolvane::service_client::records {

// Who owns the program's data: a user SID ({"Windows": {"sid"}}); the Unix form exists in the
// record but the program never builds it.
struct WindowsIdentity {
  std::string sid;
  friend bool operator==(const WindowsIdentity&, const WindowsIdentity&) = default;
};
struct UnixIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const UnixIdentity&, const UnixIdentity&) = default;
};
using OwnerIdentity = std::variant<WindowsIdentity, UnixIdentity>;

struct OwnerCredentials {
  OwnerIdentity identity;
  std::string app_data_dir;
  std::optional<std::string> token;  // 64 lower-case hexadecimal digits; the program always has one
};

struct OwnerSession {
  std::uint64_t generation = 0;
  std::string token;
  friend bool operator==(const OwnerSession&, const OwnerSession&) = default;
};

struct RuntimeAssetItem {
  std::string source;
  std::string destination;
};
struct RemoteProviderItem {
  std::string destination;
  std::string url;
};
struct RuntimeRequest {
  std::string yaml;
  std::vector<RuntimeAssetItem> assets;
  std::vector<RemoteProviderItem> remote_providers;
  std::string core_path;
};

struct ProxyDisabled {};
struct ProxyGlobal {
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
};
struct ProxyPac {
  std::string url;
};
using SystemProxyRequest = std::variant<ProxyDisabled, ProxyGlobal, ProxyPac>;

struct StartClashRequest {
  RuntimeRequest runtime;
  std::string proposed_session_token;
  std::optional<SystemProxyRequest> macos_proxy;  // the program always sends null
};

struct RuntimeFileRequest {
  std::string destination;
  std::uint64_t offset = 0;
};

struct WriterConfig {
  std::string directory;  // the program always sends ""
  std::uint64_t max_log_size = 0;
  std::uint64_t max_log_files = 0;
};

// The payload of one owner-bound request; none for the endpoints that carry null.
using ServicePayload =
    std::variant<std::monostate, StartClashRequest, RuntimeRequest, RuntimeFileRequest, SystemProxyRequest, WriterConfig>;

struct ServiceRequest {
  OwnerCredentials credentials;
  std::optional<OwnerSession> session;
  ServicePayload payload;
};

// The compact JSON text of a body.
[[nodiscard]] std::string write_service_request(const ServiceRequest& request);
// The "/installation" body: one {"name", "sha256"} per core, "[]" for none.
[[nodiscard]] std::string write_expected_cores(const std::vector<ExpectedCore>& cores);

}  // namespace tolvane::service_client::records
