// Downloads hold no thread while they wait on the network: stalled servers leave the blocking pool to
// the file work, and an aborted download lets its connection go.
#include <gtest/gtest.h>

#include <future>

#include "libs/runtime/runtime.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/help-atomic.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::utils::network {
namespace {

using namespace std::chrono_literals;

class ReviewDownloadPool : public ::testing::Test {
 protected:
  ReviewDownloadPool() : previous_(runtime::install_shared(rt_)) {}
  ~ReviewDownloadPool() override {
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  // Two workers and two blocking threads: a 2-core machine.
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::Sizing{2, 2});
  std::shared_ptr<runtime::Runtime> previous_;
};

TEST_F(ReviewDownloadPool, ASaveEndsWhileFourDownloadsStall) {
  testing_support::SilentServer server;
  std::vector<runtime::JoinHandle<Result<DownloadResponse>>> downloads;
  for (int i = 0; i < 4; ++i) {
    DownloadOptions o{server.url("/sub-" + std::to_string(i))};
    o.timeout_secs = 300;
    downloads.push_back(runtime::spawn(*rt_, send_request({}, std::move(o))));
  }
  // All four are on the wire at once, which a download per pool thread could not be.
  ASSERT_TRUE(server.wait_accepted(4));
  EXPECT_EQ(rt_->blocking_threads_started(), 0u);

  test_support::TempDir dir("tvn-download-pool");
  auto target = dir.path / "config.yaml";
  // The bound only turns a hang into a failure; the save needs a pool thread for a moment.
  auto saved = runtime::block_on(*rt_, runtime::timeout(30s, help::write_atomic(target, "mode: rule\n")));
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(test_support::read_file(target), "mode: rule\n");
  for (const auto& d : downloads) EXPECT_FALSE(d.is_finished());

  // Aborted, each download ends as cancelled and closes its connection.
  for (const auto& d : downloads) d.abort();
  for (auto& d : downloads) {
    auto r = runtime::block_on(*rt_, d.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), runtime::cancelled_error().message());
  }
  EXPECT_TRUE(server.wait_closed(4));
}

// Decoding a body's charset is blocking work: with the pool's one running thread held, the request
// needs a second thread, which a decoding on the worker would never start.
TEST_F(ReviewDownloadPool, CharsetDecodingRunsOnThePool) {
  testing_support::ServerProcess srv;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  auto held = holding.get_future();
  auto blocker = runtime::spawn(*rt_, runtime::spawn_blocking(*rt_, [released, &holding] {
                                  holding.set_value();
                                  released.wait();
                                }));
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(rt_->blocking_threads_started(), 1u);
  auto r = runtime::block_on(*rt_, send_request({}, {srv.url("/latin1")}));
  release.set_value();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->body, "caf\xC3\xA9");
  EXPECT_EQ(rt_->blocking_threads_started(), 2u);
  EXPECT_TRUE(runtime::block_on(*rt_, blocker.join()));
}

}  // namespace
}  // namespace tolvane::utils::network
