/*
 * Carries one HTTP request to the service and brings back its reply. send_service_request first
 * calls connect_service_ipc, which checks the socket folder, fills a State and sends the
 * handshake, and then sends the caller's request through the same client. Both go through send,
 * which sets the deadline, and exchange, which takes an idle connection or has new_connection open
 * and verify one. The State is shared between the client and a running exchange, and its idle list
 * lets the request reuse the handshake's connection.
 */
#include "service-client/service-ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/transport/http-client.h"
#include "platform/pipe/pipe-path.h"
#include "service-client/records/installation-status.h"
#include "service-client/registered-service.h"

namespace tolvane::service_client {

namespace fs = std::filesystem;
using transport::UnixSocket;

namespace {

constexpr std::chrono::milliseconds kBusyRetry{5};

// ENOENT, for example, reads "No such file or directory (os error 2)". Callers pass errno before
// another system call can overwrite it.
Error os_error(int code) { return Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

// Doubled braces are fmt's escape for literal ones; the default config reads "IpcConfig {
// default_timeout: 50ms, max_retries: 8, retry_delay: 150ms }".
std::string config_text(const IpcConfig& c) {
  return fmt::format("IpcConfig {{ default_timeout: {}ms, max_retries: {}, retry_delay: {}ms }}",
                     c.default_timeout.count(), c.max_retries, c.retry_delay.count());
}

// The folder must be a real folder that root owns and nobody else may write: otherwise anyone could
// put a socket of their own where the service's belongs.
Status check_pipe_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test
  // below, even when it leads to a proper folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error(errno));
  // Mode 0755 passes; 0775 fails on the group's write bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("service pipe folder {} is not a folder owned and writable by root alone", folder.string()));
  return {};
}

}  // namespace

std::string_view method_name(ServiceIpcMethod method) {
  switch (method) {
    case ServiceIpcMethod::Get: return "GET";
    case ServiceIpcMethod::Post: return "POST";
    case ServiceIpcMethod::Put: return "PUT";
    case ServiceIpcMethod::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumeration.
  return "GET";
}

std::string_view endpoint_path(ServiceIpcEndpoint endpoint) {
  // Indexed by the enumerator's value, so the order must match ServiceIpcEndpoint: Version is 0
  // and gives "/version", Magic is 11 and gives "/magic". A new endpoint needs its entry at the
  // same position in both.
  static constexpr std::string_view paths[] = {"/version",
                                               "/installation",
                                               "/status",
                                               "/clash/logs",
                                               "/clash/log-snapshot",
                                               "/clash/start",
                                               "/clash/stop",
                                               "/clash/stage-runtime",
                                               "/clash/runtime-file",
                                               "/system-proxy",
                                               "/writer",
                                               "/magic"};
  return paths[static_cast<std::size_t>(endpoint)];
}

fs::path ServiceClientSettings::pipe_folder() const {
  if (pipe_dir) return *pipe_dir;
  // An empty variable counts as unset. It is read on each call, so a change shows at the next
  // connect.
  if (const char* env = std::getenv("TOLVANE_SERVICE_PIPE_DIR"); env && *env) return env;
  return fs::path(kDefaultPipeFolder);
}

void ServiceIpc::set_ipc_config(IpcConfig config) {
  std::lock_guard lock(mu_);
  config_ = config;
}

IpcConfig ServiceIpc::ipc_config() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock; until a config is stored, the built-in defaults apply.
  return config_.value_or(IpcConfig{});
}

// What a client and its running exchanges share. The config is the copy taken at connect time, and
// each socket in the idle list is owned by it until an exchange takes it out.
struct ServiceIpcClient::State {
  fs::path socket_path;
  IpcConfig config;
  platform::service_manager::ServiceManagerSettings service_manager;
  std::vector<std::unique_ptr<UnixSocket>> idle;
};

namespace {

using State = ServiceIpcClient::State;

// One attempt at a connection: the socket's own error, or a connected descriptor whose server the
// kernel names. Busy (EAGAIN: the listener's queue is full) is retried every 5 ms, a refused one
// (a service between two runs) within the retry settings; a missing socket fails at once.
runtime::Task<Result<int>> open_connection(const State& state, std::chrono::steady_clock::time_point deadline) {
  std::size_t refused = 0;
  for (;;) {
    // Each attempt uses a fresh descriptor. SOCK_NONBLOCK makes connect return EAGAIN when the
    // listener's queue is full, where a blocking socket would wait past the deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return fail(os_error(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the array, so sun_path keeps its
    // terminating null.
    std::strncpy(addr.sun_path, state.socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) co_return fd;
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    std::chrono::nanoseconds pause;
    // Busy attempts do not count towards max_retries; the deadline alone ends them.
    if (err == EAGAIN) {
      pause = kBusyRetry;
    } else if (err == ECONNREFUSED && refused < state.config.max_retries) {
      ++refused;
      pause = state.config.retry_delay;
    } else {
      co_return fail(os_error(err));
    }
    // Gives up rather than sleep up to or past the deadline, and returns the socket's own error.
    // With a 1 s limit and 500 ms pauses, a refusal at the start is retried after 500 ms; a second
    // refusal is final, because 500 + 500 reaches the limit.
    if (clock().steady_now() + pause >= deadline) co_return fail(os_error(err));
    co_await runtime::sleep(pause);
  }
}

// Opens a connection, verifies its server and wraps it. The raw descriptor belongs to this
// function until assign succeeds, so the failures before that close it by hand; afterwards the
// UnixSocket closes it.
runtime::Task<Result<std::unique_ptr<UnixSocket>>> new_connection(const State& state,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto opened = co_await open_connection(state, deadline);
  if (!opened) co_return fail(std::move(opened).error());
  int fd = *opened;
  // Nothing is written before the server is known to be the registered service.
  auto peer = platform::pipe::peer_credentials(fd);
  // Credentials that cannot be read end the connection just as a failed verification does.
  Status verified = peer ? verify_registered_service(state.service_manager, peer->pid, peer->uid)
                         : Status(std::unexpected(peer.error()));
  if (!verified) {
    ::close(fd);
    co_return fail(std::move(verified).error());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto socket = std::make_unique<UnixSocket>(executor);
  boost::system::error_code ec;
  socket->assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(ec.message());
  }
  co_return socket;
}

// Whether an idle connection may carry the next request: the service has neither closed it nor sent
// anything unasked on it.
bool idle_connection_usable(UnixSocket& socket) {
  char byte;
  // A result of 0 means the peer closed, 1 means unasked data; only "would block" shows a quiet,
  // open connection. MSG_PEEK leaves any byte in place and MSG_DONTWAIT keeps the test from
  // blocking.
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Takes the State by shared pointer, so it stays alive as long as this coroutine does, whatever
// becomes of the client.
runtime::Task<Result<transport::Response>> exchange(std::shared_ptr<State> state, transport::Request request,
                                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<UnixSocket> socket;
  bool pooled = false;
  // Tries the most recently stored connection first and closes each one that fails the test, until
  // one passes or the list is empty. The chosen socket leaves the list, so an error return closes
  // it.
  while (request.method != "PUT" && !state->idle.empty() && !socket) {
    socket = std::move(state->idle.back());
    state->idle.pop_back();
    if (!idle_connection_usable(*socket)) socket.reset();
  }
  // Only a reused connection earns the second try below. The retry clears this flag, so the
  // request is resent at most once.
  pooled = socket != nullptr;
  for (;;) {
    if (!socket) {
      auto made = co_await new_connection(*state, deadline);
      if (!made) co_return fail(std::move(made).error());
      socket = std::move(*made);
    }
    auto write_op = transport::write_request_counted(*socket, request);
    auto written = co_await std::move(write_op);
    if (!written.status && pooled && written.sent == 0) {
      // An idle connection the service closed meanwhile, before any of the request went out: the
      // service has seen nothing, so the request goes once more on a new connection.
      socket.reset();
      pooled = false;
      continue;
    }
    // From here on the service may have read the request: a failure is the request's answer, never a
    // reason to send it again (a start, a stop or an installation would be done twice).
    if (!written.status) co_return fail(std::move(written.status).error());
    std::string carry;
    auto read_op = transport::read_response(*socket, carry);
    auto reply = co_await std::move(read_op);
    if (!reply) co_return fail(std::move(reply).error());
    // The connection is stored only if the reply allows it (no word on keep-alive counts as yes)
    // and nothing is left in carry, as leftover bytes would be taken for the start of the next
    // reply.
    if (reply->keep_alive.value_or(true) && carry.empty()) state->idle.push_back(std::move(socket));
    co_return reply;
  }
}

// The handshake's failure, logged and returned in the same words.
Error connect_failure(const Error& e) {
  auto line = "Failed to connect to IPC server: " + e.full();
  TVN_LOG_AT(logging::Level::Warn, kLogTarget, LogType::Service, "{}", line);
  return Error(line);
}

}  // namespace

ServiceIpcClient::~ServiceIpcClient() = default;

runtime::Task<Result<transport::Response>> ServiceIpcClient::send(transport::Request request,
                                                                  std::optional<std::chrono::nanoseconds> limit) {
  // From here on the coroutine works with this copy and not with the client's member.
  auto state = state_;
  auto within = limit.value_or(std::chrono::nanoseconds(state->config.default_timeout));
  if (!request.body.empty() && !request.fields.contains("Content-Type"))
    request.fields.set("Content-Type", "application/json");
  if (!request.fields.contains("Host")) request.fields.set("Host", "localhost");
  // The same span is applied twice: the deadline keeps open_connection from starting a pause it
  // cannot finish, while the timeout bounds the whole exchange, writing and reading included.
  auto deadline = clock().steady_now() + within;
  auto op = runtime::timeout(within, exchange(state, std::move(request), deadline));
  auto reply = co_await std::move(op);
  // Only a timeout is reworded, with the limit in milliseconds: 1 s reads "within 1000 ms". Other
  // errors pass through unchanged.
  if (!reply && reply.error().is(ErrorKind::Timeout))
    co_return fail(fmt::format("the service did not answer within {} ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(within).count()));
  co_return reply;
}

void with_protocol_header(transport::Request& request) {
  request.fields.add(std::string(kProtocolHeader),
                     fmt::format("{}.{}", records::kClientProtocol.epoch, records::kClientProtocol.revision));
}

runtime::Task<Result<std::unique_ptr<ServiceIpcClient>>> connect_service_ipc(const ServiceIpc& ipc) {
  TVN_LOG_AT(logging::Level::Debug, kLogTarget, LogType::Service, "Connecting to IPC at {}", kServicePipe);
  auto config = ipc.ipc_config();
  TVN_LOG_AT(logging::Level::Debug, kLogTarget, LogType::Service, "Using config: {}", config_text(config));
  auto folder = ipc.settings().pipe_folder();
  auto path = platform::pipe::pipe_path_in(folder, kServicePipe);
  // A bad path returns here without the warning that the folder and handshake failures log.
  if (!path) co_return fail(std::move(path).error().context("Invalid IPC endpoint"));
  if (auto checked = check_pipe_folder(folder); !checked) co_return fail(connect_failure(checked.error()));

  auto state = std::make_shared<ServiceIpcClient::State>();
  state->socket_path = *path;
  state->config = config;
  state->service_manager = ipc.settings().service_manager;
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<ServiceIpcClient> client(new ServiceIpcClient(state));
  transport::Request magic;
  magic.method = "GET";
  magic.target = std::string(endpoint_path(ServiceIpcEndpoint::Magic));
  magic.fields.add(std::string(kMagicHeader), std::string(kIpcMagic));
  // No limit is passed, so the handshake runs under the config's default timeout even when the
  // caller's own request has another.
  auto op = client->send(std::move(magic));
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(connect_failure(reply.error()));
  co_return client;
}

// The limit covers the second request alone. With a 1 s default timeout and a limit of 30 s, the
// two steps together may take about 31 s.
runtime::Task<Result<std::string>> send_service_request(const ServiceIpc& ipc, ServiceIpcMethod method,
                                                        ServiceIpcEndpoint endpoint, records::ServiceRequest body,
                                                        std::optional<std::chrono::nanoseconds> limit) {
  auto connect = connect_service_ipc(ipc);
  auto client = co_await std::move(connect);
  if (!client) co_return fail(std::move(client).error());
  transport::Request request;
  request.method = std::string(method_name(method));
  request.target = std::string(endpoint_path(endpoint));
  with_protocol_header(request);
  request.body = records::write_service_request(body);
  auto op = (*client)->send(std::move(request), limit);
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply).error());
  co_return std::move(reply->body);
}

}  // namespace tolvane::service_client
