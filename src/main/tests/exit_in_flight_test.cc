// The program asked to quit while the start-up's core check is still running. The check's core is
// a double that says when it has started and then waits at a gate the test holds, so the quit
// always meets the check in flight; the runtime's end then destroys the check's suspended frames,
// and what they release on the way out (the check's single flight, the configuration-update lock)
// must still be there.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "libs/runtime/task.h"
#include "platform/shell-headless/headless-shell.h"
#include "src/main/program.h"
#include "src/main/run.h"
#include "src/main/tests/life-fixture.h"
#include "src/utils/core-name.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
using namespace platform::shell;

// Reads one line from the FIFO at `path` once a writer comes, waiting at most a minute (a start-up
// that never reaches the check fails the test instead of hanging it).
std::optional<std::string> read_fifo_line(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (line.find('\n') == std::string::npos) return std::nullopt;
  return line.substr(0, line.find('\n'));
}

class AuditExitInFlight : public LifeTest {
 protected:
  AuditExitInFlight() {
    handle_root.reset();  // the program owns the handle's root
    fs::create_directories(core_dir);
    ::mkfifo(started.c_str(), 0600);
    ::mkfifo(gate.c_str(), 0600);
    // The core's test mode, held: it says it has started, then waits for the gate.
    const fs::path core = core_dir / std::string(utils::kDefaultCore);
    write(core, "#!/bin/sh\necho started > '" + started.string() + "'\nread line < '" + gate.string() +
                    "'\necho \"configuration file $5 test is successful\"\n");
    fs::permissions(core, fs::perms::owner_all);

    auto setup = core::manager::default_core_test_setup();
    setup.core_name = [] { return std::string(utils::kDefaultCore); };
    setup.executable_dir = [dir = core_dir]() -> Result<fs::path> { return dir; };
    program.emplace(std::move(setup));
    steps.repair_owner = [] { return Status{}; };
    steps.app_init = []() -> Result<AppInitOutcome> { return AppInitOutcome::Continue; };
    steps.build_app = [](const ConfigureBuilder& configure,
                         std::shared_ptr<const platform::manifest::AppManifest> context) -> Result<std::unique_ptr<Application>> {
      headless::HeadlessBuilder builder({.context = std::move(context), .on_url = [](const std::string&) {}});
      configure(builder);
      return builder.build();
    };
    steps.show_error = [](const std::string&, const std::string&) {};
    steps.parts = program->parts();
  }
  ~AuditExitInFlight() override {
    end_runtime();
    program.reset();
    // The double may still wait at the gate: let it go (read and write, so the open never blocks).
    int fd = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }

  const fs::path core_dir = root / "core";
  const fs::path started = root / "core-started";
  const fs::path gate = root / "core-gate";
  std::optional<Program> program;
  RunSteps steps;
};

TEST_F(AuditExitInFlight, AQuitDuringTheStartUpsCoreCheckEndsTheCheckWhileTheProgramLives) {
  auto code = std::async(std::launch::async, [this] { return run_to_end(steps); });
  ASSERT_EQ(read_fifo_line(started), "started") << "the start-up never reached the core check";
  EXPECT_TRUE(program->validator().in_progress());

  // The quit the tray and the console signals run, from the runtime.
  auto quit = runtime::spawn(*rt, program->parts()->quit());
  EXPECT_EQ(code.get(), 0);
  // The runtime has ended: the check's frames ended with it, while the program still lives.
  EXPECT_FALSE(program->validator().in_progress());
  EXPECT_EQ(rt->pending_waits().size(), 0u);
}

}  // namespace
}  // namespace tolvane::main
