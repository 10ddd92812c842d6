#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "libs/transport/http-client.h"
#include "libs/transport/http-server.h"
#include "libs/transport/websocket.h"

namespace tolvane::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// A blocking client on its own io_context, as a program without an executor would be.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
  Result<Response> request(Request req) {
    if (auto w = write_request_now(socket_, req); !w) return std::unexpected(w.error());
    return read_response_now(socket_, carry_);
  }
  void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  Result<Response> receive() { return read_response_now(socket_, carry_); }
  // True when the server closed the connection (a read ends with EOF or a reset).
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string carry_;
};

Request get(std::string target, bool keep_alive = true) {
  Request r;
  r.target = std::move(target);
  r.fields.set("Host", "127.0.0.1");
  r.keep_alive = keep_alive;
  return r;
}

class LayoutTransport : public ::testing::Test {
 protected:
  ~LayoutTransport() override {
    // Serving ends before the runtime does, so no task is left behind.
    if (server_) {
      server_->stop();
      EXPECT_TRUE(ended(serving_));
    }
    rt_->shutdown();
  }

  std::uint16_t start(ServerOptions options, Handler handler) {
    server_.emplace(std::move(options), std::move(handler));
    tcp::acceptor acceptor(rt_->executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    serving_ = runtime::spawn(*rt_, server_->serve(std::move(acceptor)));
    return port;
  }
  bool ended(runtime::JoinHandle<void>& handle) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handle.is_finished())
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 2});
  std::optional<HttpServer> server_;
  runtime::JoinHandle<void> serving_;
};

// The handler sees the request as sent and its reply goes out with a fitted length; a kept-alive
// connection carries the next request; what the parser refuses gets a plain 400 and the end.
TEST_F(LayoutTransport, AnswersAndRefusesWhatCannotBeFramed) {
  auto written = std::make_shared<std::atomic<int>>(0);
  auto refused = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.header_bytes = 1024;
  options.body_bytes = 16;
  options.refuse_malformed = true;
  options.on_refused = [refused](const std::string&) { ++*refused; };
  auto port = start(options, [written](Request req, std::shared_ptr<Peer> peer) -> runtime::Task<Reply> {
    Response res;
    res.status = 201;
    res.fields.set("X-Seen", req.method + " " + req.target + " " + std::string(req.fields.value("x-token")));
    res.fields.add("Set-Cookie", "a=1");
    res.fields.add("Set-Cookie", "b=2");
    res.body = req.body;
    auto reply = Reply::respond(std::move(res));
    reply.after_write = [written] { ++*written; };
    reply.close_after = req.path() == "/last";
    EXPECT_TRUE(peer->remote_port().has_value());
    co_return reply;
  });

  Client c(port);
  auto post = get("/echo?q=1");
  post.method = "POST";
  post.fields.set("X-Token", "t");
  post.body = "hello";
  auto r = c.request(post);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->fields.value("x-seen"), "POST /echo?q=1 t");
  EXPECT_EQ(r->fields.value("Content-Length"), "5");
  int cookies = 0;
  for (const auto& f : r->fields) cookies += same_name(f.name, "set-cookie");
  EXPECT_EQ(cookies, 2);
  EXPECT_TRUE(*r->keep_alive);
  r = c.request(get("/last"));  // the same connection, which then ends
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->fields.value("x-seen"), "GET /last");  // a field value is read without its trailing blank
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(*written, 2);

  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& k : std::vector<Case>{
           {"a head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n"},
           {"a body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b')},
           {"a control byte in a field", "GET / HTTP/1.1\r\nHost: x\r\nX-Bad: a\x01z\r\n\r\n"},
       }) {
    Client raw(port);
    raw.send_raw(k.bytes);
    auto refusal = raw.receive();
    ASSERT_TRUE(refusal) << k.what;
    EXPECT_EQ(refusal->status, 400u) << k.what;
    EXPECT_EQ(refusal->body, "") << k.what;
    EXPECT_TRUE(raw.closed_by_server()) << k.what;
  }
  EXPECT_EQ(*refused, 3);
  EXPECT_EQ(*written, 2);  // the handler never saw them
}

