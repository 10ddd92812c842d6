// The stop signals of a client's streams belong to that client's connection manager: another
// client's manager neither sees nor fires them, and they end with the manager that holds them.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "core-controller/client/stream-registry.h"

namespace tolvane::core_controller {
namespace {

TEST(OneHomeStreamRegistry, StopSignalsBelongToTheirManager) {
  ConnectionManager mine, other;
  auto [sender, receiver] = make_stop_signal();
  mine.register_ws_stop("same-id", std::move(sender));

  EXPECT_FALSE(other.ws_stop_registered("same-id"));
  other.signal_ws_stop("same-id");
  other.discard_ws_stop("same-id");
  EXPECT_FALSE(receiver.woken()) << "another client's manager reached this one's stream";
  EXPECT_TRUE(mine.ws_stop_registered("same-id"));

  mine.signal_ws_stop("same-id");
  EXPECT_TRUE(receiver.woken());
  EXPECT_FALSE(mine.ws_stop_registered("same-id"));
}

// A second signal under one id drops the first (its task wakes as closed); a discard takes the
// signal without firing it, which wakes its task the same way; a manager that ends wakes the rest.
TEST(OneHomeStreamRegistry, ReplacedDiscardedAndEndedSignalsWakeTheirTasks) {
  auto manager = std::make_optional<ConnectionManager>();
  auto [first, first_wait] = make_stop_signal();
  auto [second, second_wait] = make_stop_signal();
  manager->register_ws_stop("a", std::move(first));
  manager->register_ws_stop("a", std::move(second));
  EXPECT_TRUE(first_wait.woken());
  EXPECT_FALSE(second_wait.woken());
  manager->discard_ws_stop("a");
  EXPECT_TRUE(second_wait.woken());
  EXPECT_FALSE(manager->ws_stop_registered("a"));

  auto [left, left_wait] = make_stop_signal();
  manager->register_ws_stop("b", std::move(left));
  manager.reset();
  EXPECT_TRUE(left_wait.woken());
}

}  // namespace
}  // namespace tolvane::core_controller
