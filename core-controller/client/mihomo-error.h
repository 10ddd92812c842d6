// The one error type of the core controller client, carried as an `Error` whose kind names the variant.
//
// Each variant has a fixed display text, which is what a failing plugin command hands the front end;
// keeping the variants as error kinds lets the back end's callers mix these failures with their own
// `Result`s and still tell a time-out from a refused reply without comparing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::core_controller {

enum class MihomoErrorKind : std::uint8_t {
  MissingPathParameter,  // "Missing NAME parameter"
  Io,                    // "I/O error: TEXT"
  HttpClient,            // the HTTP client error's own text
  Json,                  // the JSON error's own text
  Websocket,             // "Websocket error: TEXT"
  ConnectionNotFound,    // "Connection not found for the given id: ID"
  InvalidHeaderValue,    // "failed to parse header value"
  InvalidHeaderName,     // "invalid HTTP header name"
  Timeout,               // "IPC send timeout"
  MethodNotSupported,    // "The METHOD method not supported"
  FailedResponse,        // "Failed Response, TEXT"
  HttpError,             // the request-building error's own text
  ParseError,            // "Parse error, TEXT"
};

// The variant of an error raised by the client; nothing for any other error.
[[nodiscard]] std::optional<MihomoErrorKind> mihomo_error_kind(const Error& error);

[[nodiscard]] Error missing_path_parameter(std::string_view name);
// `cause` is the operating-system error text; it stays as the cause.
[[nodiscard]] Error io_error(std::string_view cause);
// Shows `client_error` itself and keeps its causes.
[[nodiscard]] Error http_client_error(Error client_error);
[[nodiscard]] Error websocket_error(std::string_view text);
[[nodiscard]] Error connection_not_found(std::string_view id);
[[nodiscard]] Error invalid_header_value();
[[nodiscard]] Error timeout_error(std::string_view elapsed);
[[nodiscard]] Error method_not_supported(std::string_view method);
[[nodiscard]] Error failed_response(std::string_view text);

}  // namespace tolvane::core_controller
