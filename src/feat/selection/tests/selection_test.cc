#include <gtest/gtest.h>

#include <filesystem>

#include "libs/draft/draft.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "src/feat/selection/tests/selection-fixture.h"

namespace tolvane::feat::selection {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using SelectedNodeRecord = SelectionTest;

// A choice is written once: the file, the committed list, one refresh and one generation step; the
// same choice again saves nothing and tells nobody.
TEST_F(SelectedNodeRecord, RecordsOnceAndAgainSavesNothing) {
  seed(one_profile(std::nullopt));
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "b")));
  const std::vector<PrfSelected> gb{{"G", "b"}};
  EXPECT_EQ(committed_selected(), gb);
  EXPECT_EQ(on_disk().items->front().selected, gb);
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"refresh-profiles"});
  EXPECT_EQ(nodes_->generation(), 1u);

  fs::remove(home_ / "profiles.yaml");
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "b")));
  EXPECT_FALSE(fs::exists(home_ / "profiles.yaml"));
  EXPECT_EQ(services_->count("refresh-profiles"), 1u);
  EXPECT_EQ(nodes_->generation(), 1u);

  // A new group goes to the end; a known one changes in place.
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("H", "x")));
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "c")));
  const std::vector<PrfSelected> both{{"G", "c"}, {"H", "x"}};
  EXPECT_EQ(committed_selected(), both);
  EXPECT_EQ(on_disk().items->front().selected, both);
  EXPECT_EQ(nodes_->generation(), 3u);
  EXPECT_EQ(services_->count("refresh-profiles"), 3u);
}

// Only the first of two records of a group changes; forgetting takes every record of the group,
// group names are compared exactly, and the last record gone leaves no `selected` in the file.
TEST_F(SelectedNodeRecord, DuplicatesAndForgetting) {
  seed(one_profile(std::vector<PrfSelected>{{"G", "a"}, {"g", "q"}, {std::nullopt, "n"}, {"G", "b"}}));
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "c")));
  EXPECT_EQ(committed_selected(), (std::vector<PrfSelected>{{"G", "c"}, {"g", "q"}, {std::nullopt, "n"}, {"G", "b"}}));

  ASSERT_TRUE(run(nodes_->forget_profile_selected_node("G")));
  EXPECT_EQ(committed_selected(), (std::vector<PrfSelected>{{"g", "q"}, {std::nullopt, "n"}}));
  const auto generation = nodes_->generation();
  const auto refreshes = services_->count("refresh-profiles");

  ASSERT_TRUE(run(nodes_->forget_profile_selected_node("nothing")));
  EXPECT_EQ(nodes_->generation(), generation);
  EXPECT_EQ(services_->count("refresh-profiles"), refreshes);

  ASSERT_TRUE(run(nodes_->forget_profile_selected_node("g")));
  EXPECT_EQ(committed_selected(), (std::vector<PrfSelected>{{std::nullopt, "n"}}));
  auto step = [](IProfiles l) -> runtime::Task<Result<std::pair<IProfiles, bool>>> {
    l.items->front().selected = std::vector<PrfSelected>{{"G", "a"}};
    co_return std::pair(std::move(l), false);
  };
  ASSERT_TRUE(run(nodes_->edit_profile_list(step, false)));
  ASSERT_TRUE(run(nodes_->forget_profile_selected_node("G")));
  EXPECT_EQ(committed_selected(), std::nullopt);
  EXPECT_EQ(on_disk().items->front().selected, std::nullopt);
  EXPECT_EQ(slurp(home_ / "profiles.yaml").find("selected"), std::string::npos);
}

// Without a current profile (or with a current uid no item has) nothing happens; a failed save
// commits nothing and tells nobody; the tray's form only logs the failure.
TEST_F(SelectedNodeRecord, NoCurrentProfileAndFailedSave) {
  auto list = one_profile(std::nullopt);
  list.current = "Lnone";
  seed(list);
  ASSERT_TRUE(run(nodes_->record_profile_selected_node("G", "b")));
  EXPECT_EQ(committed_selected(), std::nullopt);
  EXPECT_EQ(nodes_->generation(), 0u);
  EXPECT_TRUE(services_->calls().empty());

  auto current = [](IProfiles l) -> runtime::Task<Result<std::pair<IProfiles, bool>>> {
    l.current = "Lsel";
    co_return std::pair(std::move(l), false);
  };
  ASSERT_TRUE(run(nodes_->edit_profile_list(current, false)));
  logging::ScopedCapture logs;
  {
    config::testing::FileSizeLimit full(16);
    auto saved = run(nodes_->record_profile_selected_node("G", "b"));
    EXPECT_FALSE(saved);
    discard(run(nodes_->remember_selected_node("G", "b")), "it answers nothing");
  }
  EXPECT_EQ(committed_selected(), std::nullopt);
  EXPECT_EQ(nodes_->generation(), 0u);
  EXPECT_TRUE(services_->calls().empty());
  EXPECT_TRUE(logs->contains("[Config] 切换代理成功但未能记录到配置: G -> b, 错误: "));
}

