// The page's core upgrade row: the argument, the outcome record and the coded failure, over a double
// of the program's core upgrade.
#include <gtest/gtest.h>

#include "src/cmd/tests/command-fixture.h"
#include "src/feat/core-upgrade/core-upgrade.h"

namespace tolvane::cmd::testing {
namespace {

class UpgradeDouble : public CommandServicesDouble {
 public:
  Result<feat::core_upgrade::CoreUpgradeOutcome> answer = feat::core_upgrade::CoreUpgradeOutcome{};
  std::vector<bool> asked;
  runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> upgrade_clash_core(bool force) override {
    asked.push_back(force);
    co_return answer;
  }
};

TEST(CoreUpgradeCommand, OutcomeCodedFailureAndTheArgument) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  auto previous = runtime::install_shared(rt);
  UpgradeDouble services;
  services.answer = feat::core_upgrade::CoreUpgradeOutcome{true, "v1.2.3", "v1.2.4"};
  auto shown = call_command(services, *rt, "upgrade_clash_core", Json{{"force", true}});
  ASSERT_TRUE(shown.starts_with("ok ")) << shown;
  EXPECT_EQ(Json::parse(shown.substr(3)), (Json{{"upgraded", true}, {"from", "v1.2.3"}, {"to", "v1.2.4"}}));

  services.answer = fail(Error("core did not become ready after restart").context("core replaced but failed to restart"));
  EXPECT_EQ(call_command(services, *rt, "upgrade_clash_core", Json{{"force", false}}),
            R"(err {"code":"CORE_UPGRADE_FAILED","detail":"core replaced but failed to restart: core did not become ready after restart"})");
  EXPECT_EQ(services.asked, (std::vector<bool>{true, false}));

  // A missing or non-boolean `force` is refused before the run.
  EXPECT_TRUE(call_command(services, *rt, "upgrade_clash_core", Json::object()).starts_with("err "));
  EXPECT_TRUE(call_command(services, *rt, "upgrade_clash_core", Json{{"force", "yes"}}).starts_with("err "));
  EXPECT_EQ(services.asked.size(), 2u);

  // Without the program's core upgrade the row fails with the code as well.
  CommandServicesDouble bare;
  auto none = call_command(bare, *rt, "upgrade_clash_core", Json{{"force", true}});
  EXPECT_TRUE(none.starts_with(R"(err {"code":"CORE_UPGRADE_FAILED")")) << none;
  runtime::install_shared(previous);
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::cmd::testing
