/*
 * Settles at start-up which copy holds the single-instance lock, and either brings up the server
 * or passes a request to the copy that has it. app_init tries the lock once; if it is held, it
 * loops over notify_running_instance, which tests the lock again, reads the instance record and
 * sends one request through send_hand_over. That call races an exchange task against a timer task,
 * both reporting through one shared one-shot. Whichever way the lock is won, become_first_copy
 * finishes the work, and its order matters: listen, publish the record, store the lock, spawn the
 * server.
 */
#include "src/utils/instance/app-init.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/transport/http-client.h"
#include "libs/transport/http-server.h"
#include "src/utils/dirs.h"
#include "src/utils/instance/instance-record.h"
#include "src/utils/instance/singleton-lock.h"
#include "src/utils/server/embedded-server.h"
#include "src/utils/server/routes.h"

namespace tolvane::utils::instance {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStarting = "another app instance is starting";

// The outcome of one hand-over attempt.
struct Attempt {
  // Lock errors and a passed deadline are Stop, since waiting longer cannot help. A missing record
  // or a failed request is Retry, as the first copy may simply not be ready yet.
  enum class Kind {
    Retry,       // wait 50 ms and try again while attempts remain
    Stop,        // give up at once
    Acquired,    // the lock came free: this copy is the first now
    HandedOver,  // the running copy accepted the request
  };
  Kind kind;
  // Meaningful for Retry and Stop only; the other two kinds carry a default Error that app_init
  // does not read.
  Error error;
};

// The socket of one hand-over request, shared with its deadline: expiry closes it on the strand of
// the task that uses it, so a pending connect, write or read ends whatever it supports.
struct HandOverConnection : std::enable_shared_from_this<HandOverConnection> {
  // Guards `expired` and the creation of the socket, so that expire() and the start of exchange()
  // see each other whichever comes first. Later socket operations take no lock; they run on
  // `executor`.
  std::mutex mu;
  bool expired = false;
  asio::any_io_executor executor;
  std::optional<tcp::socket> socket;

  void expire() {
    std::lock_guard lock(mu);
    expired = true;
    // With no socket yet there is nothing to close: exchange() finds `expired` set when it gets
    // the lock and returns without connecting.
    if (!socket) return;
    // The posted handler holds a shared pointer, so the socket still exists when the close runs,
    // even if both tasks have dropped theirs by then.
    asio::post(executor, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket->close(ec);
    });
  }
};

bool valid_header_value(std::string_view v) {
  // Read as unsigned char so that bytes from 0x80 up pass; as negative signed values they would
  // fail the 0x20 test. CR, LF, NUL and DEL are refused, and an empty value passes.
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return false;
  return true;
}

// Takes its arguments by value and shared pointer because it is spawned and may outlive the frame
// of send_hand_over. Each failure is reported through `done` before it returns.
runtime::Task<void> exchange(std::shared_ptr<HandOverConnection> conn, std::uint16_t port, std::string target,
                             std::string token, std::shared_ptr<runtime::OneShot<Result<unsigned>>> done) {
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(conn->mu);
    // Leaves `done` unset: expire() is called only after the waiter has taken its result, so
    // nobody is waiting any more.
    if (conn->expired) co_return;
    conn->executor = executor;
    conn->socket.emplace(executor);
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_ec] = co_await conn->socket->async_connect(endpoint, runtime::use_error_code);
  if (connect_ec) {
    done->set(fail(connect_ec.message()));
    co_return;
  }
  transport::Request request;
  request.target = target;
  request.fields.set("Host", fmt::format("127.0.0.1:{}", port));
  request.fields.set(server::kInstanceTokenHeader, token);
  auto write_op = transport::write_request(*conn->socket, request);
  auto written = co_await std::move(write_op);
  if (!written) {
    done->set(std::unexpected(std::move(written).error()));
    co_return;
  }
  std::string carry;
  transport::ReadLimits head_only;
  head_only.head_only = true;
  auto read_op = transport::read_response(*conn->socket, carry, head_only);
  auto response = co_await std::move(read_op);
  if (!response) {
    done->set(std::unexpected(std::move(response).error()));
    co_return;
  }
  done->set(response->status);
  boost::system::error_code ignored;
  conn->socket->close(ignored);
}

runtime::Task<void> expire_after(std::chrono::nanoseconds limit,
                                 std::shared_ptr<runtime::OneShot<Result<unsigned>>> done) {
  co_await runtime::sleep(limit);
  done->set(std::unexpected(runtime::timeout_error()));
}

