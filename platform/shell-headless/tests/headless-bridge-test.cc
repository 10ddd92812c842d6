// The headless shell's bridge as a browser page meets it: the demo program over the shell runs as a
// process of its own, and the tests speak to it over real sockets, as a page or a hostile peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/end-with-test.h"
#include "libs/transport/websocket.h"

namespace tolvane::platform::shell::headless {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// AddressSanitizer keeps freed blocks in quarantine, so under it the resident size tells nothing of
// what the program holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

// The demo, started with its standard input held open (closing it ends the demo) and its address
// read from its standard output. Killed and reaped when the object goes.
class Demo {
 public:
  Demo() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string program = std::string(TOLVANE_BINARY_DIR) + "/tests/tolvane-headless-demo";
    char* argv[] = {program.data(), nullptr};
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line is the address (real time: this waits for another process).
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
      port = m[1].str();
      token = m[2].str();
    }
  }
  ~Demo() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // A line of /proc/PID/status in kB ("VmRSS", "VmHWM").
  long kilobytes(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
  }

  std::string port, token;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

runtime::Task<Status> open_socket(transport::WebSocket ws, std::string port, std::string token) {
  auto connect = ws.connect("127.0.0.1", port);
  if (auto connected = co_await std::move(connect); !connected) co_return connected;
  auto handshake = ws.handshake("127.0.0.1:" + port, "/ipc?token=" + token);
  co_return co_await std::move(handshake);
}

runtime::Task<transport::Message> read_message(transport::WebSocket ws) {
  auto read = ws.read();
  co_return co_await std::move(read);
}

runtime::Task<Status> write_text(transport::WebSocket ws, std::string text) {
  auto write = ws.write(std::move(text));
  co_return co_await std::move(write);
}

// One page's socket; frames are sent and read only when the test says so.
class Page {
 public:
  Page(runtime::Runtime& rt, const Demo& demo) : rt_(rt) {
    transport::WebSocketOptions options;
    options.request_fields = {{"Origin", "http://127.0.0.1:" + demo.port}};
    ws_ = transport::WebSocket::client(boost::asio::ip::tcp::socket(rt.executor()), options);
    opened = runtime::block_on(rt_, open_socket(*ws_, demo.port, demo.token));
  }
  Status send(std::string text) {
    return runtime::block_on(rt_, write_text(*ws_, std::move(text)));
  }
  transport::Message next() { return runtime::block_on(rt_, read_message(*ws_)).value_or(transport::Message{}); }
  // Sends `text` and reads frames until the answer to `id`; null when the socket ends first.
  Json answer(std::uint64_t id, std::string text) {
    if (!send(std::move(text))) return nullptr;
    for (;;) {
      auto m = next();
      if (m.kind != transport::Message::Kind::Text) return nullptr;
      auto frame = Json::parse(m.data, nullptr, false);
      if (frame.is_object() && frame.value("kind", "") == "answer" && frame.value("id", 0ull) == id) return frame;
    }
  }
  Json invoke(std::uint64_t id, const std::string& command, Json args) {
    return answer(id, Json{{"kind", "invoke"}, {"id", id}, {"command", command}, {"args", std::move(args)}}.dump());
  }

  Status opened;

 private:
  runtime::Runtime& rt_;
  std::optional<transport::WebSocket> ws_;
};

class HeadlessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(demo.port.empty()) << "the demo printed no address";
  }
  // The page a new connection gets still has its calls answered.
  void expect_serving() {
    Page page(rt, demo);
    ASSERT_TRUE(page.opened) << page.opened.error().full();
    EXPECT_EQ(page.invoke(99, "echo", {{"still", "here"}}), Json::parse(R"({"id":99,"kind":"answer","ok":true,"value":{"still":"here"}})"));
    EXPECT_TRUE(demo.running());
  }

  runtime::Runtime rt{runtime::sizing_for(2)};
  Demo demo;
};

