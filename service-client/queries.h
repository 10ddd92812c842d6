// The questions the program asks the privileged service without changing anything there (its
// status, its version, its verdict on its installation and named cores) and the owner keys that
// name the controller pipe of a core the service runs for its owner.
//
// `PipeServiceQueries` answers the core-execution lock and the takeover check from the service and
// the service manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "service-client/records/service-replies.h"
#include "service-client/records/service-requests.h"
#include "service-client/service-ipc.h"
#include "service-client/service-queries.h"

namespace tolvane::service_client {

// GET "/status" with the credentials and a null payload: the envelope as the service sent it.
runtime::Task<Result<records::Response<records::ServiceStatusSnapshot>>> get_service_status(
    const ServiceIpc& ipc, records::OwnerCredentials credentials);
// GET "/version" with the handshake header alone: the envelope as sent.
runtime::Task<Result<records::Response<records::ProtocolInfo>>> get_service_version(const ServiceIpc& ipc);
// POST "/installation": the status of a code-0 reply with data; otherwise "installation inspection
// rejected: <message> (<code>)" or "service omitted installation status".
runtime::Task<Result<records::InstallationStatus>> inspect_installation(const ServiceIpc& ipc,
                                                                        std::vector<records::ExpectedCore> cores);

// An owner identity as a key: a number in decimal, a text as the SHA-256 of its bytes in hex.
using OwnerScopeIdentity = std::variant<std::uint32_t, std::string>;
[[nodiscard]] std::string owner_identity_key(const OwnerScopeIdentity& identity);
// "\\.\pipe\zelto-mihomo-production-" and the identity's key.
[[nodiscard]] std::string owner_scope_key(const OwnerScopeIdentity& identity);

class PipeServiceQueries final : public ServiceQueries {
 public:
  explicit PipeServiceQueries(std::shared_ptr<const ServiceIpc> ipc) : ipc_(std::move(ipc)) {}
  runtime::Task<Result<records::InstallationStatus>> inspect_installation(
      std::vector<records::ExpectedCore> cores) const override;
  [[nodiscard]] Status ensure_service_stopped() const override;
  [[nodiscard]] Result<bool> service_registered(std::string_view name) const override;

 private:
  std::shared_ptr<const ServiceIpc> ipc_;
};

}  // namespace tolvane::service_client
