/*
 * Makes the client's errors and reads their variant back. The variant travels as the integer code
 * of an `Error` of kind Controller, which `mihomo_error_kind` accepts only within the enum's
 * range. Errors with a cause are built around it and given their kind afterwards; the others
 * consist of a single text.
 */
#include "core-controller/client/mihomo-error.h"

#include <array>

namespace tolvane::core_controller {
namespace {

// Taken from the last enumerator: ParseError is 12, so 13 codes are valid. A variant added after
// it must be named here, or its errors are not recognised.
constexpr std::size_t kKindCount = static_cast<std::size_t>(MihomoErrorKind::ParseError) + 1;

Error make(MihomoErrorKind kind, std::string text) {
  return Error(ErrorKind::Controller, std::move(text), static_cast<int>(kind));
}

}  // namespace

std::optional<MihomoErrorKind> mihomo_error_kind(const Error& error) {
  // The sign is tested before the cast, which would turn a negative code into a huge number.
  if (!error.is(ErrorKind::Controller) || error.code() < 0 || std::size_t(error.code()) >= kKindCount)
    return std::nullopt;
  return static_cast<MihomoErrorKind>(error.code());
}

Error missing_path_parameter(std::string_view name) {
  return make(MihomoErrorKind::MissingPathParameter, "Missing " + std::string(name) + " parameter");
}

Error io_error(std::string_view cause) {
  Error e{std::string(cause)};
  // The context becomes the displayed text, with the bare cause kept beneath it.
  e.context("I/O error: " + std::string(cause));
  e.set_kind(ErrorKind::Controller, static_cast<int>(MihomoErrorKind::Io));
  return e;
}

Error http_client_error(Error client_error) {
  // Changes the kind in place, since a new error would lose the causes.
  client_error.set_kind(ErrorKind::Controller, static_cast<int>(MihomoErrorKind::HttpClient));
  return client_error;
}

Error websocket_error(std::string_view text) {
  return make(MihomoErrorKind::Websocket, "Websocket error: " + std::string(text));
}

Error connection_not_found(std::string_view id) {
  return make(MihomoErrorKind::ConnectionNotFound, "Connection not found for the given id: " + std::string(id));
}

Error invalid_header_value() { return make(MihomoErrorKind::InvalidHeaderValue, "failed to parse header value"); }

Error timeout_error(std::string_view elapsed) {
  Error e("deadline has elapsed after " + std::string(elapsed));
  e.context("IPC send timeout");
  e.set_kind(ErrorKind::Controller, static_cast<int>(MihomoErrorKind::Timeout));
  return e;
}

Error method_not_supported(std::string_view method) {
  return make(MihomoErrorKind::MethodNotSupported, "The " + std::string(method) + " method not supported");
}

Error failed_response(std::string_view text) {
  return make(MihomoErrorKind::FailedResponse, "Failed Response, " + std::string(text));
}

}  // namespace tolvane::core_controller
