// The stand-in web API as a program, "tolvane-web-api": HTTP on loopback ports the kernel chooses.
//   --ports N          listen on N ports and print "PORT <n>" for each, in order
//   --port P           the first of them on P (0: one the kernel chooses); exit 2 when another
//                      program listens on P (a port the last run's connections linger on is taken
//                      again at once)
//   --roles R1,R2,...  the ports' roles in the same order: "serves" (the default), "bad-base" (the
//                      base configuration lacks "app_name"), "bad-config" (the service configuration
//                      lacks "app_url"), so that the ports stand for a list of API hosts
//   --state-dir DIR    keep the accounts, balances, orders and sign-ins in DIR across runs
//                      (state-folder.h); exit 3 when another stand-in uses DIR, 1 when DIR cannot be
//                      used. A kept state that cannot be read is said so on standard error and moved
//                      aside, and the run starts from the built-in accounts. Without it everything is
//                      kept in memory and forgotten at the end.
// It ends on SIGINT or SIGTERM, or when its standard input closes.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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
#include "peers/web-api/state-folder.h"
#include "peers/web-api/web-api.h"

namespace asio = boost::asio;
namespace web_api = tolvane::peers::web_api;
namespace transport = tolvane::transport;
using tcp = asio::ip::tcp;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "tolvane-web-api: %s\nUsage: tolvane-web-api [--ports N] [--port P] [--roles serves|bad-base|bad-config,...] [--state-dir DIR]\n",
               why);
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

asio::awaitable<transport::Reply> serve(web_api::WebApi& api, web_api::StateFolder* kept, std::uint16_t port, transport::Request req) {
  web_api::Answer a = api.answer(port, read_request(req));
  // Saved before the answer leaves: a client that saw a change finds it after a restart too.
  if (kept) {
    if (auto saved = kept->save(api.kept()); !saved) std::fprintf(stderr, "tolvane-web-api: %s\n", saved.error().full().c_str());
  }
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
  std::string state_dir;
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
    } else if (arg == "--state-dir") {
      if (value.empty()) return usage("--state-dir takes a folder");
      state_dir = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  roles.resize(std::max<std::size_t>(roles.size(), count), web_api::PortRole::Serves);

  // The folder first: a second stand-in on it must not answer from a copy that the first one
  // then writes over.
  std::optional<web_api::StateFolder> kept;
  if (!state_dir.empty()) {
    auto folder = web_api::StateFolder::open(state_dir);
    if (!folder) {
      std::fprintf(stderr, "tolvane-web-api: %s\n", folder.error().full().c_str());
      return 1;
    }
    if (!*folder) {
      std::fprintf(stderr, "tolvane-web-api: another stand-in web API keeps its state in %s\n", state_dir.c_str());
      return 3;
    }
    kept = std::move(**folder);
  }

  asio::io_context io(1);
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::pair<std::uint16_t, web_api::PortRole>> ports;
  for (int i = 0; i < count; ++i) {
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), i == 0 ? static_cast<std::uint16_t>(first_port) : 0);
    boost::system::error_code ec;
    transport::open_listener(acceptor, endpoint.protocol(), ec);
    // A port whose last connections are still closing (the last run ended while a client kept one
    // open) is taken again at once; a port another program listens on is still refused.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "tolvane-web-api: cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(endpoint.port()), ec.message().c_str());
      return 2;
    }
    ports.emplace_back(acceptor.local_endpoint().port(), roles[i]);
    acceptors.push_back(std::move(acceptor));
  }
  web_api::WebApi api(ports);
  if (kept) {
    auto loaded = kept->load();
    tolvane::Status restored = loaded && *loaded ? api.restore(**loaded) : tolvane::Status{};
    if (!loaded || !restored) {
      const std::string why = !loaded ? loaded.error().full() : restored.error().full();
      auto aside = kept->keep_aside();
      if (!aside) {
        std::fprintf(stderr, "tolvane-web-api: the kept state %s cannot be used (%s), and %s\n", kept->file().c_str(), why.c_str(),
                     aside.error().full().c_str());
        return 1;
      }
      std::fprintf(stderr,
                   "tolvane-web-api: the kept state %s cannot be used (%s): it is kept aside as %s, and the accounts start again from the "
                   "built-in ones\n",
                   kept->file().c_str(), why.c_str(), aside->c_str());
    }
  }
  web_api::StateFolder* keeper = kept ? &*kept : nullptr;
  std::vector<std::unique_ptr<transport::HttpServer>> servers;
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    std::uint16_t port = ports[i].first;
    transport::ServerOptions options;
    options.body_bytes = 256 * 1024;
    servers.push_back(std::make_unique<transport::HttpServer>(
        options, [&api, keeper, port](transport::Request req, std::shared_ptr<transport::Peer>) { return serve(api, keeper, port, std::move(req)); }));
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
