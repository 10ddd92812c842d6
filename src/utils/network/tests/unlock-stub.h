// The streaming checks' stub: one loopback server that is both the proxy the check client is
// pointed at and every service's origin.
//
// It answers absolute-form requests ("GET http://bilibili.test/…") and, with a certificate, CONNECT
// tunnels whose TLS it terminates itself, from a per-test table of routes by address: status,
// headers, body, a delay, a hold until the test releases it, a body cut short. Every request is
// recorded with its headers and body. *.test resolves nowhere, so nothing can go past the stub.
// Each connection has a thread of its own; a held request notices the client letting go of its
// connection, which is counted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/ascii.h"

namespace tolvane::testing_support {

// A CA made at test time and a server certificate for the given host names, signed by it.
class StubPki {
 public:
  explicit StubPki(const std::vector<std::string>& names) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tvn-unlock-pki-" + std::to_string(getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    std::ofstream(dir_ / "ext.cnf") << san << "\nbasicConstraints=CA:FALSE\n";
    std::string cmd = "cd " + dir_.string() +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                      "/CN=UnlockTestCA >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out "
                      "srv.csr -subj /CN=stub.test >/dev/null 2>&1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey "
                      "ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~StubPki() { std::filesystem::remove_all(dir_); }
  StubPki(const StubPki&) = delete;
  StubPki& operator=(const StubPki&) = delete;
  [[nodiscard]] std::string ca() const { return (dir_ / "ca.pem").string(); }
  [[nodiscard]] std::string cert() const { return (dir_ / "srv.pem").string(); }
  [[nodiscard]] std::string key() const { return (dir_ / "srv.key").string(); }

 private:
  std::filesystem::path dir_;
};

class UnlockStub {
 public:
  struct Route {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hold = false;       // answer only once `release` is called for this address
    bool cut_short = false;  // announce more body than is sent, then close
    bool hang_up = false;    // close the connection without an answer
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
      return std::nullopt;
    }
  };

