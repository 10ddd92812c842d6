#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core-controller/client/mihomo.h"
#include "libs/test-support/end-with-test.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"
#include "platform/shell/recording/recording-shell.h"

namespace tolvane::core_controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The child gets this name as an argument and the client in its settings, so both must use the
// same runtime folder to meet.
constexpr const char* kStandinPipe = "\\\\.\\pipe\\tvn-standin-client";

// Whether the socket takes a connection: its file appears at the bind, a moment before the listen.
bool accepts(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // An equal length is refused too, because the copy below also needs room for the closing NUL.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The client against the stand-in core as a process: its version over the socket, and a live stream.
TEST(StandInCore, VersionAndTrafficOverTheSocket) {
  test_support::TempDir tmp("tvn-standin");
  const fs::path& base = tmp.path;
  fs::path home = base / "home", rt = base / "rt";
  fs::create_directories(home / "providers");
  fs::create_directories(home / "rules");
  fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "peers/core/tests/fixtures/standin.yaml", home / "config.yaml");
  std::ofstream(home / "providers/sub.yaml") << "proxies:\n  - {name: sub-1, type: ss, server: 127.0.0.1, port: 1}\n";
  std::ofstream(home / "rules/ads.txt") << "ads.example.test\n";
  test_support::ScopedEnv runtime_env("TOLVANE_RUNTIME_DIR", rt.string());
  ASSERT_TRUE(platform::pipe::ensure_runtime_dir());
  fs::path socket = *platform::pipe::pipe_path(kStandinPipe);

  std::string exe = std::string(TOLVANE_BINARY_DIR) + "/bin/zelto-mihomo";
  std::string h = home.string(), f = (home / "config.yaml").string();
  std::string env_rt = "TOLVANE_RUNTIME_DIR=" + rt.string();
  std::string env_port = "TOLVANE_CORE_MIXED_PORT_ANY=1";
  // Taken before the fork, since getpid in the child would give the child's own id.
  const pid_t test_pid = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    tolvane::test_support::end_with_test(test_pid);
    ::setenv("TOLVANE_RUNTIME_DIR", rt.c_str(), 1);
    ::setenv("TOLVANE_CORE_MIXED_PORT_ANY", "1", 1);
    // The core's output is dropped. execl returns only on failure, and _exit then ends the child
    // without running the exit handlers it inherited from the test.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(exe.c_str(), exe.c_str(), "-d", h.c_str(), "-f", f.c_str(), "-ext-ctl-pipe", kStandinPipe, nullptr);
    ::_exit(127);
  }
  // At most 1000 tries with 10 ms between them, about ten seconds of sleep.
  for (int i = 0; i < 1000 && !accepts(socket); ++i) std::this_thread::sleep_for(10ms);

  auto runtime = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  // The earlier shared runtime is kept so that it can be put back at the end.
  auto previous = runtime::install_shared(runtime);
  MihomoSettings s;
  s.protocol = Protocol::LocalSocket;
  s.socket_path = kStandinPipe;
  s.client = *build_controller_client(Protocol::LocalSocket, s.socket_path);
  auto m = Mihomo::create(std::move(s));
  auto version = runtime::block_on(*runtime, m->get_version());
  auto channel = std::make_shared<platform::shell::RecordingChannel>();
  auto id = runtime::block_on(*runtime, m->ws_traffic(channel));
  // Waits up to about five seconds for the first message, and not at all if the stream failed to
  // open.
  for (int i = 0; i < 1000 && id && channel->messages().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto messages = channel->messages();
  (void)clear_ws_connections(*m->connection_manager());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // ASSERT macros return from the test at once, so these checks come after the kill and waitpid; a
  // failure cannot leave the child running.
  ASSERT_TRUE(version) << version.error().full();
  EXPECT_EQ(version->version, "v1.19.0-standin");
  ASSERT_TRUE(id) << id.error().full();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages[0].second.contains("upTotal")) << messages[0].second.dump();

  // The client goes while its runtime still runs, and the earlier runtime is back in place before
  // this one shuts down.
  m.reset();
  runtime::install_shared(previous);
  runtime->shutdown();
}

}  // namespace
}  // namespace tolvane::core_controller
