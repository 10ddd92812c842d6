// The headless shell's bridge as a browser page meets it: the demo program over the shell runs as a
// process of its own, and the tests speak to it over real sockets, as a page or a hostile peer.
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/shell-headless/tests/demo-process.h"

namespace tolvane::platform::shell::headless {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using demo::Demo;
using demo::kResidentSizeTells;
using demo::Page;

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
