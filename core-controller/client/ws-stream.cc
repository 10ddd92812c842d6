/*
 * Opens WebSocket streams to the controller over its local socket or TCP, forwards their frames to
 * a channel and closes them. connect_ws builds the URL, opens the connection under a time limit,
 * registers a stop signal and a WsSink with the connection manager, and leaves ws_receive_loop
 * running. The loop and the sink share one WsConnection, whose operations go through a strand.
 * disconnect_ws sends a close frame through the sink, while a woken stop signal closes the socket.
 * However the loop ends, it takes its id out of the manager.
 */
#include "core-controller/client/ws-stream.h"

#include <unistd.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core-controller/client/client-log.h"
#include "core-controller/client/controller-socket.h"
#include "core-controller/client/deadline.h"
#include "core-controller/client/mihomo-error.h"
#include "core-controller/client/mihomo.h"
#include "libs/json/cursor.h"
#include "libs/runtime/on-strand.h"
#include "libs/transport/websocket.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::core_controller {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A pipe that stays busy or a controller that never completes the opening handshake ends the open
// after this long instead of keeping the command waiting forever.
constexpr auto kOpenLimit = 10s;
// About 200 tries fit into the open limit, which is what ends the retries when the socket stays
// busy.
constexpr auto kBusyRetry = 50ms;
// A stream's message is at most a connection snapshot, which a REST reply bounds the same way.
constexpr std::size_t kMessageLimit = kConnectionsReplyBytes;

// Percent-encodes every byte that is not a letter, a digit or one of - . _ ~. The loop variable is
// unsigned so that high bytes index kHex correctly: 0xC3 gives kHex[12] and kHex[3], hence %C3,
// and a space gives %20.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Counts the elements by stepping over each one, without building them. A value that is not an
// array fails the cursor's run, which the caller sees as no count.
std::uint64_t count_array(json::Cursor& c) {
  std::uint64_t n = 0;
  c.begin_array("a sequence");
  while (c.next_element()) {
    c.skip_value();
    ++n;
  }
  c.end_array();
  return n;
}

}  // namespace

// Builds the stream's URL. Over the local socket it has a fixed host and no token; over TCP it
// needs external_host and carries a token even when no secret is set. The secret is encoded here,
// but the query pairs are appended as they are, so callers must pass text that already fits in a
// URL.
Result<std::string> build_ws_url(const MihomoSettings& settings, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::string_view stripped = path;
  while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
  std::string url;
  bool first;
  if (settings.protocol == Protocol::LocalSocket) {
    url = "ws://localhost/" + std::string(stripped);
    first = true;
  } else {
    if (!settings.external_host) return fail(missing_path_parameter("external_host"));
    url = fmt::format("ws://{}:{}/{}?token={}", *settings.external_host,
                      settings.external_port.value_or(kDefaultControllerPort), stripped,
                      encode_query_value(settings.secret.value_or("")));
    // The token already took the '?', so the pairs that follow are joined with '&', as in
    // ?token=&level=warning. Without a token the first pair gives ?level=warning.
    first = false;
  }
  for (const auto& [key, value] : query) {
    url += first ? '?' : '&';
    first = false;
    url += key;
    url += '=';
    url += value;
  }
  return url;
}

