// A scripted controller for the client's tests: a blocking server on a Unix socket or on 127.0.0.1:0
// that records every HTTP request as it arrives and answers with what the test scripted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::core_controller::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::string header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "<none>";
  }
  [[nodiscard]] bool has_header(const std::string& name) const { return header(name) != "<none>"; }
};

// A whole reply; `hold` keeps the connection open without answering (a core that never replies).
struct ScriptedReply {
  std::string raw;
  bool hold = false;
};

// Builds the raw reply text. A 204 carries neither Content-Length nor body, so a `body` passed
// with it is dropped. For example, reply(200, "{}") gives the status line "HTTP/1.1 200 X", then
// "Content-Length: 2", "Connection: close", a blank line and the two bytes.
[[nodiscard]] inline ScriptedReply reply(int status, std::string body, std::string reason = "X") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status != 204) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  if (status != 204) raw += body;
  return {raw};
}

// One thread accepts, and each connection gets a worker thread that reads one request, asks the
// script and answers. The factories bind and listen before they return, so a client may connect at
// once.
class ScriptedController {
 public:
  using Script = std::function<ScriptedReply(const SeenRequest&)>;

  // On a Unix socket at `path`.
  static std::unique_ptr<ScriptedController> on_socket(const std::filesystem::path& path, Script script) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    ::listen(fd, SOMAXCONN);
    // The constructor is private, so std::make_unique could not reach it. Port 0 marks a Unix
    // socket.
    return std::unique_ptr<ScriptedController>(new ScriptedController(fd, 0, std::move(script)));
  }
  // On 127.0.0.1 with a port of the system's choice.
  static std::unique_ptr<ScriptedController> on_tcp(Script script) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    // The bind asked for port 0, so the number the system picked has to be read back from the
    // socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd, SOMAXCONN);
    return std::unique_ptr<ScriptedController>(new ScriptedController(fd, ntohs(addr.sin_port), std::move(script)));
  }

  ~ScriptedController() {
    // Set before the shutdown wakes accept4, because the accept loop retries on errors until it
    // sees this flag.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the accept thread has ended no worker can be added, so the swap below takes the whole
    // list.
    accept_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int fd : held_) ::close(fd);
      workers.swap(workers_);
    }
    // Joined without mu_, since a worker needs that lock to record its request and would otherwise
    // deadlock with this join.
    for (auto& t : workers) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (bounded) until `n` requests have arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate is checked first, so requests that came before the call count too. Returns
    // false when the limit passes with fewer than `n`.
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  ScriptedController(int fd, std::uint16_t port, Script script)
      : listen_fd_(fd), port_(port), script_(std::move(script)) {
    // Started in the body, not the initializer list: accept_ is declared before mu_ and workers_,
    // which the loop uses and which must exist by then.
    accept_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // A read may end anywhere, so bytes pile up until the blank line. A client that closes before
    // that leaves no record.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      data.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The text between the first and last space. In "GET /version HTTP/1.1" these are at 3 and 12,
    // so 8 characters from index 4 give "/version".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    std::size_t length = 0;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last header has no line end, because `head` was cut just before the blank line.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    // Reads may already have brought part of the body along. Without a Content-Length, `length`
    // stays 0 and nothing more is read.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    // Runs on the worker's thread without mu_, so scripts for parallel connections can overlap and
    // must guard their own shared state. The request is not yet in seen().
    ScriptedReply r = script_(req);
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is sent, so a client that has its answer finds its request in
      // seen().
      seen_.push_back(req);
      cv_.notify_all();
      if (r.hold) {
        // The descriptor now belongs to held_ and the destructor closes it; `raw` is ignored.
        held_.push_back(c);
        return;
      }
    }
    std::size_t off = 0;
    // send may take only part of the text, so it goes on from `off`.
    while (off < r.raw.size()) {
      ssize_t n = ::send(c, r.raw.data() + off, r.raw.size() - off, MSG_NOSIGNAL);  // a client that stops reading ends the write, not the test
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  int listen_fd_;
  std::uint16_t port_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> held_;
};

}  // namespace tolvane::core_controller::testing
