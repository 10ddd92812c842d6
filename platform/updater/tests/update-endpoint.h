// The loopback update endpoint of the tests: fixtures/update-endpoint.py as a process, serving HTTPS
// with a test CA on one or more ports of 127.0.0.1, told what each path answers and asked what it
// saw through JSON lines on its standard input and output (the same script serves the browser
// tests). Release files are made here too: a package and its minisign signature.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/end-with-test.h"
#include "libs/test-support/temp-dir.h"

namespace tolvane::test_support {

class UpdateEndpoint {
 public:
  using Json = nlohmann::json;

  explicit UpdateEndpoint(int ports = 1) {
    std::vector<std::string> argv{"python3", std::string(TOLVANE_SOURCE_DIR) + "/platform/updater/tests/fixtures/update-endpoint.py",
                                  "--dir", dir_.path.string(), "--ports", std::to_string(ports)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    const pid_t test_pid = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      tolvane::test_support::end_with_test(test_pid);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::istringstream ready(read_line());
    std::string word;
    ready >> word >> ca_;
    EXPECT_EQ(word, "READY") << "the update endpoint did not start";
    for (unsigned p; ready >> p;) ports_.push_back(static_cast<std::uint16_t>(p));
  }
  ~UpdateEndpoint() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  UpdateEndpoint(const UpdateEndpoint&) = delete;
  UpdateEndpoint& operator=(const UpdateEndpoint&) = delete;

  [[nodiscard]] const std::string& ca_file() const { return ca_; }
  [[nodiscard]] std::uint16_t port(int i = 0) const { return ports_.at(i); }
  // "https://127.0.0.1:PORT/", the form of a download-source prefix.
  [[nodiscard]] std::string prefix(int i = 0) const { return "https://127.0.0.1:" + std::to_string(port(i)) + "/"; }
  [[nodiscard]] std::string url(std::string_view path, int i = 0) const {
    return prefix(i) + std::string(path.starts_with('/') ? path.substr(1) : path);
  }
  [[nodiscard]] std::string endpoint() const { return url("/v2/update.php"); }

  Json command(const Json& c) {
    std::string line = c.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    auto reply = Json::parse(read_line(), nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << c.dump() << " -> " << reply.dump();
    return reply;
  }
  // What GET `path` on port `port` answers (see the script for the keys of `reply`).
  void route(int port, std::string path, Json reply = Json::object()) {
    reply["cmd"] = "route";
    reply["port"] = port;
    reply["path"] = std::move(path);
    command(reply);
  }
  // What the endpoint's check answers: a status and a JSON body (none for a bare status).
  void answer(int status, const Json& body = nullptr) {
    Json reply{{"status", status}, {"content_type", "application/json"}};
    if (!body.is_null()) reply["body"] = body.is_string() ? body.get<std::string>() : body.dump();
    route(0, "/v2/update.php", reply);
  }
  void release(int port, std::string path, int count = 1) {
    command(Json{{"cmd", "release"}, {"port", port}, {"path", std::move(path)}, {"count", count}});
  }
  [[nodiscard]] Json requests() { return command(Json{{"cmd", "requests"}})["requests"]; }
  bool wait_requests(std::size_t count) {
    std::string line = Json{{"cmd", "wait"}, {"count", count}, {"timeout", 30}}.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    return Json::parse(read_line(), nullptr, false).value("ok", false);
  }

  // A file in the endpoint's folder, to serve with "file".
  std::string put_file(const std::string& name, const std::string& bytes) {
    auto path = dir_.path / name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path.string();
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; (c = fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  TempDir dir_{"tvn-update-endpoint"};
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string ca_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace tolvane::test_support