// Returns text that holds exactly one JSON value unchanged, white space included, and turns
// anything else into a JSON string. {"a":1} passes as it is, while {"a":1} x is quoted because of
// what follows the value.
std::string to_json_body(std::string_view text) {
  auto one_value = json::Cursor::run<int>(text, [](json::Cursor& c) {
    c.skip_value();
    return 0;
  });
  if (one_value) return std::string(text);
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character. The
  // default handler would throw from dump.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reduces a connections snapshot to {"count":n}. It accepts an object with a "connections" array
// or an array whose first element is that array. Whatever does not fit, error text included, is
// returned unchanged, so the page still gets it.
std::string parse_connections_count(std::string_view text) {
  auto count = json::Cursor::run<std::uint64_t>(text, [](json::Cursor& c) -> std::uint64_t {
    char next = c.peek();
    if (next == '{') {
      c.begin_object("struct ConnectionsCount");
      std::uint64_t n = 0;
      bool seen = false;
      std::string_view key;
      while (c.next_key(key)) {
        if (key == "connections") {
          // A repeated key fails the whole run, so the text is passed on as it came instead of one
          // of the two arrays being counted.
          if (seen) c.fail_duplicate("connections");
          seen = true;
          n = count_array(c);
        } else {
          // Other keys are stepped over but still read as JSON, so a fault after the array also
          // leads to the unchanged text.
          c.skip_value();
        }
      }
      c.end_object();
      return n;
    }
    // The positional form: [[1,2]] counts 2 and [] counts 0. In [[1],[2]] the second element makes
    // the closing check fail, so the text stays as it is.
    if (next == '[') {
      c.begin_array("struct ConnectionsCount");
      std::uint64_t n = 0;
      if (c.next_element()) n = count_array(c);
      c.end_positional_array();
      return n;
    }
    c.fail_invalid_type("struct ConnectionsCount");
  });
  if (!count) return std::string(text);
  return fmt::format("{{\"count\":{}}}", *count);
}

// Answers two separate questions for the receive loop: what to forward, if anything, and whether
// the stream ends. Binary data does neither, a close ends without a message, and an error does
// both.
WsFramePayload ws_frame_payload(WsItemKind kind, std::string_view text) {
  switch (kind) {
    case WsItemKind::Text: return {to_json_body(text), false};
    case WsItemKind::OtherData: return {std::nullopt, false};
    case WsItemKind::Close: return {std::nullopt, true};
    case WsItemKind::Error: return {to_json_body("Websocket error: " + std::string(text)), true};
  }
  // Reached only by a value outside the enumerators.
  return {};
}

namespace {

// Ended is the one kind without a WsItemKind counterpart; the receive loop handles it before it
// maps the rest.
enum class ReadKind { Text, OtherData, Close, Error, Ended };
struct ReadItem {
  ReadKind kind;
  std::string text;
};

// One open WebSocket connection; both halves share it. All its I/O runs on its own strand, which lets
// a close frame be written while a read is pending.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual runtime::Task<ReadItem> read() = 0;
  virtual runtime::Task<void> close(std::uint16_t code, std::string reason) = 0;
  // Closes the socket under the stream: pending operations end at once.
  virtual void force_close() = 0;
};

// Holds a connection over one socket type. Each operation takes a share of the object, so it must
// be owned by a shared_ptr before it is used, and it lives until its last pending operation is
// done.
template <class Socket>
class WsConnectionOn final : public WsConnection, public std::enable_shared_from_this<WsConnectionOn<Socket>> {
 public:
  // The socket must be built on the same strand that is passed here, as both open functions do, so
  // that its completions run there too.
  WsConnectionOn(asio::strand<asio::io_context::executor_type> strand, Socket socket)
      : strand_(strand), ws_(transport::WebSocket::client(std::move(socket), {kMessageLimit, true})) {}

  // For use on the strand: the handshake helpers reach it from inside on_strand.
  transport::WebSocket& stream() { return ws_; }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  runtime::Task<ReadItem> read() override {
    auto op = runtime::on_strand(strand_, read_on_strand(this->shared_from_this()));
    co_return co_await std::move(op);
  }

  runtime::Task<void> close(std::uint16_t code, std::string reason) override {
    auto op = runtime::on_strand(strand_, close_on_strand(this->shared_from_this(), code, std::move(reason)));
    co_await std::move(op);
  }

  // May be called from any thread, since it merely posts to the strand. It returns before the
  // socket is closed, and the posted function keeps the connection alive until then.
  void force_close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->ws_.force_close(); });
  }

 private:
  static runtime::Task<ReadItem> read_on_strand(std::shared_ptr<WsConnectionOn> self) {
    auto op = self->ws_.read();
    auto message = co_await std::move(op);
    switch (message.kind) {
      case transport::Message::Kind::Closed: co_return ReadItem{ReadKind::Close, {}};
      case transport::Message::Kind::Ended: co_return ReadItem{ReadKind::Ended, {}};
      // A read that our own close cut short is the end of the stream, not a fault of the link.
      case transport::Message::Kind::Failed:
        if (self->closing_) co_return ReadItem{ReadKind::Close, {}};
        co_return ReadItem{ReadKind::Error, std::move(message.data)};
      case transport::Message::Kind::Binary: co_return ReadItem{ReadKind::OtherData, {}};
      case transport::Message::Kind::Text: break;
    }
    co_return ReadItem{ReadKind::Text, std::move(message.data)};
  }

  static runtime::Task<void> close_on_strand(std::shared_ptr<WsConnectionOn> self, std::uint16_t code,
                                             std::string reason) {
    // Set before the close starts, so a pending read that fails because of it is reported as a
    // close, not as an error that would be logged and sent to the page.
    self->closing_ = true;
    auto op = self->ws_.close(code, std::move(reason));
    (void)co_await std::move(op);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  transport::WebSocket ws_;
  bool closing_ = false;  // on the strand: this side has started the close
};