TEST_F(HeadlessBridge, AuditEveryMessageIsAnsweredAndTheProgramGoesOn) {
  Page page(rt, demo);
  ASSERT_TRUE(page.opened) << page.opened.error().full();
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string nested_args = R"({"kind":"invoke","id":1,"command":"echo","args":{"deep":)" + deep + "}}";
  ASSERT_GT(nested_args.size(), 195'000u);
  // Nested exactly as deeply as the bridge takes, and one level more.
  auto nested = [](int levels) {
    return R"({"kind":"invoke","id":3,"command":"echo","args":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::uint64_t id;
    std::string message;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {1, nested_args, false, "the message nests lists or objects deeper than 128 levels"},
      {2, R"({"kind":"invoke","id":2,"command":7,"args":{}})", false, "the command name is not a text but a number"},
      {3, nested(128), true, Json::parse(std::string(127, '[') + std::string(127, ']'))},
      {3, nested(129), false, "the message nests lists or objects deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    Json answer = page.answer(c.id, c.message);
    ASSERT_TRUE(answer.is_object()) << "no answer to " << c.message.substr(0, 80);
    EXPECT_EQ(answer["ok"], c.ok) << c.message.substr(0, 80);
    EXPECT_EQ(answer["value"], c.value) << c.message.substr(0, 80);
  }
  // The same socket goes on taking calls.
  EXPECT_EQ(page.invoke(4, "echo", {{"after", true}})["value"], Json({{"after", true}}));
  expect_serving();
}

// A raw request with the given Host lines; the status of the answer, 0 when none came.
int status_with_hosts(const Demo& demo, const std::vector<std::string>& hosts) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(demo.port))}, ec);
  if (ec) return 0;
  std::string request = "GET /ipc/alive?token=" + demo.token + " HTTP/1.1\r\n";
  for (const auto& h : hosts) request += "Host: " + h + "\r\n";
  request += "Connection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string reply;
  char buf[1024];
  while (!ec) reply.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) return 0;
  return std::stoi(m[1].str());
}

TEST_F(HeadlessBridge, AuditARequestWithTwoHostFieldsIsRefused) {
  const std::string own = "127.0.0.1:" + demo.port;
  // The demo prints its address before it makes the window "main", and until then the route answers
  // 503 "not yet": wait for the window (real time: the demo is another process).
  int alive = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (alive = status_with_hosts(demo, {own})) == 503 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(alive, 204);
  EXPECT_EQ(status_with_hosts(demo, {own, "elsewhere.example"}), 403);
  EXPECT_EQ(status_with_hosts(demo, {own, own}), 403);
  EXPECT_EQ(status_with_hosts(demo, {"elsewhere.example", own}), 403);
}

// A page listens to an event and then reads nothing while another page has the program send it
// 256 MiB of those events: the frames waiting for it stay within the bound, its socket is closed,
// and the program goes on serving.
TEST_F(HeadlessBridge, AuditAPageThatNeverReadsIsClosedAndMemoryStaysBounded) {
  Page idle(rt, demo), busy(rt, demo);
  ASSERT_TRUE(idle.opened && busy.opened);
  Json listened = idle.invoke(1, "plugin:event|listen", {{"event", "demo://big"}});
  ASSERT_EQ(listened["ok"], true) << listened.dump();
  ASSERT_EQ(busy.invoke(1, "plugin:event|listen", {{"event", "demo://done"}})["ok"], true);
  const long before = demo.kilobytes("VmRSS");
  const std::string payload(1 << 20, 'x');
  for (std::uint64_t id = 2; id <= 257; ++id) {
    Json told = busy.answer(id, R"({"kind":"invoke","id":)" + std::to_string(id) +
                                    R"(,"command":"emit","args":{"event":"demo://big","payload":")" + payload + "\"}}");
    ASSERT_EQ(told["ok"], true) << "emit " << id;
  }
  // Events go out from the main thread in the order emitted: once the busy page hears the last
  // one, every earlier one has reached the idle page's socket or been dropped with it.
  ASSERT_EQ(busy.invoke(300, "emit", {{"event", "demo://done"}, {"payload", 1}})["ok"], true);
  for (bool done = false; !done;) {
    auto m = busy.next();
    ASSERT_EQ(m.kind, transport::Message::Kind::Text) << "the busy page's socket ended";
    done = Json::parse(m.data, nullptr, false).value("event", "") == "demo://done";
  }
  const long peak = demo.kilobytes("VmHWM");
  if (kResidentSizeTells) {
    EXPECT_LT(peak - before, 128 * 1024) << "peak " << peak << " kB, from " << before << " kB";
  }
  // The idle page finds what went out before the close, then the end of its socket.
  bool ended = false;
  for (int frames = 0; frames < 300 && !ended; ++frames) ended = idle.next().kind != transport::Message::Kind::Text;
  EXPECT_TRUE(ended) << "the idle page's socket stays open";
  expect_serving();
}

}  // namespace
}  // namespace tolvane::platform::shell::headless
