// The headless demo as a process of its own and a page's socket to it, for the tests that speak to
// the shell over real sockets as a browser page or a hostile peer does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/end-with-test.h"
#include "libs/transport/websocket.h"

namespace tolvane::platform::shell::headless::demo {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// AddressSanitizer keeps freed blocks in quarantine, so under it the resident size tells nothing of
// what the program holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeTells = false;
#else
inline constexpr bool kResidentSizeTells = true;
#endif

// The demo, started with its standard input held open (closing it ends the demo) and its address
// read from its standard output. Killed and reaped when the object goes.
class Demo {
 public:
  // `manual_clock`: the demo runs on a manual clock that its "clock" command moves.
  explicit Demo(bool manual_clock = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string program = std::string(TOLVANE_BINARY_DIR) + "/tests/tolvane-headless-demo";
    char* argv[] = {program.data(), nullptr};
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      if (manual_clock) ::setenv("TOLVANE_DEMO_MANUAL_CLOCK", "1", 1);
      else ::unsetenv("TOLVANE_DEMO_MANUAL_CLOCK");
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

inline runtime::Task<Status> open_socket(transport::WebSocket ws, std::string port, std::string token) {
  auto connect = ws.connect("127.0.0.1", port);
  if (auto connected = co_await std::move(connect); !connected) co_return connected;
  auto handshake = ws.handshake("127.0.0.1:" + port, "/ipc?token=" + token);
  co_return co_await std::move(handshake);
}

inline runtime::Task<transport::Message> read_message(transport::WebSocket ws) {
  auto read = ws.read();
  co_return co_await std::move(read);
}

inline runtime::Task<Status> write_text(transport::WebSocket ws, std::string text) {
  auto write = ws.write(std::move(text));
  co_return co_await std::move(write);
}

inline runtime::Task<Status> write_all(transport::WebSocket ws, std::vector<std::string> texts) {
  for (auto& text : texts) {
    auto write = ws.write(std::move(text));
    if (Status written = co_await std::move(write); !written) co_return written;
  }
  co_return Status{};
}

// A frame as the tests look at it. The shell writes an answer's value last: the envelope before it
// is parsed and the value kept as written, so a large answer is compared without being parsed.
// Any other frame is parsed whole.
struct FrameText {
  Json head;               // the whole frame, or an answer's envelope without its value
  std::string_view value;  // an answer's value as written; empty for other frames
};
inline FrameText frame_text(const std::string& text) {
  constexpr std::string_view kValue = R"(,"value":)";
  if (text.starts_with(R"({"id":)") && text.ends_with("}"))
    if (auto at = text.find(kValue); at != std::string::npos) {
      const auto from = at + kValue.size();
      return {Json::parse(text.substr(0, at) + "}", nullptr, false),
              std::string_view(text).substr(from, text.size() - from - 1)};
    }
  return {Json::parse(text, nullptr, false), {}};
}

// Writes every text while it reads, on one strand, as a browser sends a script's calls while it
// reads what comes: each frame goes to `take` until it answers false. False when the socket ends first.
inline runtime::Task<bool> exchange_on(transport::WebSocket ws, std::vector<std::string> texts,
                                       std::function<bool(const FrameText&)> take) {
  auto strand = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(strand, write_all(ws, std::move(texts)), boost::asio::detached);
  for (;;) {
    auto read = ws.read();
    transport::Message m = co_await std::move(read);
    if (m.kind != transport::Message::Kind::Text) co_return false;
    if (!take(frame_text(m.data))) co_return true;
  }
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
  // Sends every text at once and reads meanwhile; see `exchange_on`.
  bool exchange(std::vector<std::string> texts, std::function<bool(const FrameText&)> take) {
    return runtime::block_on(rt_, exchange_on(*ws_, std::move(texts), std::move(take))).value_or(false);
  }
  Json invoke(std::uint64_t id, const std::string& command, Json args) {
    return answer(id, Json{{"kind", "invoke"}, {"id", id}, {"command", command}, {"args", std::move(args)}}.dump());
  }

  Status opened;

 private:
  runtime::Runtime& rt_;
  std::optional<transport::WebSocket> ws_;
};

}  // namespace tolvane::platform::shell::headless::demo