// Another writer commits while the edit's step is saving: the edit answers the optimistic-lock error,
// and "profiles.yaml" ends as the committed list, the other writer's change included.
TEST_F(SelectedNodeRecord, RefusedCommitWritesTheCommittedListBack) {
  seed(one_profile(std::nullopt));
  auto layer = store()->profiles();
  auto racing = [layer](IProfiles list) -> runtime::Task<Result<std::pair<IProfiles, bool>>> {
    list.items->front().selected = std::vector<PrfSelected>{{"G", "b"}};
    Status saved = co_await list.save_file();
    if (!saved) co_return std::unexpected(std::move(saved).error());
    layer->edit_draft([](IProfiles& l) {
      PrfItem other;
      other.uid = "Lother";
      other.type = "local";
      other.file = "Lother.yaml";
      l.items->push_back(other);
    });
    layer->apply();
    co_return std::pair(std::move(list), true);
  };
  auto edited = run(nodes_->edit_profile_list(racing, true));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), draft::kOptimisticLockFailed);
  EXPECT_EQ(on_disk(), *layer->committed());
  EXPECT_EQ(on_disk().items->size(), 2u);
  EXPECT_EQ(on_disk().items->front().selected, std::nullopt);
  EXPECT_EQ(nodes_->generation(), 0u);
  EXPECT_TRUE(services_->calls().empty());
}

using SelectedNodeSelect = SelectionTest;

// Pairs go one after another; one the run already applied is not sent again; a refused pair is
// logged and the next still tried; the count covers only what the core took.
TEST_F(SelectedNodeSelect, PairsInOrderSkippingApplied) {
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}, {"H", {"Selector", {"x", "y"}, "x"}}});
  services_->client = core.client();
  logging::ScopedCapture logs;
  AppliedSelections applied{{"G", "b"}};
  auto outcome = run(nodes_->select_node_with_timeout({{"G", "b"}, {"H", "zz"}, {"H", "y"}}, 0, applied));
  EXPECT_EQ(outcome.value(), (SelectOutcome{false, 1}));
  EXPECT_EQ(core.selections(), (std::vector<std::string>{"H=zz", "H=y"}));
  EXPECT_EQ(applied, (AppliedSelections{{"G", "b"}, {"H", "y"}}));
  EXPECT_TRUE(logs->contains("[Config] failed to select node [zz] for group [H]: "));
  EXPECT_TRUE(logs->contains("[Config] Selected node for proxy: H, node: y"));

  // Everything applied already: done with 0, nothing sent.
  EXPECT_EQ(run(nodes_->select_node_with_timeout({{"H", "y"}}, 0, applied)).value(), (SelectOutcome{false, 0}));
  // A generation that is not the counter's: superseded before the first pair.
  EXPECT_EQ(run(nodes_->select_node_with_timeout({{"G", "a"}}, 7, applied)).value(), (SelectOutcome{true, 0}));
  EXPECT_EQ(core.selections().size(), 2u);
}

// A silent core costs each pair 10 s on the process clock, and the next pair follows.
TEST_F(SelectedNodeSelect, SilentCoreTenSecondsPerPair) {
  runtime::ScopedManualClock clock;
  ScriptedCore core({{"G", {"Selector", {"a", "b"}, "a"}}, {"H", {"Selector", {"x", "y"}, "x"}}});
  core.change([](ScriptedCore& c) { c.hold_selections = true; });
  services_->client = core.client();
  logging::ScopedCapture logs;
  AppliedSelections applied;
  auto task = runtime::spawn(*rt_, nodes_->select_node_with_timeout({{"G", "b"}, {"H", "y"}}, 0, applied));
  // The request reaches the core before its limit's timer may be parked: both must be there (the
  // limit and the client's own) before time moves, or the limit would count from a later moment.
  ASSERT_TRUE(core.wait_selections(1));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(9999ms);
  EXPECT_FALSE(logs->contains("timed out"));
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return logs->contains("[Config] timed out while selecting node [b] for group [G]"); }));
  ASSERT_TRUE(core.wait_selections(2));
  ASSERT_TRUE(clock->wait_for_timers(3));  // the first request's own limit is still parked
  clock->advance(9999ms);
  EXPECT_FALSE(logs->contains("for group [H]"));
  clock->advance(1ms);
  auto outcome = runtime::block_on(*rt_, task.join());
  EXPECT_EQ(outcome.value(), (SelectOutcome{false, 0}));
  EXPECT_TRUE(logs->contains("[Config] timed out while selecting node [y] for group [H]"));
  EXPECT_TRUE(applied.empty());
  rt_->shutdown();  // before the clock goes with the client's abandoned requests still on it
}

}  // namespace
}  // namespace tolvane::feat::selection