// The holder the open's time limit reaches: the connection once it exists, and whether time ran out.
struct OpenState {
  // Puts adopt and expire in one order. If adopt comes first, expire finds the connection and
  // closes it; if expire comes first, adopt refuses. Either way no open carries on unnoticed after
  // the limit.
  std::mutex mu;
  std::shared_ptr<WsConnection> conn;
  bool expired = false;

  // False when the limit passed before the connection was made (the caller then drops it).
  bool adopt(std::shared_ptr<WsConnection> c) {
    std::lock_guard lock(mu);
    if (expired) return false;
    conn = std::move(c);
    return true;
  }
  void expire() {
    std::lock_guard lock(mu);
    expired = true;
    // Brief enough to do under the lock, because force_close posts the work and does not wait for
    // it.
    if (conn) conn->force_close();
  }
  bool is_expired() {
    std::lock_guard lock(mu);
    return expired;
  }
};

// host and port are what the TCP connect uses, host_header is the value for the handshake, and
// target is the path with its query.
struct UrlParts {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

Result<UrlParts> ws_url_parts(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(websocket_error("URL error: " + u.error().message()));
  if (u->scheme() != "ws") return fail(websocket_error("URL error: URL scheme not supported"));
  UrlParts p;
  p.host = std::string(u->encoded_host_address());
  p.port = u->has_port() ? std::string(u->port()) : "80";
  p.host_header = std::string(u->encoded_host_and_port());
  // A request target cannot be empty, so a URL without a path asks for "/".
  p.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  return p;
}

// Takes the io context of the current runtime, so it has to be called from a task running on one.
asio::strand<asio::io_context::executor_type> new_strand() { return asio::make_strand(runtime::current().io()); }

runtime::Task<Status> pipe_handshake(std::shared_ptr<WsConnectionOn<local_socket>> c, std::string target) {
  auto op = c->stream().handshake("localhost", std::move(target));
  co_return co_await std::move(op);
}

// Runs on the connection's strand and holds a share of it throughout. A failed connect is returned
// as it is, and the caller wraps it the same way as a failed handshake.
runtime::Task<Status> tcp_connect_and_handshake(std::shared_ptr<WsConnectionOn<tcp::socket>> c, UrlParts p) {
  auto connect_op = c->stream().connect(p.host, p.port);
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return connected;
  auto handshake_op = c->stream().handshake(p.host_header, p.target);
  co_return co_await std::move(handshake_op);
}

// `connect_named_pipe` and the handshake over it. A busy socket is tried again every 50 ms.
runtime::Task<Result<std::shared_ptr<WsConnection>>> open_over_pipe(std::string pipe, UrlParts parts,
                                                                    std::shared_ptr<OpenState> state) {
  int fd = -1;
  for (;;) {
    // Looked at on every round: expire can close only an adopted connection, and there is none
    // while this loop is still trying.
    if (state->is_expired()) co_return fail("the open was abandoned");
    auto opened = open_controller_socket(pipe);
    if (opened) {
      fd = *opened;
      break;
    }
    // Busy is the one failure worth another try. Any other, such as a missing socket file, ends
    // the open at once with the system's text.
    if (opened.error().busy) {
      co_await runtime::sleep(kBusyRetry);
      continue;
    }
    CLIENT_LOG(logging::Level::Debug, kStreamLogTarget, "failed to connect to named pipe: {}, {}", pipe,
               opened.error().text);
    co_return fail(failed_response("Failed to connect to named pipe: " + pipe + ", " + opened.error().text));
  }
  auto strand = new_strand();
  local_socket socket(strand);
  boost::system::error_code ec;
  // On success the socket owns the descriptor. If assign fails, the descriptor is still ours and
  // has to be closed by hand.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(websocket_error(ec.message()));
  }
  auto conn = std::make_shared<WsConnectionOn<local_socket>>(strand, std::move(socket));
  // From here the time limit can reach the connection. If it has already passed, returning drops
  // the last share, which closes the socket.
  if (!state->adopt(conn)) co_return fail("the open was abandoned");
  auto handshake = runtime::on_strand(conn->strand(), pipe_handshake(conn, parts.target));
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(websocket_error(shaken.error().message()));
  co_return std::shared_ptr<WsConnection>(conn);
}

