/*
 * Converts requests and replies between plain values and Beast messages and moves them over a
 * connected socket, as coroutines or blocking. The coroutine entry points forward to templates
 * shared by both socket types; the blocking pair repeats the same steps on the calling thread.
 * Each read fills a buffer from `carry`, parses one response under its limits, then hands leftover
 * bytes back to `carry`, so reads on one socket must share one string and run one after another.
 * The tasks hold references: socket, request and `carry` must outlive them.
 */
#include "libs/transport/http-client.h"

#include <tuple>

#include <fmt/format.h>

#include "libs/transport/beast-messages.h"

namespace tolvane::transport {

using namespace detail;

namespace {

// Beast reads what the buffer's free room allows, and an empty buffer's is 512 bytes: a large reply
// read into it takes one system call per 512 bytes. With this much room each read takes up to 64 KiB.
constexpr std::size_t kReadRoomBytes = 64 * 1024;

beast::flat_buffer reply_buffer(const std::string& carry) {
  beast::flat_buffer buffer;
  // With 100 carried bytes this reserves 65,636, so copying them in still leaves the full 64 KiB
  // free.
  buffer.reserve(carry.size() + kReadRoomBytes);
  carry_in(carry, buffer);
  return buffer;
}

template <class Parser>
void set_limits(Parser& parser, const ReadLimits& limits) {
  parser.body_limit(limits.body_bytes);
  // Set before parsing starts: an answer to HEAD may announce 500 bytes and send none, and without
  // the skip the read would wait for them.
  if (limits.no_body) parser.skip(true);
}

// A body past the limit, with the size the reply announced when it announced one.
template <class Parser>
Error too_large(const Parser& parser, const ReadLimits& limits) {
  // A chunked body announces no size, so it gets the second message.
  if (auto announced = parser.content_length())
    return Error(ErrorKind::TooLarge,
                 fmt::format("the body announces {} bytes, over the limit of {}", *announced, limits.body_bytes));
  return Error(ErrorKind::TooLarge, fmt::format("the body goes past the limit of {} bytes", limits.body_bytes));
}

template <class Socket>
runtime::Task<WriteOutcome> write_counted_on(Socket& socket, const Request& request) {
  // The coroutine frame keeps the converted message alive while the write is suspended, since
  // Beast holds only a reference to it.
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
  auto buffer = reply_buffer(carry);
  http::response_parser<http::string_body> parser;
  set_limits(parser, limits);
  boost::system::error_code ec;
  if (limits.head_only) std::tie(ec, std::ignore) = co_await http::async_read_header(socket, buffer, parser, runtime::use_error_code);
  else std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, runtime::use_error_code);
  // Done before the error checks, so `carry` is updated on a failed read too.
  carry_out(buffer, carry);
  // Tested ahead of the general failure, which would lose the kind TooLarge.
  if (ec == http::error::body_limit) co_return std::unexpected(too_large(parser, limits));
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
  auto buffer = reply_buffer(carry);
  http::response_parser<http::string_body> parser;
  set_limits(parser, limits);
  boost::system::error_code ec;
  if (limits.head_only) http::read_header(socket, buffer, parser, ec);
  else http::read(socket, buffer, parser, ec);
  carry_out(buffer, carry);
  if (ec == http::error::body_limit) return std::unexpected(too_large(parser, limits));
  if (ec) return fail(ec.message());
  return from_beast(parser.release());
}

}  // namespace tolvane::transport
