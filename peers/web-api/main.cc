// The stand-in web API as a program, "tolvane-web-api": HTTP on loopback ports the kernel chooses.
//   --ports N          listen on N ports and print "PORT <n>" for each, in order
//   --port P           the first of them on P (0: one the kernel chooses); exit 2 when P is taken
//   --roles R1,R2,...  the ports' roles in the same order: "serves" (the default), "bad-base" (the
//                      base configuration lacks "app_name"), "bad-config" (the service configuration
//                      lacks "app_url"), so that the ports stand for a list of API hosts
// It ends on SIGINT or SIGTERM, or when its standard input closes.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/transport/http-server.h"
#include "peers/web-api/web-api.h"

namespace asio = boost::asio;
namespace web_api = tolvane::peers::web_api;
namespace transport = tolvane::transport;
using tcp = asio::ip::tcp;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "tolvane-web-api: %s\nUsage: tolvane-web-api [--ports N] [--port P] [--roles serves|bad-base|bad-config,...]\n", why);
  return 2;
}

web_api::Request read_request(const transport::Request& req) {
  web_api::Request r;
  r.method = req.method;
  r.target = req.target;
  r.body = req.body;
  r.origin = std::string(req.fields.value("Origin"));
  r.has_authorization = req.fields.contains("Authorization");
  r.authorization = std::string(req.fields.value("Authorization"));
  r.user_agent = std::string(req.fields.value("User-Agent"));
  r.content_type = std::string(req.fields.value("Content-Type"));
  return r;
}

asio::awaitable<transport::Reply> serve(web_api::WebApi& api, std::uint16_t port, transport::Request req) {
  web_api::Answer a = api.answer(port, read_request(req));
  if (a.stall) {
    // A stalled host: the request is held until the client gives up.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return transport::Reply::hang_up();
  }
  transport::Response res;
  res.status = a.status;
  res.fields.set("Content-Type", a.content_type);
  res.fields.set("Cache-Control", "no-store");
  for (auto& [name, value] : a.headers) res.fields.add(name, value);
  res.body = std::move(a.body);
  co_return transport::Reply::respond(std::move(res));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = 1;
  long first_port = 0;
  std::vector<web_api::PortRole> roles;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--ports") {
      count = std::atoi(value.c_str());
      if (count < 1 || count > 64) return usage("--ports takes 1 to 64");
    } else if (arg == "--port") {
      char* end = nullptr;
      first_port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || first_port < 0 || first_port > 65535) return usage("--port takes 0 to 65535");
    } else if (arg == "--roles") {
      for (std::size_t start = 0; start <= value.size();) {
        auto comma = value.find(',', start);
        auto role = web_api::parse_role(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!role) return usage("unknown role");
        roles.push_back(*role);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  roles.resize(std::max<std::size_t>(roles.size(), count), web_api::PortRole::Serves);

  asio::io_context io(1);
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::pair<std::uint16_t, web_api::PortRole>> ports;
  for (int i = 0; i < count; ++i) {
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), i == 0 ? static_cast<std::uint16_t>(first_port) : 0);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return usage(("cannot listen: " + ec.message()).c_str());
    ports.emplace_back(acceptor.local_endpoint().port(), roles[i]);
    acceptors.push_back(std::move(acceptor));
  }
  web_api::WebApi api(ports);
  std::vector<std::unique_ptr<transport::HttpServer>> servers;
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    std::uint16_t port = ports[i].first;
    transport::ServerOptions options;
    options.body_bytes = 256 * 1024;
    servers.push_back(std::make_unique<transport::HttpServer>(
        options, [&api, port](transport::Request req, std::shared_ptr<transport::Peer>) { return serve(api, port, std::move(req)); }));
    asio::co_spawn(io, servers.back()->serve(std::move(acceptors[i])), asio::detached);
  }
  for (auto& [port, _] : ports) std::printf("PORT %u\n", static_cast<unsigned>(port));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // The test that started it may end without a signal: a closed standard input ends it too.
  std::thread([&io] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  }).detach();
  io.run();
  std::fflush(nullptr);
  std::_Exit(0);
}
