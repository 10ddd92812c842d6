// The stand-in privileged service, run as root: serves the service's pipe until SIGTERM or SIGINT,
// recorded in the service manager as Running while it does and Stopped with its exit code after.
// What it does not do is listed in the README's "Stand-in peers".
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/transport/http-server.h"
#include "peers/service/standin-service.h"
#include "platform/pipe/pipe-path.h"
#include "platform/service-manager/service-manager.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tolvane;

namespace {

constexpr std::string_view kServiceName = "clash_zelto_service";
constexpr std::string_view kPipe = R"(\\.\pipe\clash-zelto-service)";

int record(platform::service_manager::ServiceStateCode state, std::int32_t exit_code) {
  platform::service_manager::ServiceRecord r;
  r.state = static_cast<std::uint32_t>(state);
  r.pid = state == platform::service_manager::ServiceStateCode::Running ? static_cast<std::uint32_t>(::getpid()) : 0;
  r.account = "LocalSystem";
  r.last_exit_code = exit_code;
  // A record that says "deny_query" stays so: tests set it to see a denied query.
  if (auto old = platform::service_manager::query_service({}, kServiceName); !old && old.error().is(ErrorKind::AccessDenied))
    r.deny_query = true;
  auto written = platform::service_manager::write_service({}, kServiceName, r);
  if (!written) {
    std::fprintf(stderr, "clash-zelto-service: %s\n", written.error().full().c_str());
    return 1;
  }
  return 0;
}

// The process named by TOLVANE_SERVICE_WATCH_PID, as a pidfd that turns readable when it ends; none
// when the variable is unset. A pid that is gone already, or no number, stops the service at once.
std::optional<int> watched_process() {
  const char* text = std::getenv("TOLVANE_SERVICE_WATCH_PID");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(text, &end, 10);
  // Out of pid_t's range is no number either: cut down to an int it would name some other process.
  if (*end != '\0' || errno == ERANGE || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "clash-zelto-service: the service runs as root\n");
    return 1;
  }
  auto options = peers::service::options_from_environment();
  std::error_code ec;
  fs::create_directories(options.pipe_dir, ec);
  ::chmod(options.pipe_dir.c_str(), 0755);
  auto socket_path = platform::pipe::pipe_path_in(options.pipe_dir, kPipe);
  if (!socket_path) {
    std::fprintf(stderr, "clash-zelto-service: %s\n", socket_path.error().full().c_str());
    return 1;
  }
  fs::remove(*socket_path, ec);

  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  runtime::install_shared(rt);
  asio::local::stream_protocol::acceptor acceptor(rt->io());
  try {
    acceptor.open();
    acceptor.bind(socket_path->string());
    acceptor.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clash-zelto-service: cannot listen on %s: %s\n", socket_path->c_str(), e.what());
    return 1;
  }
  // Any local caller may connect: the service itself decides who may do what.
  ::chmod(socket_path->c_str(), 0666);

  auto service = std::make_shared<peers::service::StandinService>(options);
  transport::HttpServer server({}, [service](transport::Request request, std::shared_ptr<transport::Peer> peer) {
    return service->handle(std::move(request), std::move(peer));
  });
  // Taken before the service says it listens: a stop sent as soon as that line is read is served.
  asio::signal_set signals(rt->io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    service->begin_stop();
    server.stop();
  });
  // A test hands its own pid down: the service, which runs in a session of its own once the
  // installer has started it, stops with that test however the test ends (a time-out's kill), and
  // holds no pipe or core for the next one.
  std::optional<asio::posix::stream_descriptor> watch;
  if (auto pidfd = watched_process()) {
    auto stop = [&] {
      service->begin_stop();
      server.stop();
    };
    if (*pidfd < 0) {
      asio::post(rt->io(), stop);
    } else {
      watch.emplace(rt->io(), *pidfd);
      watch->async_wait(asio::posix::stream_descriptor::wait_read, [stop](const boost::system::error_code& ec) {
        if (!ec) stop();
      });
    }
  }
  if (record(platform::service_manager::ServiceStateCode::Running, 0) != 0) return 1;
  std::printf("clash-zelto-service listening on %s\n", socket_path->c_str());

  auto served = runtime::block_on(*rt, server.serve(std::move(acceptor)));
  (void)served;
  service->stop_core();
  fs::remove(*socket_path, ec);
  int exit_code = record(platform::service_manager::ServiceStateCode::Stopped, 0);
  rt->shutdown();
  return exit_code;
}