runtime::Task<Result<std::shared_ptr<WsConnection>>> open_over_tcp(UrlParts parts,
                                                                   std::shared_ptr<OpenState> state) {
  auto strand = new_strand();
  auto conn = std::make_shared<WsConnectionOn<tcp::socket>>(strand, tcp::socket(strand));
  // Adopted before it is connected, so the time limit can cut short the connect as well as the
  // handshake.
  if (!state->adopt(conn)) co_return fail("the open was abandoned");
  auto handshake = runtime::on_strand(conn->strand(), tcp_connect_and_handshake(conn, parts));
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(websocket_error(shaken.error().message()));
  co_return std::shared_ptr<WsConnection>(conn);
}

}  // namespace

// The writing half: the connection's share that sends, behind an asynchronous lock so that only one
// close frame is written at a time.
class WsSink {
 public:
  // A channel with room for one item serves as the lock: a filled slot means that a close is being
  // written.
  explicit WsSink(std::shared_ptr<WsConnection> conn)
      : conn_(std::move(conn)), lock_(runtime::current().executor(), 1) {}

  runtime::Task<void> send_close(std::uint16_t code, std::string reason) {
    // Takes the lock. With the slot empty this completes at once; otherwise it suspends the
    // coroutine, without blocking a thread, until the holder empties the slot.
    co_await lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
    auto op = conn_->close(code, std::move(reason));
    co_await std::move(op);
    // Releases the lock by emptying the slot, which lets the next waiting sender in.
    lock_.try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<WsConnection> conn_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
};

namespace {

// What the loop owns while it runs. Its shares keep the connection, the manager and the channel
// alive after connect_ws has returned.
struct ReceiveState {
  std::shared_ptr<WsConnection> reader;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<platform::shell::ProgressChannel> channel;
  StopReceiver stop;
  std::string id;
  ForwardKind kind;
};

// A frame that reads as JSON goes to the page as its own text, any other as a JSON string. It is only
// checked, never built into a tree: a connection snapshot's tree takes many times its text.
void send_message(const std::shared_ptr<platform::shell::ProgressChannel>& channel, std::string text,
                  bool& refused) {
  platform::shell::Answer message;
  if (nlohmann::json::accept(text)) {
    message = platform::shell::text_answer(text);
    // Gives the frame's buffer back before the send, since a snapshot can be large and is no
    // longer needed here.
    std::string().swap(text);
  } else {
    message = nlohmann::json(std::move(text));
  }
  // A false result from send means that the receiver is gone; the loop then ends the stream.
  refused = !channel->send(std::move(message));
}

// Reads one frame at a time and sends it before reading the next, which keeps the order. It ends
// on a stop, the end of the stream, a close, an error or a refused message, and each of these ways
// takes the id out of the manager.
runtime::Task<void> ws_receive_loop(ReceiveState st) {
  // Weak, so that the wake callback does not keep the connection alive by itself.
  std::weak_ptr<WsConnection> weak = st.reader;
  // Waking closes the socket, so a pending read ends at once.
  st.stop.on_wake([weak] {
    if (auto c = weak.lock()) c->force_close();
  });
  // Unlike the normal end, this does not discard the stop signal: a woken receiver means that its
  // sender has already been fired or dropped.
  auto cancelled = [&st] {
    CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "connection [{}] reader cancelled", st.id);
    (void)st.manager->take(st.id);
  };
  for (;;) {
    // A clear may fire the stop after registration but before this loop first runs, so it is
    // checked before any read.
    if (st.stop.woken()) {
      cancelled();
      co_return;
    }
    auto read = st.reader->read();
    ReadItem item = co_await std::move(read);
    // A stop that came with the frame wins: the frame is not forwarded.
    if (st.stop.woken()) {
      cancelled();
      co_return;
    }
    if (item.kind == ReadKind::Ended) {
      CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "connection [{}] stream ended", st.id);
      break;
    }
    // Ended was dealt with above, so the last arm stands for Error alone.
    WsItemKind kind = item.kind == ReadKind::Text        ? WsItemKind::Text
                      : item.kind == ReadKind::OtherData ? WsItemKind::OtherData
                      : item.kind == ReadKind::Close     ? WsItemKind::Close
                                                         : WsItemKind::Error;
    if (kind == WsItemKind::Error)
      CLIENT_LOG(logging::Level::Warn, kClientLogTarget, "websocket error: {}", item.text);
    auto payload = ws_frame_payload(kind, item.text);
    if (payload.close) CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "connection [{}] closed", st.id);
    // Nothing to forward: a close ends the loop, while binary data goes on to the next read.
    if (!payload.message) {
      if (payload.close) break;
      continue;
    }
    // The count form is applied to error text too, but that is a JSON string, which
    // parse_connections_count returns unchanged.
    std::string message = st.kind == ForwardKind::ConnectionsCount ? parse_connections_count(*payload.message)
                                                                    : std::move(*payload.message);
    bool refused = false;
    send_message(st.channel, std::move(message), refused);
    if (refused) {
      CLIENT_LOG(logging::Level::Debug, kClientLogTarget,
                 "message receiver dropped, closing websocket connection [{}]", st.id);
      break;
    }
    // An error gets here after its text was sent, so the page learns why the stream ended.
    if (payload.close) break;
  }
  (void)st.manager->take(st.id);
  // Comes after take, so a clear that still lists the stream can find its signal. Dropping the
  // signal also wakes the receiver, which closes the socket; that matters after a refused message,
  // when the core has closed nothing.
  st.manager->discard_ws_stop(st.id);
}

}  // namespace