  explicit UnlockStub(const StubPki* tls = nullptr) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, tls->cert().c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, tls->key().c_str(), SSL_FILETYPE_PEM), 1);
    }
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listen_, 64), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~UnlockStub() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  UnlockStub(const UnlockStub&) = delete;
  UnlockStub& operator=(const UnlockStub&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  void route(std::string url, Route r) {
    std::lock_guard lock(mu_);
    routes_[std::move(url)] = std::move(r);
  }
  // Lets every held request of this address answer, now and later.
  void release(const std::string& url) {
    {
      std::lock_guard lock(mu_);
      released_.insert(url);
    }
    cv_.notify_all();
  }

  [[nodiscard]] std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  [[nodiscard]] std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.url);
    return out;
  }
  // The most requests that were waiting for their answer at once, their clients still there.
  [[nodiscard]] std::size_t max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  // Waits, bounded in real time, until so many requests came / are waiting for their answer / had
  // their connection closed by the client while held.
  bool wait_requests(std::size_t n) { return wait([&] { return seen_.size() >= n; }); }
  bool wait_in_flight(std::size_t n) { return wait([&] { return in_flight_ == n; }); }
  bool wait_dropped(std::size_t n) { return wait([&] { return dropped_ >= n; }); }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string carry;
    long read(char* buf, std::size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      return ::recv(fd, buf, n, 0);
    }
    bool write(std::string_view data) {
      while (!data.empty()) {
        long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
    // Reads until `carry` holds `n` bytes; false at the end of the stream.
    bool fill(std::size_t n) {
      char buf[16384];
      while (carry.size() < n) {
        long r = read(buf, sizeof buf);
        if (r <= 0) return false;
        carry.append(buf, static_cast<std::size_t>(r));
      }
      return true;
    }
    std::optional<std::string> head() {
      char buf[16384];
      for (;;) {
        if (auto end = carry.find("\r\n\r\n"); end != std::string::npos) {
          std::string h = carry.substr(0, end + 2);
          carry.erase(0, end + 4);
          return h;
        }
        long r = read(buf, sizeof buf);
        if (r <= 0) return std::nullopt;
        carry.append(buf, static_cast<std::size_t>(r));
      }
    }
  };

  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), done);
  }

  void accept_loop() {
    for (;;) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      open_.insert(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    Conn conn;
    conn.fd = fd;
    std::string origin;  // "https://host" inside a tunnel
    for (;;) {
      auto head = conn.head();
      if (!head) break;
      Seen seen;
      std::size_t line_end = head->find("\r\n");
      std::string line = head->substr(0, line_end);
      std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      seen.method = line.substr(0, sp1);
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t content_length = 0;
      for (std::size_t pos = line_end + 2; pos < head->size();) {
        std::size_t e = head->find("\r\n", pos);
        std::string h = head->substr(pos, e - pos);
        pos = e + 2;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        seen.headers.emplace_back(h.substr(0, colon), value);
        if (ascii_iequals(h.substr(0, colon), "content-length")) content_length = std::stoul(value);
      }
      if (seen.method == "CONNECT" && !conn.ssl && ctx_) {
        if (!conn.write("HTTP/1.1 200 Connection established\r\n\r\n")) break;
        conn.ssl = SSL_new(ctx_);
        SSL_set_fd(conn.ssl, fd);
        if (SSL_accept(conn.ssl) != 1) break;
        origin = "https://" + target.substr(0, target.rfind(':'));
        continue;
      }
      if (!conn.fill(content_length)) break;
      seen.body = conn.carry.substr(0, content_length);
      conn.carry.erase(0, content_length);
      seen.url = origin.empty() ? target : origin + target;
      if (!answer(conn, std::move(seen))) break;
    }
    if (conn.ssl) SSL_free(conn.ssl);
    std::lock_guard lock(mu_);
    open_.erase(fd);
    close(fd);
  }

  // False when the connection is to end here.
  bool answer(Conn& conn, Seen seen) {
    std::string url = seen.url;
    std::optional<Route> r;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      if (auto it = routes_.find(url); it != routes_.end()) r = it->second;
      ++in_flight_;
      // Held requests whose client has let go no longer count, however soon their thread notices.
      bool holding = r && r->hold;
      if (holding) held_fds_.insert(conn.fd);
      std::size_t open = holding ? 0 : 1;
      for (int fd : held_fds_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) ++open;
      }
      max_in_flight_ = std::max(max_in_flight_, open);
    }
    cv_.notify_all();
    bool keep = true;
    if (!r) r = Route{404, {}, "no route for " + url};
    if (r->hold && !held(conn, url)) keep = false;
    if (r->hang_up) keep = false;
    if (keep && r->delay.count() > 0) std::this_thread::sleep_for(r->delay);
    if (keep) {
      std::string out = "HTTP/1.1 " + std::to_string(r->status) + " Stub\r\n";
      for (const auto& [k, v] : r->headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(r->body.size() + (r->cut_short ? 100 : 0)) + "\r\n\r\n";
      out += r->body;
      keep = conn.write(out) && !r->cut_short;
    }
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_all();
    return keep;
  }

  // Waits for the release of `url`; false when the client let go of the connection first (or the
  // stub ends). Nothing more is sent by a client waiting for its answer, so any readable event is
  // the end of its side.
  bool held(Conn& conn, const std::string& url) {
    bool answered = wait_release(conn, url);
    std::lock_guard lock(mu_);
    held_fds_.erase(conn.fd);
    return answered;
  }

  bool wait_release(Conn& conn, const std::string& url) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_ || released_.count(url) > 0; }))
          return !stopping_;
      }
      pollfd p{conn.fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        {
          std::lock_guard lock(mu_);
          ++dropped_;
        }
        cv_.notify_all();
        return false;
      }
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::set<std::string> released_;
  std::vector<Seen> seen_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::size_t dropped_ = 0;
  std::set<int> open_;
  std::set<int> held_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvane::testing_support
