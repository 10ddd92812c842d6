// The store belongs to its root: one root at a time, the store forgotten with it, and the services
// the root was built with are the ones the store calls.
#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"

namespace tolvane::config {
namespace {

using testing::StoreTest;

class LayoutConfigRoot : public StoreTest {};

TEST_F(LayoutConfigRoot, WithoutALiveRootThereIsNoStoreAndASecondRootIsRefused) {
  EXPECT_THROW({ ConfigRoot second; }, Panic);
  ASSERT_NE(ConfigRoot::try_current(), nullptr);
  store_root_.reset();
  EXPECT_EQ(ConfigRoot::try_current(), nullptr);
  EXPECT_EQ(Config::try_global(), nullptr);
  try {
    (void)Config::global();
    ADD_FAILURE() << "the store answered without a root";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "the configuration store has no root");
  }
}

TEST_F(LayoutConfigRoot, TheStoreEndsWithItsRootAndTheNextRootReadsTheFilesAgain) {
  put(home_ / "zelto.yaml", "language: de\n");
  auto first = store();
  EXPECT_EQ(Config::try_global(), first);
  first->settings()->edit_draft([](IZelto& z) { z.language = "fr"; });
  put(home_ / "zelto.yaml", "language: it\n");
  renew_store();
  EXPECT_EQ(Config::try_global(), nullptr);  // built on first use, not by the root
  auto second = store();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->settings()->latest()->language, "it");
}

TEST_F(LayoutConfigRoot, TheStoreCallsTheServicesOfItsRoot) {
  auto s = store();
  ASSERT_TRUE(run(Config::turn_off_tun_mode()));
  EXPECT_EQ(refreshes(), std::vector{notify::RefreshKind::ZeltoConfig});
  EXPECT_EQ(tray_updates(), 1);
  // A root with the default services: the generation has no pipeline.
  renew_store(std::make_shared<StoreServices>());
  auto generated = run(Config::generate());
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "the enhancement pipeline is not installed");
  EXPECT_EQ(tray_updates(), 1);
}

}  // namespace
}  // namespace tolvane::config
