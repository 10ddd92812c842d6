#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "libs/test-support/held-port.h"
#include "src/core/updater/check.h"
#include "src/core/updater/package-download.h"
#include "src/core/updater/tests/updater-fixture.h"

namespace tolvane::core::updater::testing {
namespace {

using test_support::eventually;
using test_support::timers_settle_at;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 512000;  // 500 KiB a window: too slow for the first pass

class UpdaterDownload : public UpdaterTest {
 protected:
  // Counts what the current attempt received, as the progress handler hears it.
  struct Heard {
    std::mutex mu;
    std::vector<std::string> events;
    std::size_t starts = 0;
    std::uint64_t attempt_bytes = 0;
  };

  ProgressHandler handler() {
    return ProgressHandler{
        .started =
            [h = heard_](std::optional<std::uint64_t> total) {
              std::lock_guard lock(h->mu);
              h->events.push_back(total ? "started " + std::to_string(*total) : "started none");
              ++h->starts;
              h->attempt_bytes = 0;
            },
        .chunk =
            [h = heard_](std::size_t n) {
              std::lock_guard lock(h->mu);
              h->attempt_bytes += n;
            },
    };
  }
  // What the `start`th attempt to start has received so far; nothing while an earlier one is current.
  std::uint64_t attempt_bytes(std::size_t start) {
    std::lock_guard lock(heard_->mu);
    return heard_->starts == start ? heard_->attempt_bytes : 0;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(heard_->mu);
    return heard_->events;
  }

  // The record a check returns for 2.0.3 at `url` with `signature`.
  AvailableUpdate release(const std::string& url, const std::string& signature) {
    offer("2.0.3", url, signature);
    auto found = run(check_for_update(parts_));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : AvailableUpdate{};
  }

  runtime::JoinHandle<Result<std::string>> start(const AvailableUpdate& u) {
    return runtime::spawn(*rt_, download_update_package(parts_, u, handler()));
  }
  Result<std::string> finish(runtime::JoinHandle<Result<std::string>> h) { return run(h.join()); }

  // One window of the watchdog passes once the clock's only timer is the attempt's.
  void next_window() {
    ASSERT_TRUE(timers_settle_at(*clock, 1));
    clock->advance(kWatchdogWindow);
  }
  // Lets the gated answer of `port` send one chunk and waits until the `start`th attempt to start has
  // counted it. The count of an earlier attempt stays until the next one's first chunk, so naming the
  // attempt keeps a stale count from passing for the new one.
  void one_chunk(int port, const std::string& path, std::uint64_t expected_total, std::size_t start = 1) {
    endpoint.release(port, path);
    ASSERT_TRUE(eventually([&] { return attempt_bytes(start) >= expected_total; }, 20s)) << attempt_bytes(start);
  }

  runtime::ScopedManualClock clock;
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  UpdaterParts parts_ = parts();
  const std::string package = package_bytes(kChunk * 2 + 234291);
};

TEST_F(UpdaterDownload, FastThirdSourceWinsTheFirstPass) {
  const std::string url = release_url();
  endpoint.route(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", Json{{"status", 404}});
  serve(1, behind_prefix(url), package, Json{{"mode", "gated"}, {"chunk", kChunk}});
  serve(2, behind_prefix(url), package);
  auto h = start(release(url, sign(package)));
  ASSERT_TRUE(endpoint.wait_requests(3));  // the check, the 404, the mirror
  one_chunk(1, behind_prefix(url), kChunk);
  next_window();
  auto got = finish(std::move(h));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, package);
  auto warns = lines_with("Update download from ");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "[System] Update download from " + url + " failed: Download request failed with status: 404 Not Found");
  EXPECT_EQ(warns[1], "[System] Update download from " + endpoint.prefix(1) + url + " failed: only 512000 bytes in 30s");
  EXPECT_EQ(lines_with("Downloading update v2.0.3 from ").size(), 3u);
}

TEST_F(UpdaterDownload, SecondPassTakesTheSlowSteadySourceWhenTheFastOneIsDead) {
  const std::string url = release_url();
  test_support::HeldPort dead;  // released: nothing listens there any more
  dead.release();
  parts_.prefixes.proxy = "https://127.0.0.1:" + dead.text() + "/";
  endpoint.route(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", Json{{"status", 404}});
  serve(1, behind_prefix(url), package, Json{{"mode", "gated"}, {"chunk", kChunk}});
  auto h = start(release(url, sign(package)));
  ASSERT_TRUE(endpoint.wait_requests(3));
  one_chunk(1, behind_prefix(url), kChunk);
  next_window();  // too slow for the first pass; the dead proxy fails at once
  ASSERT_TRUE(endpoint.wait_requests(5));  // pass 2: the 404 again, then the mirror
  for (std::uint64_t sent = kChunk; sent < package.size(); sent += kChunk) {
    one_chunk(1, behind_prefix(url), sent, 2);
    next_window();
  }
  endpoint.release(1, behind_prefix(url));
  auto got = finish(std::move(h));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, package);
  EXPECT_EQ(lines_with("Downloading update v2.0.3 from ").size(), 5u);
  EXPECT_EQ(lines_with("Update download from ").size(), 4u);
  EXPECT_EQ(events(), (std::vector<std::string>{"started " + std::to_string(package.size()),
                                                "started " + std::to_string(package.size())}));
}

TEST_F(UpdaterDownload, SilentSourceFailsEveryWindowInBothPasses) {
  parts_.prefixes = {};  // a release address of no known host: one source
  const std::string url = release_url();
  endpoint.route(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", Json{{"mode", "silent"}});
  auto h = start(release(url, sign(package)));
  ASSERT_TRUE(endpoint.wait_requests(2));
  next_window();
  ASSERT_TRUE(endpoint.wait_requests(3));
  next_window();
  auto got = finish(std::move(h));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "only 0 bytes in 30s");
  EXPECT_EQ(lines_with("failed: only 0 bytes in 30s").size(), 2u);
}

TEST_F(UpdaterDownload, SignatureDecidesAndABrokenOneMovesOn) {
  parts_.prefixes = {};
  const std::string url = release_url();
  std::string edited = keys.sign(package, "version:v2.0.3");
  edited.replace(edited.find("version:v2.0.3"), 14, "version:v2.0.5");
  std::string changed = package;
  changed[7] ^= 1;
  struct Case {
    std::string name, served, signature;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"signed for v2.0.3", package, sign(package, "timestamp:1\tversion:v2.0.3"), {}},
      {"one byte changed", changed, sign(package), "the update package's signature does not verify"},
      {"signed for 2.0.4", package, sign(package, "version:2.0.4"),
       "The update was signed for version 2.0.4 but the update endpoint announced version 2.0.3. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"trusted comment edited", package, encoding::base64_encode(edited), "the update package's signature does not verify"},
  };
  for (const auto& c : cases) {
    serve(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", c.served, Json{{"length", false}});
    auto got = run(download_update_package(parts_, release(url, c.signature), handler()));
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, package);
      EXPECT_EQ(events().back(), "started none") << "no Content-Length, no total";
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), *c.error) << c.name;
  }
  // With the mirror serving the true package, a broken first source is passed over.
  parts_ = parts();
  serve(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", changed);
  serve(1, behind_prefix(url), package);
  auto got = run(download_update_package(parts_, release(url, sign(package)), handler()));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, package);
}

}  // namespace
}  // namespace tolvane::core::updater::testing
