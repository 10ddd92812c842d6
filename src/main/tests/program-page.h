// The page of a real program in the tests: a WebSocket to its headless bridge that invokes commands
// by name, as the front end does, and waits for their answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/transport/websocket.h"
#include "src/main/tests/program-process.h"

namespace tolvane::test_support {

inline runtime::Task<Status> open_socket(transport::WebSocket ws, std::string port, std::string token) {
  auto connect = ws.connect("127.0.0.1", port);
  auto connected = co_await std::move(connect);
  if (!connected) co_return connected;
  auto handshake = ws.handshake("127.0.0.1:" + port, "/ipc?token=" + token);
  co_return co_await std::move(handshake);
}

inline runtime::Task<nlohmann::json> read_frame(transport::WebSocket ws) {
  auto read = ws.read();
  auto m = co_await std::move(read);
  if (m.kind != transport::Message::Kind::Text) co_return nlohmann::json("the bridge closed");
  co_return nlohmann::json::parse(m.data, nullptr, false);
}

// Sends one call and reads frames until its answer.
inline runtime::Task<nlohmann::json> exchange(transport::WebSocket ws, std::uint64_t id, std::string text) {
  auto write = ws.write(std::move(text));
  auto written = co_await std::move(write);
  if (!written) co_return nlohmann::json("the bridge refused the frame");
  for (;;) {
    auto read = ws.read();
    auto m = co_await std::move(read);
    if (m.kind != transport::Message::Kind::Text) co_return nlohmann::json("the bridge closed");
    auto frame = nlohmann::json::parse(m.data, nullptr, false);
    if (frame.is_object() && frame.value("kind", "") == "answer" && frame.value("id", 0ull) == id) co_return frame;
  }
}

// The text of the next frame, as the bridge wrote it; empty when the bridge closed.
inline runtime::Task<std::string> read_frame_text(transport::WebSocket ws) {
  auto read = ws.read();
  auto m = co_await std::move(read);
  if (m.kind != transport::Message::Kind::Text) co_return std::string();
  co_return std::move(m.data);
}

inline runtime::Task<bool> send_text(transport::WebSocket ws, std::string text) {
  auto write = ws.write(std::move(text));
  auto written = co_await std::move(write);
  co_return static_cast<bool>(written);
}

// Sends one call and reads frames until its answer; the answer frame's text as it came.
inline runtime::Task<std::string> exchange_text(transport::WebSocket ws, std::uint64_t id, std::string text) {
  auto write = ws.write(std::move(text));
  auto written = co_await std::move(write);
  if (!written) co_return std::string();
  for (;;) {
    auto read = ws.read();
    auto m = co_await std::move(read);
    if (m.kind != transport::Message::Kind::Text) co_return std::string();
    auto frame = nlohmann::json::parse(m.data, nullptr, false);
    if (frame.is_object() && frame.value("kind", "") == "answer" && frame.value("id", 0ull) == id)
      co_return std::move(m.data);
  }
}

// One page's socket to the headless bridge: invokes a command and waits for its answer.
class Page {
 public:
  // `message_limit`: the largest frame the page takes from the bridge.
  Page(runtime::Runtime& rt, std::string port, std::string token,
       std::size_t message_limit = transport::WebSocketOptions{}.message_limit)
      : rt_(rt) {
    transport::WebSocketOptions options;
    options.message_limit = message_limit;
    options.request_fields = {{"Origin", "http://127.0.0.1:" + port}};
    ws_ = transport::WebSocket::client(boost::asio::ip::tcp::socket(rt.executor()), options);
    opened_ = runtime::block_on(rt_, open_socket(*ws_, std::move(port), std::move(token)));
  }
  [[nodiscard]] const Status& opened() const { return opened_; }

  // The next frame of any kind, or a text saying why there is none.
  nlohmann::json next_frame() {
    return runtime::block_on(rt_, read_frame(*ws_)).value_or(nlohmann::json("no frame"));
  }

  // The next frame's text as the bridge wrote it; empty when the bridge closed.
  std::string next_frame_text() { return runtime::block_on(rt_, read_frame_text(*ws_)).value_or(std::string()); }

  // Sends a call without waiting for its answer; false when the bridge refused the frame.
  bool send(std::string command, nlohmann::json args) {
    nlohmann::json call{{"kind", "invoke"}, {"id", ++next_}, {"command", std::move(command)}, {"args", std::move(args)}};
    return runtime::block_on(rt_, send_text(*ws_, call.dump())).value_or(false);
  }

  // The answer frame of the call as the bridge wrote it; empty when none came.
  std::string invoke_text(std::string command, nlohmann::json args) {
    const std::uint64_t id = ++next_;
    nlohmann::json call{{"kind", "invoke"}, {"id", id}, {"command", std::move(command)}, {"args", std::move(args)}};
    return runtime::block_on(rt_, exchange_text(*ws_, id, call.dump())).value_or(std::string());
  }

  // The answer frame of the call: {"ok": bool, "value": …}.
  nlohmann::json invoke(std::string command, nlohmann::json args) {
    const std::uint64_t id = ++next_;
    nlohmann::json call{{"kind", "invoke"}, {"id", id}, {"command", std::move(command)}, {"args", std::move(args)}};
    return runtime::block_on(rt_, exchange(*ws_, id, call.dump())).value_or(nlohmann::json("no answer"));
  }

 private:
  runtime::Runtime& rt_;
  std::optional<transport::WebSocket> ws_;
  Status opened_;
  std::uint64_t next_ = 0;
};

// The start-up's configuration work holds the configuration-update lock for a while, and the
// settings commands do not wait for it: until that work ends they are refused as busy and store
// nothing. The answer of the first call that is not refused so.
inline nlohmann::json invoke_past_startup(Page& page, const std::string& command, const nlohmann::json& args) {
  nlohmann::json answer;
  for (int i = 0; i < 300; ++i) {
    answer = page.invoke(command, args);
    if (!answer.is_object() || !answer["value"].is_object() ||
        answer["value"].value("detail", "") != "configuration update is already running")
      break;
    std::this_thread::sleep_for(100ms);
  }
  return answer;
}

// The page of a started program, from the address it printed last (a restart in place prints a new
// one); nothing when it printed none or the socket did not open (the failure is reported).
inline std::optional<std::unique_ptr<Page>> open_page(
    Program& program, runtime::Runtime& rt, std::size_t message_limit = transport::WebSocketOptions{}.message_limit) {
  EXPECT_TRUE(program.says("token=")) << program.err();
  const std::string out = program.out();
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\S*token=([A-Za-z0-9_\-]+))");
  std::smatch m;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), address); it != std::sregex_iterator(); ++it) m = *it;
  if (m.empty()) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  auto page = std::make_unique<Page>(rt, m[1].str(), m[2].str(), message_limit);
  if (!page->opened()) {
    ADD_FAILURE() << page->opened().error().full();
    return std::nullopt;
  }
  return page;
}

}  // namespace tolvane::test_support
