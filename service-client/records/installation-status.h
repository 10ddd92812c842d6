// What the privileged service reports of its build, its protocol and its installation: the data of
// "/version" and "/installation". Plain values, read from the service's replies and never written
// by the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::service_client::records {

struct ProtocolVersion {
  std::uint16_t epoch = 0;
  std::uint16_t revision = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

struct ProtocolInfo {
  std::string build_version;
  ProtocolVersion protocol;
  std::uint16_t min_client_revision = 0;
  friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

// The protocol this client speaks: epoch 2, revision 5, announced as "2.5".
inline constexpr ProtocolVersion kClientProtocol{2, 5};

// A service fits this client when it speaks the same epoch, at least this revision, and accepts
// this client's revision.
[[nodiscard]] constexpr bool protocol_compatible(const ProtocolInfo& info) {
  return info.protocol.epoch == kClientProtocol.epoch && info.protocol.revision >= kClientProtocol.revision &&
         info.min_client_revision <= kClientProtocol.revision;
}

// The service's verdict on one core executable, tagged by "state".
struct CoreReady {
  friend bool operator==(const CoreReady&, const CoreReady&) = default;
};
struct CoreMissing {
  friend bool operator==(const CoreMissing&, const CoreMissing&) = default;
};
struct CoreRejected {
  std::string reason;
  friend bool operator==(const CoreRejected&, const CoreRejected&) = default;
};
struct CoreDigestMismatch {
  friend bool operator==(const CoreDigestMismatch&, const CoreDigestMismatch&) = default;
};
using CoreAvailability = std::variant<CoreReady, CoreMissing, CoreRejected, CoreDigestMismatch>;

struct CoreInspection {
  std::string name;
  CoreAvailability availability;
  friend bool operator==(const CoreInspection&, const CoreInspection&) = default;
};

struct InstallationStatus {
  std::string service_sha256;
  ProtocolInfo protocol;
  std::vector<CoreInspection> cores;
  bool core_busy = false;  // the service has an active or recovering core session
  friend bool operator==(const InstallationStatus&, const InstallationStatus&) = default;
};

// One core executable named in an installation inspection.
struct ExpectedCore {
  std::string name;
  std::optional<std::string> sha256;
  friend bool operator==(const ExpectedCore&, const ExpectedCore&) = default;
};

}  // namespace tolvane::service_client::records
