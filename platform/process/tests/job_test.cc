// Children that must not outlive the program: the parent-death signal and the group handle.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "libs/test-support/process-gone.h"
#include "platform/process/process.h"

namespace tolvane::platform::process {
namespace {

class SidecarCoreJob : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  ~SidecarCoreJob() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }
  static Result<std::unique_ptr<Child>> spawn_on_runtime(const std::shared_ptr<runtime::Runtime>& rt, Command c) {
    return runtime::block_on(*rt, [](Command c) -> runtime::Task<Result<std::unique_ptr<Child>>> {
      co_return Child::spawn(c);
    }(std::move(c)));
  }
  static std::optional<std::string> first_line(Child& child, runtime::Runtime& rt) {
    auto ev = runtime::block_on(rt, child.next_event());
    if (!ev || !*ev || (*ev)->kind != Event::Kind::Stdout) return std::nullopt;
    return (*ev)->line;
  }
};

// A program killed outright (SIGKILL: no handler runs) takes the child it started with
// `die_with_parent` along; the kernel does it.
TEST_F(SidecarCoreJob, SigkillOfTheStartingProgramEndsTheChild) {
  Command helper{std::string(TOLVANE_BINARY_DIR) + "/tests/process-spawn-helper", {"sleep", "30"}};
  auto started = spawn_on_runtime(rt, helper);
  ASSERT_TRUE(started) << started.error().full();
  auto line = first_line(**started, *rt);
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(*line);
  EXPECT_FALSE(test_support::process_gone(grandchild));
  ASSERT_EQ(::kill((*started)->pid(), SIGKILL), 0);
  EXPECT_TRUE(test_support::process_gone_within(grandchild));
}

// The signal follows the thread that started the child; started from a thread that then ends,
// the child still runs, since such children are started from the layer's own long-lived thread.
TEST_F(SidecarCoreJob, ChildOutlivesTheThreadThatAskedForIt) {
  Result<std::unique_ptr<Child>> started = fail("not started");
  std::thread([&] {
    Command c{"sleep", {"30"}};
    c.die_with_parent = true;
    started = spawn_on_runtime(rt, c);
  }).join();
  ASSERT_TRUE(started) << started.error().full();
  auto ended = run((*started)->wait_for(std::chrono::milliseconds(300)));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "the child ended with its starting thread";
  ASSERT_TRUE((*started)->kill());
  auto status = run((*started)->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// A program that is not there fails the start with the system's reason, as without the signal.
TEST_F(SidecarCoreJob, MissingProgramFailsTheStart) {
  Command c{"/nonexistent/zelto-mihomo", {}};
  c.die_with_parent = true;
  auto started = spawn_on_runtime(rt, c);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().full().find("No such file or directory"), std::string::npos) << started.error().full();
}

// The group handle kills the child and what it started only when its last holder lets go; the
// events, read apart from the child's handle, still end with the termination.
TEST_F(SidecarCoreJob, GroupIsKilledOnTheLastRelease) {
  Command c{"sh", {"-c", "sleep 30 & echo $!; wait"}};
  c.die_with_parent = true;
  auto started = spawn_on_runtime(rt, c);
  ASSERT_TRUE(started) << started.error().full();
  auto events = (*started)->take_events();
  auto ev = run(events->next_event());
  ASSERT_TRUE(ev && *ev && (*ev)->kind == Event::Kind::Stdout);
  pid_t grandchild = std::stoi((*ev)->line);
  auto group = (*started)->group();
  ASSERT_TRUE(group) << group.error().full();
  EXPECT_EQ((*group)->pgid(), (*started)->pid());
  auto second = *group;
  started->reset();  // the child's own handle goes: nothing is killed
  group->reset();
  EXPECT_FALSE(test_support::process_gone(grandchild));
  second.reset();
  std::optional<Event> last;
  while (auto next = run(events->next_event())) {
    if (!*next) break;
    last = std::move(**next);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, Event::Kind::Terminated);
  EXPECT_EQ(last->status.signal, SIGKILL);
  EXPECT_TRUE(test_support::process_gone_within(grandchild));
}

}  // namespace
}  // namespace tolvane::platform::process