// The whole request must arrive within the limit on the process clock, also between requests.
TEST_F(LayoutTransport, SilentConnectionClosedAfterTheRequestTime) {
  runtime::ScopedManualClock clock;
  ServerOptions options;
  options.request_time = 5s;
  auto port = start(options, [](Request, std::shared_ptr<Peer>) -> runtime::Task<Reply> {
    co_return Reply::respond(Response{});
  });
  Client kept(port);
  ASSERT_TRUE(kept.request(get("/")));
  ASSERT_TRUE(clock->wait_for_timers(1));  // the wait for the next request
  clock->advance(4999ms);
  Client other(port);
  auto r = other.request(get("/", false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  clock->advance(1ms);
  EXPECT_TRUE(kept.closed_by_server());
}

// A full stop closes the idle connection at once and lets the busy one write its whole reply,
// without keep-alive; serving ends with the last connection.
TEST_F(LayoutTransport, StopFinishesTheRequestBeingServed) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<runtime::OneShot<bool>>();
  auto port = start({}, [entered, release](Request req, std::shared_ptr<Peer>) -> runtime::Task<Reply> {
    Response res;
    if (req.target == "/slow") {
      entered->set_value();
      co_await release->wait();
      res.body = "late";
    }
    co_return Reply::respond(std::move(res));
  });
  Client idle(port);
  ASSERT_TRUE(idle.request(get("/")));
  Client busy(port);
  ASSERT_TRUE(write_request_now(busy.socket(), get("/slow")));
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  server_->stop();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_FALSE(serving_.is_finished());
  release->set(true);
  auto r = busy.receive();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->body, "late");
  EXPECT_FALSE(*r->keep_alive);
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(ended(serving_));
}

// Stopping the listener alone leaves open connections served.
TEST_F(LayoutTransport, StopAcceptingKeepsOpenConnections) {
  auto port = start({}, [](Request, std::shared_ptr<Peer>) -> runtime::Task<Reply> {
    co_return Reply::respond(Response{});
  });
  Client open(port);
  ASSERT_TRUE(open.request(get("/")));
  server_->stop_accepting();
  ASSERT_TRUE(ended(serving_));
  auto r = open.request(get("/"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200u);
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A taken-over stream gets the bytes that came with the head first, then the rest of the stream.
TEST_F(LayoutTransport, TakeOverGetsTheBytesPastTheHead) {
  auto port = start({}, [](Request req, std::shared_ptr<Peer>) -> runtime::Task<Reply> {
    if (req.method != "CONNECT") co_return Reply::hang_up();
    co_return Reply::take_over([](tcp::socket s, std::string early) -> runtime::Task<void> {
      std::string got = early;
      char buf[64];
      while (got.size() < 9) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), runtime::use_error_code);
        if (ec) co_return;
        got.append(buf, n);
      }
      co_await asio::async_write(s, asio::buffer("tunnel:" + got), runtime::use_error_code);
    });
  });
  Client c(port);
  c.send_raw("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\nEARLY");
  c.send_raw("MORE");
  std::string back(16, '\0');
  asio::read(c.socket(), asio::buffer(back));
  EXPECT_EQ(back, "tunnel:EARLYMORE");
  Client hung(port);
  hung.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(hung.closed_by_server());
}