// Opens a stream and returns its id. Every failure leaves before the registration near the end, so
// a failed open puts nothing in the manager.
runtime::Task<Result<std::string>> Mihomo::connect_ws(std::string path,
                                                      std::vector<std::pair<std::string, std::string>> query,
                                                      std::shared_ptr<platform::shell::ProgressChannel> channel,
                                                      ForwardKind kind) {
  // One snapshot serves the whole open, so the URL, the protocol and the socket path come from the
  // same settings.
  auto snapshot = settings();
  std::string id = new_stream_id();
  auto url = build_ws_url(*snapshot, path, query);
  if (!url) co_return std::unexpected(std::move(url).error());
  CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "connecting to websocket, id: {}", id);
  auto manager = connections_;
  // Parsed here but checked inside the branches, so on the local socket a missing path is reported
  // ahead of a URL error.
  auto parts = ws_url_parts(*url);

  auto state = std::make_shared<OpenState>();
  std::optional<runtime::Task<Result<std::shared_ptr<WsConnection>>>> open;
  if (snapshot->protocol == Protocol::LocalSocket) {
    if (!snapshot->socket_path) co_return std::unexpected(io_error("missing socket path"));
    CLIENT_LOG(logging::Level::Trace, kClientLogTarget, "starting connect to websocket by using local socket: {}",
               *snapshot->socket_path);
    if (!parts) co_return std::unexpected(std::move(parts).error());
    open.emplace(open_over_pipe(*snapshot->socket_path, std::move(*parts), state));
  } else {
    CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "starting connect to websocket by using http");
    if (!parts) co_return std::unexpected(std::move(parts).error());
    open.emplace(open_over_tcp(std::move(*parts), state));
  }
  // Named first: a capturing lambda inside a co_await after an early co_return trips g++ 12.
  auto bounded = detail::with_deadline<Result<std::shared_ptr<WsConnection>>>(
      kOpenLimit, [state] { state->expire(); }, std::move(*open));
  auto opened = co_await std::move(bounded);
  // The result has two layers: an empty outer one means that the limit passed, and an error inside
  // it means that the open itself failed.
  if (!opened) co_return std::unexpected(timeout_error("10s"));
  if (!*opened) co_return std::unexpected(std::move(*opened).error());
  auto conn = std::move(**opened);

  auto sink = std::make_shared<WsSink>(conn);
  // The sender goes to the manager and the receiver to the loop, so whoever knows the id can stop
  // the loop without touching the connection.
  auto [sender, receiver] = make_stop_signal();
  // The stop signal goes in first: a clear that lists the stream then always finds its signal, so
  // no stream it takes keeps running.
  manager->register_ws_stop(id, std::move(sender));
  (void)manager->insert(id, sink);
  (void)runtime::spawn(ws_receive_loop(ReceiveState{conn, manager, std::move(channel), receiver, id, kind}));
  // The loop is already running, so messages may reach the channel before the caller has the id.
  co_return id;
}

