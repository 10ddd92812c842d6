// The client side of HTTP/1.1 over a connected TCP or Unix socket: write a request, read a response.
//
// The caller owns the socket (so a time limit of its own can close it, which ends a pending write or
// read) and a `carry` string that keeps bytes read past one response for the next read on that
// socket. Failures carry the system's or the parser's text ("end of stream", "Connection reset by
// peer"); a body past the read's limit fails with the kind TooLarge. The blocking forms are for
// programs and tests that run no executor.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/transport/http-message.h"

namespace tolvane::transport {

struct ReadLimits {
  std::uint64_t body_bytes = 8 * 1024 * 1024;
  // The head alone: the body, if any, stays unread.
  bool head_only = false;
  // A response without a body, as the answer to HEAD is whatever its Content-Length says.
  bool no_body = false;
};

using TcpSocket = boost::asio::ip::tcp::socket;
using UnixSocket = boost::asio::local::stream_protocol::socket;

runtime::Task<Status> write_request(TcpSocket& socket, const Request& request);
runtime::Task<Status> write_request(UnixSocket& socket, const Request& request);
// As write_request, and tells how many bytes of the request left before the outcome: a request whose
// write failed with none sent never reached the peer and may be sent again elsewhere.
struct WriteOutcome {
  Status status;
  std::size_t sent = 0;
};
runtime::Task<WriteOutcome> write_request_counted(UnixSocket& socket, const Request& request);
runtime::Task<Result<Response>> read_response(TcpSocket& socket, std::string& carry, ReadLimits limits = {});
runtime::Task<Result<Response>> read_response(UnixSocket& socket, std::string& carry, ReadLimits limits = {});

// Blocking forms.
[[nodiscard]] Status write_request_now(TcpSocket& socket, const Request& request);
[[nodiscard]] Result<Response> read_response_now(TcpSocket& socket, std::string& carry, ReadLimits limits = {});

}  // namespace tolvane::transport
