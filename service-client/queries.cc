/*
 * Puts read-only questions to the service over its IPC connection and derives the keys that name
 * an owner's core pipe. Each request coroutine sends one message, returns transport errors as they
 * are and leaves decoding to the record readers. The status and version calls hand back the whole
 * envelope for the caller to judge, while the installation call also checks the code and unwraps
 * the data. The query class at the end forwards to these functions and to the service manager,
 * using one shared IPC object.
 */
#include "service-client/queries.h"


#include <fmt/format.h>

#include "platform/pipe/pipe-path.h"
#include "service-client/registered-service.h"

namespace tolvane::service_client {

runtime::Task<Result<records::Response<records::ServiceStatusSnapshot>>> get_service_status(
    const ServiceIpc& ipc, records::OwnerCredentials credentials) {
  records::ServiceRequest body{std::move(credentials), std::nullopt, std::monostate{}};
  auto op = send_service_request(ipc, ServiceIpcMethod::Get, ServiceIpcEndpoint::Status, std::move(body));
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply).error());
  co_return records::read_status_response(*reply);
}

runtime::Task<Result<records::Response<records::ProtocolInfo>>> get_service_version(const ServiceIpc& ipc) {
  auto connect = connect_service_ipc(ipc);
  auto client = co_await std::move(connect);
  if (!client) co_return fail(std::move(client).error());
  transport::Request request;
  request.method = "GET";
  request.target = std::string(endpoint_path(ServiceIpcEndpoint::Version));
  request.fields.add(std::string(kMagicHeader), std::string(kIpcMagic));
  auto op = (*client)->send(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply).error());
  co_return records::read_version_response(reply->body);
}

runtime::Task<Result<records::InstallationStatus>> inspect_installation(const ServiceIpc& ipc,
                                                                        std::vector<records::ExpectedCore> cores) {
  auto body = records::write_expected_cores(cores);
  auto connect = connect_service_ipc(ipc);
  auto client = co_await std::move(connect);
  if (!client) co_return fail(std::move(client).error());
  transport::Request request;
  request.method = "POST";
  request.target = std::string(endpoint_path(ServiceIpcEndpoint::Installation));
  with_protocol_header(request);
  request.fields.add(std::string(kMagicHeader), std::string(kIpcMagic));
  request.fields.add(std::string(kDigestHeader), "false");
  request.body = std::move(body);
  // This request passes its own 30 seconds to send, where the version request leaves the argument
  // out. The takeover check wraps the whole call in a shorter limit of one second.
  auto op = (*client)->send(std::move(request), std::chrono::seconds(30));
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply).error());
  // The client is let go as soon as the reply has arrived; the reply is a separate value, so the
  // decoding below does not need it.
  client->reset();
  auto envelope = records::read_installation_response(reply->body);
  if (!envelope) co_return fail(std::move(envelope).error());
  // The code is tested before the data, so a rejection that also carries a status is still an
  // error.
  if (envelope->code != 0)
    co_return fail(fmt::format("installation inspection rejected: {} ({})", envelope->message, envelope->code));
  if (!envelope->data) co_return fail("service omitted installation status");
  co_return std::move(*envelope->data);
}

// The number 1000 becomes "1000", whereas a text of any length becomes 64 hex digits, so its
// characters never reach the pipe name directly.
std::string owner_identity_key(const OwnerScopeIdentity& identity) {
  if (const auto* number = std::get_if<std::uint32_t>(&identity)) return std::to_string(*number);
  const auto& text = std::get<std::string>(identity);
  return platform::pipe::sha256_hex(text);
}

// The raw string keeps the backslashes literal. Identity 1000 gives
// \\.\pipe\zelto-mihomo-production-1000.
std::string owner_scope_key(const OwnerScopeIdentity& identity) {
  return std::string(R"(\\.\pipe\zelto-mihomo-)") + "production-" + owner_identity_key(identity);
}

runtime::Task<Result<records::InstallationStatus>> PipeServiceQueries::inspect_installation(
    std::vector<records::ExpectedCore> cores) const {
  // The called function takes the IPC object by reference, so this local copy of the pointer keeps
  // it alive across the await even if the query object goes away meanwhile.
  auto ipc = ipc_;
  co_return co_await service_client::inspect_installation(*ipc, std::move(cores));
}

Status PipeServiceQueries::ensure_service_stopped() const {
  // The namespace qualifier is needed: without it, name lookup would stop at this class's member
  // of the same name.
  return service_client::ensure_service_stopped(ipc_->settings().service_manager);
}

Result<bool> PipeServiceQueries::service_registered(std::string_view name) const {
  return is_service_registered(ipc_->settings().service_manager, name);
}

}  // namespace tolvane::service_client
