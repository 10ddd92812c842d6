#include "libs/transport/http-client.h"

#include <tuple>

#include "libs/transport/beast-messages.h"

namespace tolvane::transport {

using namespace detail;

namespace {

template <class Parser>
void set_limits(Parser& parser, const ReadLimits& limits) {
  parser.body_limit(limits.body_bytes);
  if (limits.no_body) parser.skip(true);
}

template <class Socket>
runtime::Task<WriteOutcome> write_counted_on(Socket& socket, const Request& request) {
  auto req = to_beast(request);
  auto [ec, n] = co_await http::async_write(socket, req, runtime::use_error_code);
  if (ec) co_return WriteOutcome{fail(ec.message()), n};
  co_return WriteOutcome{Status{}, n};
}

template <class Socket>
runtime::Task<Status> write_on(Socket& socket, const Request& request) {
  auto op = write_counted_on(socket, request);
  auto outcome = co_await std::move(op);
  co_return std::move(outcome.status);
}

template <class Socket>
runtime::Task<Result<Response>> read_on(Socket& socket, std::string& carry, ReadLimits limits) {
  beast::flat_buffer buffer;
  carry_in(carry, buffer);
  http::response_parser<http::string_body> parser;
  set_limits(parser, limits);
  boost::system::error_code ec;
  if (limits.head_only) std::tie(ec, std::ignore) = co_await http::async_read_header(socket, buffer, parser, runtime::use_error_code);
  else std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, runtime::use_error_code);
  carry_out(buffer, carry);
  if (ec == http::error::body_limit) co_return fail(ErrorKind::TooLarge, ec.message());
  if (ec) co_return fail(ec.message());
  co_return from_beast(parser.release());
}

}  // namespace

runtime::Task<Status> write_request(TcpSocket& socket, const Request& request) {
  return write_on(socket, request);
}
runtime::Task<Status> write_request(UnixSocket& socket, const Request& request) {
  return write_on(socket, request);
}
runtime::Task<WriteOutcome> write_request_counted(UnixSocket& socket, const Request& request) {
  return write_counted_on(socket, request);
}
runtime::Task<Result<Response>> read_response(TcpSocket& socket, std::string& carry, ReadLimits limits) {
  return read_on(socket, carry, limits);
}
runtime::Task<Result<Response>> read_response(UnixSocket& socket, std::string& carry, ReadLimits limits) {
  return read_on(socket, carry, limits);
}

Status write_request_now(TcpSocket& socket, const Request& request) {
  auto req = to_beast(request);
  boost::system::error_code ec;
  http::write(socket, req, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<Response> read_response_now(TcpSocket& socket, std::string& carry, ReadLimits limits) {
  beast::flat_buffer buffer;
  carry_in(carry, buffer);
  http::response_parser<http::string_body> parser;
  set_limits(parser, limits);
  boost::system::error_code ec;
  if (limits.head_only) http::read_header(socket, buffer, parser, ec);
  else http::read(socket, buffer, parser, ec);
  carry_out(buffer, carry);
  if (ec) return fail(ec.message());
  return from_beast(parser.release());
}

}  // namespace tolvane::transport
