// The start-up marks its own configuration update, which the page's settings commands wait for:
// held from the sequence's first step until the first core start has ended, whether that start
// succeeded or failed, and free afterwards, so that no later command waits for a start-up long over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/config/config-root.h"
#include "src/config/home-init.h"
#include "src/main/startup/resolve-setup.h"
#include "src/main/startup/tests/startup-fixture.h"

namespace tolvane::main::startup::testing {
namespace {

class SurvivesStartupMark : public StartupTest {
 protected:
  SurvivesStartupMark() { EXPECT_TRUE(run(config::init_config())); }
  static bool marked() { return config::ConfigRoot::current().startup_update_gate()->held(); }
};

TEST_F(SurvivesStartupMark, HeldFromTheFirstStepUntilTheCoreStartHasEnded) {
  for (const bool core_starts : {true, false}) {
    std::vector<std::string> seen;
    services->on_mixed_port = [&] { seen.push_back(marked() ? "check: marked" : "check: free"); };
    services->core_start = [&]() -> runtime::Task<Status> {
      seen.push_back(marked() ? "core: marked" : "core: free");
      if (!core_starts) co_return fail("the core did not start");
      co_return Status{};
    };
    ASSERT_TRUE(run(resolve_setup_task(services)));
    EXPECT_EQ(seen, (std::vector<std::string>{"check: marked", "core: marked"})) << core_starts;
    EXPECT_FALSE(marked()) << core_starts;
  }
}

}  // namespace
}  // namespace tolvane::main::startup::testing
