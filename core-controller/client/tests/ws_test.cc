/*
 * Runs the client's WebSocket streams against a controller served on a Unix socket in the same
 * process. WsController plays a script on each upgraded connection and records request targets,
 * header names and notes under a lock. The fixture supplies a client, and the tests open streams
 * through it, poll recorded state until the other threads have caught up, then close, clear or
 * time out the streams. Tests about time limits install a manual clock before the stream opens and
 * move it only after the code under test has set its timer.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "core-controller/client/mihomo-error.h"
#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/client-fixture.h"
#include "core-controller/client/tests/scripted-controller.h"
#include "core-controller/client/ws-stream.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/transport/http-server.h"
#include "platform/pipe/pipe-path.h"
#include "platform/shell/recording/recording-shell.h"

namespace tolvane::core_controller {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Name given to the fixture. The controllers listen on socket_path_ instead, while this name is
// what the client's connection error text shows.
constexpr const char* kWsPipe = "\\\\.\\pipe\\tvn-ws-test";

// A WebSocket controller on a Unix socket, on a thread of its own: each connection runs `script`
// after the handshake.
class WsController {
 public:
  using Script = std::function<runtime::Task<void>(transport::WebSocket ws, std::string target)>;

  // The handler captures `this` but is not called until io_ runs, which happens at the end of the
  // constructor body, when every member exists.
  WsController(const std::filesystem::path& path, Script script)
      : script_(std::move(script)),
        server_({}, [this](transport::Request req, std::shared_ptr<transport::Peer>) { return answer(std::move(req)); }) {
    ::unlink(path.c_str());
    // Binds and listens on the caller's thread, so a client may connect as soon as the constructor
    // returns. The unlink comes first because bind fails on a path that already exists.
    local::acceptor acceptor(io_, local::endpoint(path.string()));
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(io_, server_.serve(std::move(acceptor)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join ends only when run() returns, so the server is stopped first. Joining here also means
  // that the thread is gone before the members it uses are destroyed.
  ~WsController() {
    server_.stop();
    thread_.join();
  }
  // Returns a copy taken under the lock. Each request adds two entries, its target and then its
  // header names, so the first request is at indexes 0 and 1.
  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits up to ten seconds and returns false if fewer than n notes arrived. Notes made before the
  // call count too, because the predicate is tested before the first wait.
  bool wait_notes(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return notes_.size() >= n; });
  }
  [[nodiscard]] std::vector<std::string> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  // Records the request before choosing a reply, so a client whose handshake has finished can rely
  // on its target and header names being in targets_.
  runtime::Task<transport::Reply> answer(transport::Request req) {
    {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      std::string headers;
      for (const auto& f : req.fields) headers += f.name + ";";
      targets_.push_back(headers);
    }
    if (!req.websocket_upgrade) co_return transport::Reply::hang_up();
    // The target is copied into the callback, since req belongs to this coroutine and the script
    // may run after it has ended.
    co_return transport::Reply::upgrade({}, [this, target = req.target](transport::WebSocket ws) {
      return script_(std::move(ws), target);
    });
  }

  Script script_;
  asio::io_context io_;
  transport::HttpServer server_;
  std::thread thread_;
  // Guards targets_ and notes_, which the controller's thread writes while the test's thread reads
  // them.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::vector<std::string> notes_;
};

class StreamTest : public testing::ControllerClientTest {
 protected:
  StreamTest() : ControllerClientTest(kWsPipe, "tvn-ws") {}
  // The client is released here, while the base fixture and the runtime that tests reach through
  // it still exist.
  ~StreamTest() override { m_.reset(); }
  // Waits (bounded, real time) for a condition another thread makes true.
  template <class F>
  static bool eventually(F f) {
    // 5000 sleeps of 2 ms give at least ten seconds, and the call after the loop looks once more
    // after the last sleep. A manual clock does not affect this wait.
    for (int i = 0; i < 5000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return f();
  }

  // Made before a controller listens: tests start theirs afterwards, and a missing one shows up
  // when a stream is opened, not here.
  std::shared_ptr<Mihomo> m_ = over_socket("never sent");
};

TEST(StreamPieces, UrlsBodiesAndCounts) {
  MihomoSettings s;
  s.protocol = Protocol::LocalSocket;
  s.secret = "x";
  // Over the local socket the secret is left out of the URL, although one is set.
  EXPECT_EQ(*build_ws_url(s, "/traffic", {}), "ws://localhost/traffic");
  EXPECT_EQ(*build_ws_url(s, "logs", {{"level", "warning"}}), "ws://localhost/logs?level=warning");
  s.protocol = Protocol::Http;
  EXPECT_EQ(build_ws_url(s, "/traffic", {}).error().message(), "Missing external_host parameter");
  s.external_host = "127.0.0.1";
  s.secret.reset();
  // Both leading slashes are dropped, the unset port becomes 9090, and an unset secret still
  // leaves an empty token parameter, so later pairs start with '&'.
  EXPECT_EQ(*build_ws_url(s, "//traffic", {}), "ws://127.0.0.1:9090/traffic?token=");
  EXPECT_EQ(*build_ws_url(s, "/logs", {{"level", "warning"}}), "ws://127.0.0.1:9090/logs?token=&level=warning");
  // The last two bytes are one UTF-8 character. Encoding goes byte by byte, so it becomes %C3%A9,
  // and the reserved characters cannot split the query.
  s.secret = "a b&c=d/\xC3\xA9";
  s.external_port = 9097;
  EXPECT_EQ(*build_ws_url(s, "/memory", {}), "ws://127.0.0.1:9097/memory?token=a%20b%26c%3Dd%2F%C3%A9");

  // Text that is one JSON value keeps its surrounding white space. Words, or a value followed by
  // more text, become a JSON string.
  EXPECT_EQ(to_json_body(" {\"a\":1}\r\n"), " {\"a\":1}\r\n");
  EXPECT_EQ(to_json_body("plain words"), "\"plain words\"");
  EXPECT_EQ(to_json_body("{\"a\":1} x"), "\"{\\\"a\\\":1} x\"");

  // Input that cannot be counted must come back unchanged: a null in place of the array, a
  // repeated key, a second positional element or a plain string. A missing key or an empty outer
  // array counts as 0.
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"connections":[{"id":1},2,[3]],"downloadTotal":5})", R"({"count":3})"},
           {R"({"downloadTotal":5})", R"({"count":0})"},
           {R"({"connections":null})", R"({"connections":null})"},
           {R"({"connections":[],"connections":[1]})", R"({"connections":[],"connections":[1]})"},
           {R"([[1,2]])", R"({"count":2})"},
           {R"([])", R"({"count":0})"},
           {R"([[1],[2]])", R"([[1],[2]])"},
           {R"("Websocket error: x")", R"("Websocket error: x")"},
       })
    EXPECT_EQ(parse_connections_count(c.in), c.out) << c.in;

  EXPECT_EQ(ws_frame_payload(WsItemKind::OtherData, "x").message, std::nullopt);
  EXPECT_TRUE(ws_frame_payload(WsItemKind::Close, "").close);
  auto err = ws_frame_payload(WsItemKind::Error, "reset");
  EXPECT_EQ(*err.message, "\"Websocket error: reset\"");
  EXPECT_TRUE(err.close);
}

// Text frames reach the channel in order; binary frames give nothing; the client's close is 1000
// "Disconnected by client" and the core's answer ends the stream.
TEST_F(StreamTest, FramesInOrderAndTheCloseHandshake) {
  // The script needs the controller that is being constructed from it, so it goes through this
  // pointer. It is set before the stream is opened, and the script reads it only once a connection
  // exists.
  WsController* self = nullptr;
  WsController core(socket_path_, [&](transport::WebSocket ws, std::string) -> runtime::Task<void> {
    WsController& core = *self;
    (void)co_await ws.write(R"({"up":1,"down":2})");
    (void)co_await ws.write("\x01\x02", false);
    (void)co_await ws.write("plain words");
    (void)co_await ws.write(R"({"up":3})");
    (void)co_await ws.read();  // answers the client's close frame
    // Noted after the read has returned, when the code and reason of the client's close frame are
    // known.
    core.note(std::to_string(ws.close_code()) + " " + ws.close_reason());
  });
  self = &core;
  auto channel = std::make_shared<platform::shell::RecordingChannel>();
  logging::ScopedCapture logs;
  auto id = run(m_->ws_traffic(channel));
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(id->size(), 36u);
  // A version 4 UUID in text form has 36 characters, with the version digit at index 14.
  EXPECT_EQ((*id)[14], '4');
  ASSERT_TRUE(eventually([&] { return channel->messages().size() >= 3; }));
  auto msgs = channel->messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].second, Json::parse(R"({"up":1,"down":2})"));
  EXPECT_EQ(msgs[1].second, Json("plain words"));
  EXPECT_EQ(msgs[2].second, Json::parse(R"({"up":3})"));
  // The binary frame used up no index: the third message sent carries 2, counting from 0.
  EXPECT_EQ(msgs[2].first, 2u);
  EXPECT_TRUE(m_->connection_manager()->contains(*id));
  EXPECT_EQ(core.targets().at(0), "/traffic");
  EXPECT_EQ(core.targets().at(1).find("Authorization"), std::string::npos);
  EXPECT_EQ(core.targets().at(1).find("User-Agent"), std::string::npos);

  // Without a force time-out this returns without waiting for the core, so the lines below wait
  // for the note and for the stream's removal.
  ASSERT_TRUE(run(m_->disconnect_ws(*id, std::nullopt)));
  ASSERT_TRUE(core.wait_notes(1));
  EXPECT_EQ(core.notes()[0], "1000 Disconnected by client");
  ASSERT_TRUE(eventually([&] { return !m_->connection_manager()->contains(*id); }));
  // The receive loop drops the stream before its stop signal (so a clear that lists the stream
  // always finds the signal): the signal goes a moment later, on the loop's thread.
  EXPECT_TRUE(eventually([&] { return !m_->connection_manager()->ws_stop_registered(*id); }));
  EXPECT_TRUE(eventually([&] { return logs->contains("connection [" + *id + "] closed"); }));
  // A close this side asked for is no fault of the link: nothing is warned, nothing sent to the page.
  EXPECT_EQ(channel->messages().size(), 3u);
  for (const auto& line : logs->lines()) EXPECT_EQ(line.message.find("websocket error"), std::string::npos) << line.message;

  // The id has left the manager by now, so a second disconnect is an error, not a silent success.
  auto unknown = run(m_->disconnect_ws(*id, std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Connection not found for the given id: " + *id);
}

// A core that never answers the close frame: after the force time-out the stream is stopped.
TEST_F(StreamTest, ForcedCloseAfterTheTimeOut) {
  // Installed before the stream opens, so the force time-out below passes only when the test
  // advances the clock.
  runtime::ScopedManualClock clock;
  WsController core(socket_path_, [](transport::WebSocket ws, std::string) -> runtime::Task<void> {
    // Reads the close frame raw, never answers it, and waits until the client drops the connection.
    co_await ws.read_raw_until_closed();
  });
  auto channel = std::make_shared<platform::shell::RecordingChannel>();
  logging::ScopedCapture logs;
  auto id = run(m_->ws_memory(channel));
  ASSERT_TRUE(id) << id.error().full();
  // Spawned, not run: the task sleeps on the manual clock, which this thread has to move.
  auto disconnect = runtime::spawn(*rt_, m_->disconnect_ws(*id, 500));
  // The sleep must be registered before the clock moves, or the advance would be spent before the
  // 500 ms begin.
  ASSERT_TRUE(clock->wait_for_timers(1));
  // 499 ms is one short of the limit, so the stream must still be registered; the next millisecond
  // completes the 500.
  clock->advance(499ms);
  EXPECT_TRUE(m_->connection_manager()->contains(*id));
  clock->advance(1ms);
  ASSERT_TRUE(run(disconnect.join()));
  EXPECT_TRUE(logs->contains("ws not received close message, force close"));
  ASSERT_TRUE(eventually([&] { return !m_->connection_manager()->contains(*id); }));
  EXPECT_TRUE(eventually([&] { return logs->contains("connection [" + *id + "] reader cancelled"); }));
}

// Clearing ends exactly the listed streams; the receive tasks end on their stop values.
TEST_F(StreamTest, ClearingAllStreams) {
  WsController core(socket_path_, [](transport::WebSocket ws, std::string target) -> runtime::Task<void> {
    if (target == "/connections") {
      (void)co_await ws.write(R"({"connections":[{},{},{}],"uploadTotal":1})");
      (void)co_await ws.write(R"({"connections":null})");
    }
    for (;;) {
      auto m = co_await ws.read();
      if (m.kind != transport::Message::Kind::Text && m.kind != transport::Message::Kind::Binary) break;
    }
  });
  logging::ScopedCapture logs;
  // Clearing an empty manager succeeds as well and still logs its start.
  EXPECT_TRUE(clear_ws_connections(*m_->connection_manager()));
  EXPECT_TRUE(logs->contains("start to clear all websocket connections"));

  auto counts = std::make_shared<platform::shell::RecordingChannel>();
  auto a = run(m_->ws_connections_count(counts));
  auto b = run(m_->ws_logs(LogLevel::Warning, std::make_shared<platform::shell::RecordingChannel>()));
  auto c = run(m_->ws_traffic(std::make_shared<platform::shell::RecordingChannel>()));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(eventually([&] { return counts->messages().size() >= 2; }));
  EXPECT_EQ(counts->messages()[0].second, Json::parse(R"({"count":3})"));
  // A null cannot be counted, so that snapshot reaches the page as it was sent.
  EXPECT_EQ(counts->messages()[1].second, Json::parse(R"({"connections":null})"));
  auto targets = core.targets();
  // Searched for, not indexed, because the list also holds header names and entries from the other
  // streams.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/logs?level=warning"), targets.end());

  EXPECT_EQ(m_->connection_manager()->keys().size(), 3u);
  EXPECT_TRUE(clear_ws_connections(*m_->connection_manager()));
  EXPECT_TRUE(m_->connection_manager()->keys().empty());
  for (auto* id : {&*a, &*b, &*c}) {
    // Checked without waiting: the clear has taken the signals by the time it returns. The log
    // line needs a wait, since the receive loops end on their own.
    EXPECT_FALSE(m_->connection_manager()->ws_stop_registered(*id));
    EXPECT_TRUE(eventually([&] { return logs->contains("connection [" + *id + "] reader cancelled"); }));
  }
}

// Opening streams while clears run from another thread: every stream a clear took is stopped, so after
// a last clear no stream is left registered and the core sees every connection closed.
class ReviewWsClear : public StreamTest {};

TEST_F(ReviewWsClear, NoStreamOutlivesAClearThatRacedItsOpen) {
  // Counts scripts now running on the core: up when one starts, down when its read returns
  // something other than data, such as a close or a dropped socket.
  std::atomic<int> open_on_core{0};
  WsController core(socket_path_, [&](transport::WebSocket ws, std::string) -> runtime::Task<void> {
    ++open_on_core;
    for (;;) {
      auto m = co_await ws.read();
      if (m.kind != transport::Message::Kind::Text && m.kind != transport::Message::Kind::Binary) break;
    }
    --open_on_core;
  });
  auto& manager = *m_->connection_manager();
  // Eight rounds of 200 opens give 1600 chances for a clear to fall between the steps of an open.
  constexpr int kRounds = 8;
  constexpr int kPerRound = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> opening{true};
    std::thread clearer([&] {
      while (opening) {
        (void)clear_ws_connections(manager);
        std::this_thread::yield();
      }
    });
    std::vector<runtime::JoinHandle<Result<std::string>>> opens;
    for (int i = 0; i < kPerRound; ++i)
      opens.push_back(runtime::spawn(*rt_, m_->ws_memory(std::make_shared<platform::shell::RecordingChannel>())));
    std::vector<std::string> ids;
    for (auto& h : opens) {
      // An open yields an id even if a clear has already taken its stream, so a failure here is a
      // real one.
      auto id = run(h.join());
      if (id) ids.push_back(*id);
      else ADD_FAILURE() << id.error().full();
    }
    opening = false;
    // The clearing thread is joined before the last clear, which then runs alone after every open
    // has returned.
    clearer.join();

    EXPECT_TRUE(clear_ws_connections(manager));
    auto still_registered = [&] {
      return std::count_if(ids.begin(), ids.end(),
                           [&](const std::string& id) { return manager.ws_stop_registered(id); });
    };
    bool ended = eventually([&] { return still_registered() == 0; });
    EXPECT_TRUE(ended) << still_registered() << " of " << ids.size() << " streams outlived the clears of round "
                       << round;
    EXPECT_TRUE(eventually([&] { return open_on_core == 0; })) << open_on_core << " connections still open";
    // A stream that escaped is stopped here, so the core's threads can end either way.
    for (const auto& id : ids) manager.signal_ws_stop(id);
    ASSERT_TRUE(eventually([&] { return open_on_core == 0; }));
    // One failing round is enough; the streams that escaped it have just been stopped.
    if (!ended) break;
  }
}

// A controller that takes the connection but never finishes the handshake ends the open after 10 s.
TEST_F(StreamTest, HandshakeThatNeverEndsTimesOut) {
  runtime::ScopedManualClock clock;
  auto silent = testing::ScriptedController::on_socket(
      socket_path_, [](const testing::SeenRequest&) { return testing::ScriptedReply{"", true}; });
  auto open = runtime::spawn(*rt_, m_->ws_traffic(std::make_shared<platform::shell::RecordingChannel>()));
  ASSERT_TRUE(silent->wait_for(1));
  ASSERT_TRUE(clock->wait_for_timers(1));
  // One millisecond short of the ten second limit the open must still be pending; the next one
  // ends it.
  clock->advance(9999ms);
  EXPECT_FALSE(open.is_finished());
  clock->advance(1ms);
  auto r = run(open.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IPC send timeout");
  EXPECT_EQ(mihomo_error_kind(r.error()), MihomoErrorKind::Timeout);
  // Registration comes after a successful open, so a timed-out one leaves nothing in the manager.
  EXPECT_TRUE(m_->connection_manager()->keys().empty());
}

// Missing pieces of the settings fail before anything is connected.
TEST_F(StreamTest, OpeningFailures) {
  MihomoSettings s;
  s.protocol = Protocol::LocalSocket;
  s.client = *build_controller_client(Protocol::Http, std::nullopt);
  auto no_path = Mihomo::create(s);
  auto r = run(no_path->ws_traffic(std::make_shared<platform::shell::RecordingChannel>()));
  EXPECT_EQ(r.error().message(), "I/O error: missing socket path");
  // No controller listens in this test, so the socket path does not exist and the system's text
  // follows the pipe name.
  auto nobody = run(m_->ws_traffic(std::make_shared<platform::shell::RecordingChannel>()));
  EXPECT_EQ(nobody.error().message(),
            "Failed Response, Failed to connect to named pipe: " + std::string(kWsPipe) + ", No such file or directory");
  s.protocol = Protocol::Http;
  s.external_host = "127.0.0.1";
  // Port 1 on the loopback address is expected to have no listener, so the connect itself fails
  // and its text is wrapped as a WebSocket error.
  s.external_port = 1;
  auto refused = run(Mihomo::create(s)->ws_traffic(std::make_shared<platform::shell::RecordingChannel>()));
  EXPECT_EQ(refused.error().message(), "Websocket error: Connection refused");
}

}  // namespace
}  // namespace tolvane::core_controller