// Makes one attempt, testing in a fixed order: deadline, lock, record, request. The lock comes
// before the record because a copy that has ended leaves its record behind, and that must not be
// used once the lock is free. `lock_fd` is borrowed; app_init keeps it open across the attempts.
runtime::Task<Attempt> notify_running_instance(std::chrono::steady_clock::time_point wait_limit, int lock_fd,
                                               fs::path record_path, std::string target) {
  if (clock().steady_now() >= wait_limit) co_return Attempt{Attempt::Kind::Stop, Error(std::string(kStarting))};
  auto lock = try_lock_singleton(lock_fd);
  if (!lock) co_return Attempt{Attempt::Kind::Stop, std::move(lock).error()};
  if (*lock == LockAttempt::Acquired) co_return Attempt{Attempt::Kind::Acquired, {}};
  auto record = read_instance_record(record_path);
  if (!record) co_return Attempt{Attempt::Kind::Retry, Error(std::string(kStarting))};
  auto op = send_hand_over(record->port, std::move(target), record->token, kHandOverTimeout);
  auto status = co_await std::move(op);
  // Transport errors, timeouts and refusals are treated alike: a 404 or 503 is retried just as a
  // refused connection is. The real cause is dropped, so the user sees the "starting" message if
  // attempts run out.
  if (!status || *status < 200 || *status > 299)
    co_return Attempt{Attempt::Kind::Retry, Error(std::string(kStarting))};
  co_return Attempt{Attempt::Kind::HandedOver, {}};
}