// The WebSocket upgrade over TCP and a Unix socket: text and binary both ways, the message limit
// (the server closes with 1009), and the close handshake's code and reason.
TEST_F(LayoutTransport, WebSocketOverTcpAndUnix) {
  auto seen = std::make_shared<std::promise<std::string>>();
  auto closing = std::make_shared<std::promise<std::string>>();
  Handler handler = [seen, closing](Request req, std::shared_ptr<Peer>) -> runtime::Task<Reply> {
    if (!req.websocket_upgrade) {
      Response missing;
      missing.status = 404;
      co_return Reply::respond(std::move(missing));
    }
    if (req.target == "/unix") seen->set_value(req.fields.contains("User-Agent") ? "agent" : "no agent");
    co_return Reply::upgrade({64}, [closing](WebSocket ws) -> runtime::Task<void> {
      for (;;) {
        auto m = co_await ws.read();
        if (m.kind == Message::Kind::Closed) {
          closing->set_value(std::to_string(ws.close_code()) + " " + ws.close_reason());
          co_return;
        }
        if (m.kind != Message::Kind::Text && m.kind != Message::Kind::Binary) co_return;
        auto w = co_await ws.write("echo:" + m.data, m.kind == Message::Kind::Text);
        if (!w) co_return;
      }
    });
  };
  auto port = start({}, handler);
  auto over_tcp = [&]() -> runtime::Task<std::string> {
    auto ws = WebSocket::client(tcp::socket(asio::make_strand(rt_->executor())));
    auto c = co_await ws.connect("127.0.0.1", std::to_string(port));
    if (!c) co_return c.error().message();
    auto h = co_await ws.handshake("127.0.0.1:" + std::to_string(port), "/tcp");
    if (!h) co_return h.error().message();
    std::string out;
    (void)co_await ws.write("hi");
    auto m = co_await ws.read();
    out += std::to_string(static_cast<int>(m.kind)) + m.data + ";";
    (void)co_await ws.write("\x01\x02", false);
    m = co_await ws.read();
    out += std::to_string(static_cast<int>(m.kind)) + m.data + ";";
    (void)co_await ws.write(std::string(65, 'x'));
    m = co_await ws.read();
    out += std::to_string(static_cast<int>(m.kind)) + " " + std::to_string(ws.close_code());
    co_return out;
  };
  EXPECT_EQ(*runtime::block_on(*rt_, over_tcp()), "0echo:hi;1echo:\x01\x02;2 1009");

  test_support::TempDir dir;
  auto path = (dir.path / "ws.sock").string();
  HttpServer unix_server({}, handler);
  local::acceptor acceptor(rt_->executor(), local::endpoint(path));
  auto unix_serving = runtime::spawn(*rt_, unix_server.serve(std::move(acceptor)));
  auto over_unix = [&]() -> runtime::Task<std::string> {
    local::socket s(asio::make_strand(rt_->executor()));
    s.connect(local::endpoint(path));
    auto ws = WebSocket::client(std::move(s), {1024, true});
    auto h = co_await ws.handshake("localhost", "/unix");
    if (!h) co_return h.error().message();
    (void)co_await ws.write("u");
    auto m = co_await ws.read();
    auto c = co_await ws.close(1000, "bye");
    co_return m.data + (c ? "" : c.error().message());
  };
  EXPECT_EQ(*runtime::block_on(*rt_, over_unix()), "echo:u");
  auto agent = seen->get_future();
  ASSERT_EQ(agent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(agent.get(), "no agent");
  auto reason = closing->get_future();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "1000 bye");
  unix_server.stop();
  EXPECT_TRUE(ended(unix_serving));
}

// A Unix listener serves only the connections `admit` lets in; the others close unanswered.
TEST_F(LayoutTransport, UnixListenerAdmitsByDescriptor) {
  test_support::TempDir dir;
  auto path = (dir.path / "http.sock").string();
  auto admitted = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.admit = [admitted](int fd) { return fd >= 0 && ++*admitted > 1; };
  HttpServer server(options, [](Request, std::shared_ptr<Peer> peer) -> runtime::Task<Reply> {
    Response res;
    res.body = peer->remote_port() ? "tcp" : "unix";
    co_return Reply::respond(std::move(res));
  });
  local::acceptor acceptor(rt_->executor(), local::endpoint(path));
  auto serving = runtime::spawn(*rt_, server.serve(std::move(acceptor)));
  auto exchange = [&]() -> runtime::Task<Result<Response>> {
    local::socket s(co_await asio::this_coro::executor);
    s.connect(local::endpoint(path));
    auto req = get("/", false);
    auto w = co_await write_request(s, req);
    if (!w) co_return std::unexpected(w.error());
    std::string carry;
    co_return co_await read_response(s, carry);
  };
  auto refused = runtime::block_on(*rt_, exchange());
  // Closed unanswered: depending on when the close comes, the write or the read fails.
  EXPECT_FALSE(refused);
  auto served = runtime::block_on(*rt_, exchange());
  ASSERT_TRUE(served) << served.error().full();
  EXPECT_EQ(served->body, "unix");
  server.stop();
  EXPECT_TRUE(ended(serving));
}


// A stop that comes while a connection is being accepted still ends the server, whichever of the
// two the accept loop sees first. A connection waits before the loop starts, the server runs on a
// context this test steps by hand, one handler at a time, and the stop comes after each number of
// steps in turn (none too), so every order of the accept's completion and the stop's is met.
TEST(ServerStop, AStopThatMeetsAnAcceptStillEndsTheServer) {
  Handler unused = [](Request, std::shared_ptr<Peer>) -> runtime::Task<Reply> { co_return Reply(); };
  for (int steps = 0; steps <= 30; ++steps) {
    SCOPED_TRACE(testing::Message() << "stopped after " << steps << " steps");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    HttpServer server({}, unused);
    bool ended = false;
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::co_spawn(io, server.serve(std::move(acceptor)), [&](std::exception_ptr) { ended = true; });
    for (int i = 0; i < steps && !ended; ++i) io.poll_one();
    server.stop();
    // Loopback readiness is immediate, so a few passes over what is ready finish the stop.
    for (int pass = 0; pass < 100 && !ended; ++pass) io.poll();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace tolvane::transport
