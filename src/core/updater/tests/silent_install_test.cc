/*
 * Drives the silent updater and the install command from the endpoint's answer to the cache and
 * the launched installer, with a scripted endpoint and a launcher that records. The two meet in
 * the update cache: a silent cycle fills it, and an install takes a matching package from it or
 * downloads one, then clears it on success. The tests that run a task beside them use log lines,
 * request counts and the number of waiting timers to know how far it has come before they act.
 * Moving the clock or switching a setting without such a wait would race with the task.
 */
#include <gtest/gtest.h>

#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/core/updater/install-command.h"
#include "src/core/updater/silent-updater.h"
#include "src/core/updater/update-cache.h"
#include "src/core/updater/tests/updater-fixture.h"

namespace tolvane::core::updater::testing {
namespace {

using test_support::eventually;
using test_support::timers_settle_at;
using namespace std::chrono_literals;

// Time stands still unless a test moves it: the watchdog's windows and the silent updater's waits
// all run on this clock.
class UpdaterRun : public UpdaterTest {
 protected:
  // Fixes the language, which is why the launches below expect `/LANG=2052` on any machine.
  UpdaterRun() { put(home_ / "zelto.yaml", "language: zh\n"); }

  // The endpoint offers 2.0.3, its package served at the release address.
  void offer_package(std::optional<std::string> notes = std::nullopt, Json reply = Json::object()) {
    // `reply` shapes how the package is sent, for example held back in chunks of 1000 bytes until
    // the test releases them.
    serve(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", package, reply);
    offer("2.0.3", release_url(), sign(package), notes);
  }
  // Polls instead of looking once, because the line is written by a task that runs beside the
  // test.
  bool logged(std::string_view text) {
    return eventually([&] { return !lines_with(text).empty(); }, 20s);
  }
  std::size_t requests_for_package() {
    std::size_t n = 0;
    // Adds one for each request that is not a check, so downloads from any source are counted.
    for (const auto& r : endpoint.requests()) n += r["path"] != "/v2/update.php";
    return n;
  }
  // The event names of the messages a channel received, with runs of Progress folded into one.
  static std::vector<std::string> folded(const platform::shell::RecordingChannel& ch) {
    std::vector<std::string> out;
    for (const auto& [index, m] : ch.messages()) {
      std::string e = m["event"];
      // The number of chunks depends on how the bytes arrive, so only the order of events can be
      // compared exactly.
      if (e == "Progress" && !out.empty() && out.back() == "Progress...") continue;
      out.push_back(e == "Progress" ? "Progress..." : e);
    }
    return out;
  }

  runtime::ScopedManualClock clock;
  const std::string package = package_bytes(300000);
};

class UpdaterSilent : public UpdaterRun {};

TEST_F(UpdaterSilent, FirstCycleAfterTenSecondsThenTheNextDayOnlySkips) {
  offer_package();
  auto task = runtime::spawn(*rt_, silent_updater_task(state, parts()));
  ASSERT_TRUE(logged("Silent updater: background task started"));
  // The task must be waiting on its timer before the clock moves; otherwise its ten seconds would
  // start from the later time.
  ASSERT_TRUE(timers_settle_at(*clock, 1));
  // Nine seconds bring no request; the tenth, below, starts the cycle.
  clock->advance(9s);
  EXPECT_TRUE(endpoint.requests().empty());
  clock->advance(1s);
  ASSERT_TRUE(logged("Silent updater: v2.0.3 ready for startup install on next launch"));
  EXPECT_TRUE(state->update_pending);
  EXPECT_EQ(read_update_cache_meta()->version, "2.0.3");
  EXPECT_EQ(slurp(cache_dir() / "pending_update.bin"), package);
  const auto requests = endpoint.requests().size();

  // The one timer is now the daily wait, so the first cycle is over and the log can be cleared
  // without losing or mixing lines.
  ASSERT_TRUE(timers_settle_at(*clock, 1));
  log->clear();
  clock->advance(kSilentDailyDelay);
  ASSERT_TRUE(logged("Silent update skipped: update already pending"));
  // Once the task waits again the second cycle has ended, so the single log line and the unchanged
  // request count are final.
  ASSERT_TRUE(timers_settle_at(*clock, 1));
  EXPECT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(endpoint.requests().size(), requests);
  // The task loops for ever, so the test has to end it.
  task.abort();
}

TEST_F(UpdaterSilent, FailedCycleIsLoggedTwiceAndTheTaskGoesOn) {
  endpoint.answer(500);
  auto task = runtime::spawn(*rt_, silent_updater_task(state, parts()));
  ASSERT_TRUE(logged("background task started"));
  ASSERT_TRUE(timers_settle_at(*clock, 1));
  clock->advance(kSilentFirstDelay);
  ASSERT_TRUE(logged("Silent updater: cycle error: "));
  // One failure gives two lines, one for the check and one for the cycle that it ended.
  EXPECT_EQ(lines_with("Silent updater: check failed: Could not fetch a valid release JSON from the remote").size(), 1u);
  EXPECT_EQ(lines_with("Silent updater: cycle error: Could not fetch a valid release JSON from the remote").size(), 1u);
  ASSERT_TRUE(timers_settle_at(*clock, 1));
  // One second short of a day, the request of the first cycle is still the only one.
  clock->advance(kSilentDailyDelay - 1s);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  clock->advance(1s);
  // A second error shows that a failed cycle does not end the task.
  ASSERT_TRUE(eventually([&] { return lines_with("cycle error").size() == 2; }, 20s));
  task.abort();
}

TEST_F(UpdaterSilent, SwitchedOffNothingIsAskedAndTheSlotStillTakesTheToken) {
  set_auto_check(false);
  // A skipped cycle is a success, not an error.
  ASSERT_TRUE(run(silent_update_cycle(*state, parts())));
  EXPECT_EQ(lines_with("Silent update skipped: auto_check_update is false").size(), 1u);
  EXPECT_TRUE(endpoint.requests().empty());
  // The cycle puts its cancel token in the slot even when it then skips.
  EXPECT_FALSE(state->silent_cancel.empty());
  // Absent counts as on.
  set_auto_check(std::nullopt);
  endpoint.answer(204);
  ASSERT_TRUE(run(silent_update_cycle(*state, parts())));
  EXPECT_EQ(lines_with("Silent updater: no update available").size(), 1u);
}

TEST_F(UpdaterSilent, BreakingReleaseIsOnlyAnnounced) {
  // The phrase is found in capitals too. `breaking changes`, used below, does not contain `break
  // change`, so it does not match.
  offer_package(std::string("Fixes.\nBREAK CHANGE: the profile format"));
  ASSERT_TRUE(run(silent_update_cycle(*state, parts())));
  EXPECT_EQ(notices(), std::vector<std::string>{"New version v2.0.3 contains breaking changes. Please update manually."});
  EXPECT_EQ(requests_for_package(), 0u);
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_FALSE(state->update_pending);

  // Notes that only speak of breaking changes are an ordinary release.
  offer_package(std::string("Two breaking changes, see below."));
  ASSERT_TRUE(run(silent_update_cycle(*state, parts())));
  // Still the one notice from the first release; the second was downloaded without a warning.
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_TRUE(state->update_pending);
  EXPECT_TRUE(fs::exists(cache_dir() / "pending_update.bin"));
}

TEST_F(UpdaterSilent, SwitchingOffMidDownloadCancelsIt) {
  // No chunk is ever released, so the download cannot finish by itself and only the cancellation
  // can end the cycle.
  offer_package(std::nullopt, Json{{"mode", "gated"}, {"chunk", 1000}});
  auto cycle = runtime::spawn(*rt_, silent_update_cycle(*state, parts()));
  // The second request is the package's, so the download has begun when the setting changes.
  ASSERT_TRUE(endpoint.wait_requests(2));
  set_auto_check(false);
  switch_off_silent_updates(*state);
  // A cancelled download ends the cycle as a success.
  ASSERT_TRUE(run(cycle.join()));
  EXPECT_EQ(lines_with("Silent updater: download cancelled").size(), 1u);
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_FALSE(state->update_pending);
}

TEST_F(UpdaterSilent, SwitchingOffBeforeTheFinalStepDiscardsThePackage) {
  offer_package();
  // Holding the configuration-update lock stops the cycle just before its final step, while the
  // check, the download and the cache write go ahead.
  auto held = run(config::Config::acquire_update_lock());
  ASSERT_TRUE(held);
  // Kept in an optional so that the lock can be given back in the middle of the test.
  std::optional<config::ConfigLockGuard> guard(std::move(*held));
  auto cycle = runtime::spawn(*rt_, silent_update_cycle(*state, parts()));
  ASSERT_TRUE(logged("Silent updater: download complete"));
  // The package has to be in the cache before the switch-off, or this would test a cancelled
  // download instead.
  ASSERT_TRUE(logged("Update cache written: version=2.0.3"));
  // The settings change, under the lock the cycle's final step waits for.
  set_auto_check(false);
  switch_off_silent_updates(*state);
  // The cycle now gets the lock and reads the setting again. Without that second reading it would
  // mark an update as pending whose cache has just been deleted.
  guard.reset();
  ASSERT_TRUE(run(cycle.join()));
  EXPECT_EQ(lines_with("Silent updater: auto check was disabled, discarding v2.0.3").size(), 1u);
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_FALSE(state->update_pending);
}

class UpdaterInstallCommand : public UpdaterRun {
 protected:
  std::shared_ptr<platform::shell::RecordingChannel> channel = std::make_shared<platform::shell::RecordingChannel>();
};

// The command asks the endpoint again and installs only the version it was called with. Another
// version and no update at all give the same refusal, before any message is sent or anything
// launched.
TEST_F(UpdaterInstallCommand, AVersionNoLongerOfferedIsRefused) {
  serve(0, "/pkg/TolvaneVPN_2.0.4_x64-setup.exe", package);
  offer("2.0.4", release_url("pkg/TolvaneVPN_2.0.4_x64-setup.exe"), sign(package, "version:2.0.4"));
  auto answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "v2.0.3 is no longer offered");
  endpoint.answer(204);
  answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "v2.0.3 is no longer offered");
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_TRUE(launcher->launches().empty());
}

TEST_F(UpdaterInstallCommand, CachedPackageInstallsWithoutADownload) {
  offer_package();
  ASSERT_TRUE(write_update_cache(package, "2.0.3"));
  auto answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_TRUE(answered) << answered.error().full();
  EXPECT_TRUE(*answered);
  // The channel reports a download, so an install from the cache sends nothing on it, not even
  // `Finished`.
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(requests_for_package(), 0u);
  ASSERT_EQ(launcher->launches().size(), 1u);
  EXPECT_EQ(launcher->launches()[0].parameters, "/P /UPDATE /R /ARGS /LANG=2052");
  // The program asks to exit once, with code 0, after the installer has been launched.
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(lines_with("Installing update v2.0.3...").size(), 1u);
}

TEST_F(UpdaterInstallCommand, ASourceBreakingOffStartsTheCountAgain) {
  const std::string url = release_url();
  // The first source stops after 100000 of the 300000 bytes, so the download moves on to the
  // mirror.
  serve(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe", package, Json{{"mode", "break"}, {"after", 100000}});
  serve(1, behind_prefix(url), package);
  offer("2.0.3", url, sign(package));
  auto answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_TRUE(answered && *answered) << (answered ? "false" : answered.error().full());
  EXPECT_EQ(folded(*channel), (std::vector<std::string>{"Started", "Progress...", "Started", "Progress...", "Finished"}));
  auto first = channel->messages().front().second;
  EXPECT_EQ(first["data"]["contentLength"], package.size());
  std::uint64_t counted = 0;
  bool second_attempt = false;
  for (const auto& [i, m] : channel->messages()) {
    // Each `Started` sets the count back to zero. Whatever the first attempt delivered is dropped,
    // and the second must reach 300000 by itself. An index above 0 tells the second `Started` from
    // the first.
    if (m["event"] == "Started") second_attempt = i > 0, counted = 0;
    if (m["event"] == "Progress") counted += m["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_TRUE(second_attempt);
  EXPECT_EQ(counted, package.size()) << "the second attempt's chunks add up to the package";
  EXPECT_EQ(launcher->launches().size(), 1u);
}

TEST_F(UpdaterInstallCommand, CancelledDownloadAnswersFalseAndLeavesTheCache) {
  offer_package(std::nullopt, Json{{"mode", "gated"}, {"chunk", 1000}});
  fs::create_directories(cache_dir());
  // Without a record this package is neither used nor cleaned up, so the install has to download,
  // and any change to the file would come from the cancelled install.
  put(cache_dir() / "pending_update.bin", "a package without its record");
  cancel_update_download(*state);  // nothing runs: no effect on the next install
  auto install = runtime::spawn(*rt_, install_update(*state, parts(), "2.0.3", channel));
  ASSERT_TRUE(endpoint.wait_requests(2));
  endpoint.release(0, "/pkg/TolvaneVPN_2.0.3_x64-setup.exe");
  // Two messages are `Started` and a first `Progress`, so the cancellation falls in the middle of
  // the download.
  ASSERT_TRUE(eventually([&] { return channel->messages().size() >= 2; }, 20s));
  cancel_update_download(*state);
  // Cancelling twice has the same effect as once.
  cancel_update_download(*state);
  auto answered = run(install.join());
  ASSERT_TRUE(answered) << answered.error().full();
  // False means cancelled by request; an error would mean that the install failed.
  EXPECT_FALSE(*answered);
  EXPECT_EQ(lines_with("Update v2.0.3 cancelled").size(), 1u);
  for (const auto& [i, m] : channel->messages()) EXPECT_NE(m["event"], "Finished");
  EXPECT_EQ(slurp(cache_dir() / "pending_update.bin"), "a package without its record");
  EXPECT_TRUE(launcher->launches().empty());
  // The slot is emptied when the install ends, so a later cancel finds nothing to act on.
  EXPECT_TRUE(state->download_cancel.empty());
}

TEST_F(UpdaterInstallCommand, AFailedInstallationKeepsTheCache) {
  offer_package();
  ASSERT_TRUE(write_update_cache(package, "2.0.3"));
  // The launch fails with system error 5. The program then must not exit, and the package stays
  // for another try.
  launcher->fail_with(5);
  auto answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().message().find("os error 5"), std::string::npos);
  EXPECT_TRUE(exits().empty());
  EXPECT_TRUE(fs::exists(cache_dir() / "pending_update.bin"));
}

TEST_F(UpdaterInstallCommand, SilentCycleLeavesWhatTheInstallCommandInstalls) {
  offer_package();
  ASSERT_TRUE(run(silent_update_cycle(*state, parts())));
  ASSERT_TRUE(state->update_pending);
  // Taken after the cycle's own download, so an equal count later means that the install fetched
  // nothing more.
  const auto downloads = requests_for_package();
  auto answered = run(install_update(*state, parts(), "2.0.3", channel));
  ASSERT_TRUE(answered && *answered) << (answered ? "false" : answered.error().full());
  EXPECT_EQ(requests_for_package(), downloads) << "the cached package was used";
  ASSERT_EQ(launcher->launches().size(), 1u);
  // The installer runs from a copy named after its version, outside the cache, so deleting the
  // cache afterwards does not remove it.
  EXPECT_EQ(launcher->launches()[0].file, (installers.path / "private" / "TolvaneVPN-2.0.3-installer.exe").string());
  EXPECT_EQ(launcher->launches()[0].parameters, "/P /UPDATE /R /ARGS /LANG=2052");
  EXPECT_EQ(slurp(installers.path / "private" / "TolvaneVPN-2.0.3-installer.exe"), package);
  EXPECT_FALSE(fs::exists(cache_dir()));
}

}  // namespace
}  // namespace tolvane::core::updater::testing