// Port 0 lets the system choose a free port. Each step runs only while `ec` is clear, so the first
// error is the one reported. Address reuse has to be set before bind to have an effect on it.
Result<tcp::acceptor> bind_listener(std::uint16_t port) {
  tcp::acceptor acceptor(runtime::current().executor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  transport::open_listener(acceptor, endpoint.protocol(), ec);
  // A port the previous run left in TIME_WAIT can be bound again; a port another program listens
  // on still cannot.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return acceptor;
}

// Steps of the first copy: port, record, lock slot, server.
Result<AppInitOutcome> become_first_copy(InstanceState& state, UniqueFd lock_fd, const fs::path& record_path,
                                         std::shared_ptr<server::RouteServices> routes) {
  // The old port is only a preference: a record that is missing or cannot be parsed is ignored,
  // and the port is then left to the system.
  std::optional<std::uint16_t> remembered;
  if (auto previous = read_instance_record(record_path)) remembered = previous->port;
  auto listener = bind_listener(remembered.value_or(0));
  // The second try makes sense only after a remembered port failed; without one, the first call
  // already asked for port 0.
  if (!listener && remembered) listener = bind_listener(0);
  if (!listener) return fail(std::move(listener).error().context("failed to reserve embedded server port"));
  boost::system::error_code ec;
  // After binding to port 0 only the socket knows the number chosen, so the port is read back
  // instead of taken from the request.
  auto local = listener->local_endpoint(ec);
  if (ec) return fail(Error(ec.message()).context("failed to read embedded server address"));
  std::uint16_t port = local.port();
  auto token = generate_instance_token();
  if (!token) return fail(std::move(token).error().context("failed to generate singleton instance token"));
  // Published after listen(), so a later copy that reads this port can connect at once; its
  // connection waits in the backlog until the server accepts. The token written here is the same
  // one the server receives below.
  if (auto written = write_instance_record(record_path, InstanceRecord{port, *token}); !written)
    return fail(std::move(written).error().context("failed to persist singleton instance record"));
  // Nothing in `state` is touched before this line, so an earlier failure leaves no lock stored
  // and no server running.
  TVN_TRY(state.lock.store(std::move(lock_fd)));
  state.server.set_port(port);
  state.server.spawn(std::move(*listener), std::move(*token), std::move(routes));
  return AppInitOutcome::Continue;
}

void log_check_start() {
  // Logged as the start-up module of the program, where this check has always been reported.
  constexpr auto level = logging::Level::Debug;
  if (logging::enabled(level, "app"))
    logging::submit(level, "app", "src/app-init.cc", __LINE__, logging::tagged(LogType::Setup, "开始检查单例实例..."));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters, and needs them unsigned because the high half indexes kHex.
  // "clash:a b" becomes "clash%3Aa+b": the colon is 0x3A, giving digits 3 and A.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string hand_over_target(const std::optional<std::string>& first_argument) {
  // The prefix test is case-sensitive and looks at the first argument alone; "Clash:x" or no
  // argument just asks for the window.
  if (first_argument && first_argument->starts_with(kDeepLinkPrefix))
    return "/commands/scheme?param=" + form_urlencode(*first_argument);
  return "/commands/visible";
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL. For "app\0clash:x\0" (12 bytes) the ends are found at 3 and 11,
  // and `start` reaches 12, which stops the loop. Two NULs in a row yield an empty argument, and
  // an unreadable file yields no arguments.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

runtime::Task<Result<unsigned>> send_hand_over(std::uint16_t port, std::string target, std::string token,
                                               std::chrono::nanoseconds limit) {
  // A token from a forged or damaged record must not smuggle a line break into the request.
  if (!valid_header_value(token)) co_return fail("invalid HTTP header value");
  // Shared ownership, since either task may still be running when this coroutine returns.
  auto conn = std::make_shared<HandOverConnection>();
  auto done = std::make_shared<runtime::OneShot<Result<unsigned>>>();
  auto work = runtime::spawn(exchange(conn, port, std::move(target), std::move(token), done));
  auto timer = runtime::spawn(expire_after(limit, done));
  co_await done->wait();
  auto result = done->take();
  timer.abort();
  // A timeout leaves the exchange pending, so its socket is closed and the task aborted. Any other
  // result was set by the exchange itself at its end, and only the timer needs stopping.
  if (!*result && result->error().is(ErrorKind::Timeout)) {
    conn->expire();
    work.abort();
  }
  co_return std::move(*result);
}

runtime::Task<Result<AppInitOutcome>> app_init(InstanceState& state, AppInitOptions options) {
  log_check_start();
  auto home = options.home_dir ? options.home_dir() : dirs::app_home_dir();
  if (!home) co_return fail(std::move(home).error().context("failed to resolve singleton instance record path"));
  fs::path record_path = *home / kInstanceRecordName;
  fs::path lock_path = *home / kInstanceLockName;

  auto opened = open_current_user_lock_file(lock_path);
  if (!opened) co_return fail(std::move(opened).error().context("failed to initialize singleton lock"));
  UniqueFd lock_fd = std::move(*opened);
  auto first = try_lock_singleton(lock_fd.get());
  if (!first) co_return fail(std::move(first).error());

  if (*first == LockAttempt::Held) {
    auto args = options.args ? std::move(*options.args) : process_arguments();
    std::optional<std::string> first_argument;
    if (!args.empty()) first_argument = args.front();
    // A link the running copy's server could not read would only be retried until the wait ends.
    if (first_argument && first_argument->starts_with(kDeepLinkPrefix) &&
        first_argument->size() > server::kHandOverLinkLimit)
      co_return fail(fmt::format("the link is {} bytes long; a running instance takes links of at most {} bytes",
                                 first_argument->size(), server::kHandOverLinkLimit));
    std::string target = hand_over_target(first_argument);
    auto wait_limit = clock().steady_now() + kLockWaitLimit;
    bool acquired = false;
    // Two limits apply. 401 attempts have 400 pauses of 50 ms between them, which is 20 s when
    // attempts take no time. If each request uses its full 500 ms, a round takes 550 ms and the
    // clock limit ends the loop after about 37 requests.
    for (int attempt = 1; !acquired; ++attempt) {
      // `target` is copied, not moved, because the next attempt needs it again.
      auto op = notify_running_instance(wait_limit, lock_fd.get(), record_path, target);
      auto outcome = co_await std::move(op);
      switch (outcome.kind) {
        case Attempt::Kind::Retry:
          if (attempt >= kMaxHandOverAttempts) co_return fail(std::move(outcome.error));
          break;
        case Attempt::Kind::Stop:
          co_return fail(std::move(outcome.error));
        case Attempt::Kind::HandedOver:
          co_return AppInitOutcome::Exit;
        case Attempt::Kind::Acquired:
          acquired = true;
          // Applies to the for loop, not the switch: it skips the pause, and the loop condition
          // then ends the loop.
          continue;
      }
      auto pause = runtime::sleep(kHandOverPause);
      co_await std::move(pause);
    }
  }
  // Reached with the lock held through `lock_fd`, whether the first try got it or a later attempt
  // did.
  co_return become_first_copy(state, std::move(lock_fd), record_path, std::move(options.routes));
}

}  // namespace tolvane::utils::instance