runtime::Task<Result<std::string>> Mihomo::ws_traffic(std::shared_ptr<platform::shell::ProgressChannel> ch) {
  return connect_ws("/traffic", {}, std::move(ch), ForwardKind::Plain);
}
runtime::Task<Result<std::string>> Mihomo::ws_memory(std::shared_ptr<platform::shell::ProgressChannel> ch) {
  return connect_ws("/memory", {}, std::move(ch), ForwardKind::Plain);
}
runtime::Task<Result<std::string>> Mihomo::ws_connections(std::shared_ptr<platform::shell::ProgressChannel> ch) {
  return connect_ws("/connections", {}, std::move(ch), ForwardKind::Plain);
}
// Asks for the same stream as ws_connections; the difference lies in the loop, which sends the
// count in place of each snapshot.
runtime::Task<Result<std::string>> Mihomo::ws_connections_count(
    std::shared_ptr<platform::shell::ProgressChannel> ch) {
  return connect_ws("/connections", {}, std::move(ch), ForwardKind::ConnectionsCount);
}
// The level travels as a query pair, so a warning level asks for /logs?level=warning.
runtime::Task<Result<std::string>> Mihomo::ws_logs(LogLevel level,
                                                   std::shared_ptr<platform::shell::ProgressChannel> ch) {
  return connect_ws("/logs", {{"level", std::string(log_level_query_text(level))}}, std::move(ch),
                                ForwardKind::Plain);
}

namespace {
// Takes its own share of the sink, because it may outlast both disconnect_ws and the manager's
// entry.
runtime::Task<void> close_stream(std::shared_ptr<WsSink> sink) {
  // 1000: a normal closure.
  auto op = sink->send_close(1000, "Disconnected by client");
  co_await std::move(op);
}
}  // namespace

// Starts the close handshake and, given a time-out, stops the stream if it is still there
// afterwards. Without one it returns straight away, and the receive loop removes the stream when
// the core answers. An unknown id is an error.
runtime::Task<Status> Mihomo::disconnect_ws(std::string id, std::optional<std::uint64_t> force_timeout_ms) {
  auto sink = connections_->get(id);
  if (!sink) co_return std::unexpected(connection_not_found(id));
  // The close runs on its own: a core that never answers it must not hold up the force time-out.
  (void)runtime::spawn(close_stream(*sink));
  if (force_timeout_ms) {
    co_await runtime::sleep(std::chrono::milliseconds(*force_timeout_ms));
    // Checked after the sleep, because the core may have answered meanwhile and the loop removed
    // the stream. If it is still listed, the signal wakes the loop, which closes the socket.
    if (connections_->contains(id)) {
      CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "ws not received close message, force close");
      connections_->signal_ws_stop(id);
    }
  }
  co_return Status{};
}

}  // namespace tolvane::core_controller
