/*
 * Checks the configuration store through the static `Config` calls, on real files in a scratch
 * home. The store reads its files when it is first asked for, so a test writes them before its
 * first `store()` call, and `renew_store()` makes the next call read them again. Edits go into a
 * layer's draft: `latest()` shows the draft, while `committed()` shows what is in force. The tests
 * follow such changes into the saved files, the log, and the refreshes and tray updates the
 * fixture counts.
 */
#include "libs/runtime/task.h"
#include "src/config/config.h"

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "src/config/tests/store-fixture.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

using testing::FileSizeLimit;
using testing::StoreTest;

// Counts lines, not occurrences: a line holding the text twice counts once. A count is needed
// where a test must show that something happened exactly once.
std::size_t count_lines(const logging::CaptureBackend& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines())
    if (line.message.find(text) != std::string::npos) ++n;
  return n;
}

TEST_F(StoreTest, ConcurrentFirstCallsBuildOneStoreReadingEachFileOnce) {
  logging::ScopedCapture capture;
  // Both tasks are spawned before either is joined, so the second call can arrive while the first
  // is still building. Neither file exists, so each read leaves a "not found" line, and the line
  // count serves as a count of reads.
  auto a = runtime::spawn(*rt_, Config::global());
  auto b = runtime::spawn(*rt_, Config::global());
  auto sa = run(a.join());
  auto sb = run(b.join());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->get(), sb->get());
  EXPECT_EQ(store().get(), sa->get());
  EXPECT_EQ(count_lines(*capture, "failed to read zelto config: file not found"), 1u);
  EXPECT_EQ(count_lines(*capture, "failed to load clash config"), 1u);
  // The settings template stands in; nothing was written.
  EXPECT_EQ(*(*sa)->settings()->committed(), IZelto::make_template());
  EXPECT_FALSE(fs::exists(home_ / "zelto.yaml"));
  // The runtime layer has no configuration until one is generated; building the store does not do
  // that.
  EXPECT_FALSE((*sa)->runtime()->committed()->config);
}

// Only the exact text "/home" is turned into "/". "/home/" and "/homes" stay, which rules out a
// prefix match.
TEST_F(StoreTest, StartPageHomeReadsAsRoot) {
  struct Case {
    const char* stored;
    const char* loaded;
  } cases[] = {{"/home", "/"}, {"/home/", "/home/"}, {"/homes", "/homes"}, {"/proxies", "/proxies"}};
  for (const auto& c : cases) {
    renew_store();
    put(home_ / "zelto.yaml", std::string("start_page: ") + c.stored + "\n");
    EXPECT_EQ(store()->settings()->committed()->start_page, c.loaded) << c.stored;
  }
  renew_store();
  put(home_ / "zelto.yaml", "language: de\n");
  // A missing start page stays missing; it is not filled with "/".
  EXPECT_EQ(store()->settings()->committed()->start_page, std::nullopt);
}

TEST_F(StoreTest, UnreadableSettingsGiveTheTemplateAndAreKeptAside) {
  // 70000 is valid YAML but does not fit a port, so the text fails as settings and the whole file
  // is given up. The Clash configuration differs: there a bad port is replaced alone and the rest
  // is kept.
  const std::string broken = "zelto_port: 70000\n";
  put(home_ / "zelto.yaml", broken);
  logging::ScopedCapture capture;
  auto s = store();
  EXPECT_EQ(*s->settings()->committed(), IZelto::make_template());
  EXPECT_TRUE(capture->contains("failed to read zelto config: failed to parse YAML file"));
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), broken);
  auto aside = files_starting(home_, "zelto.yaml.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), broken);
  // A save of the template now replaces the file; the user's text survives in the copy.
  EXPECT_TRUE(run(Config::persist_all()));
  EXPECT_NE(slurp(home_ / "zelto.yaml"), broken);
  EXPECT_EQ(slurp(aside[0]), broken);
}

// A file that could not be read and could not be kept aside is never saved over: the saves are
// refused with a clear error, the file stays as it is, and once a copy can be made the save goes on.
TEST_F(StoreTest, ReviewKeepAsideFailedSoTheSaveIsRefused) {
  // Broken text larger than the disk lets a file grow, while the templates still fit.
  const std::string broken = "mixed-port: [7890\n#" + std::string(64 << 10, 'x') + "\n";
  // The filler is 65536 bytes against the limit of 16384 set below, so a copy of this text cannot
  // be completed. The unclosed bracket makes both files unreadable.
  put(home_ / "config.yaml", broken);
  put(home_ / "zelto.yaml", broken);
  // Declared outside the block because the same store has to retry its saves after the limit is
  // gone.
  std::shared_ptr<Config> s;
  struct Save {
    const char* name;
    std::function<runtime::Task<Status>()> save;
  };
  std::vector<Save> saves;
  {
    // The limit must be in force before the store is built, since the first attempt to keep the
    // files aside is made while they are loaded. It ends with this block.
    FileSizeLimit full_disk(16 << 10);
    logging::ScopedCapture capture;
    s = store();
    saves = {{"config.yaml", [s] { return s->base()->committed()->save_config(); }},
             {"zelto.yaml", [s] { return s->settings()->committed()->save_file(); }}};
    for (const auto& save : saves) {
      const std::string shown = (home_ / save.name).string();
      EXPECT_TRUE(capture->contains("failed to keep the unreadable file \"" + shown + "\" aside")) << save.name;
      Status saved = run(save.save());
      ASSERT_FALSE(saved) << save.name;
      EXPECT_EQ(saved.error().full(), "refusing to save over \"" + shown + "\" until it can be read or kept aside: "
                                      "failed to keep the unreadable file \"" + shown + "\" aside: File too large");
      EXPECT_EQ(slurp(home_ / save.name), broken) << save.name;
      EXPECT_TRUE(files_starting(home_, std::string(save.name) + ".bad-").empty()) << save.name;  // no partial copy
    }
    // `persist_all` answers success even though both saves are refused, so the file contents have
    // to be checked as well.
    EXPECT_TRUE(run(Config::persist_all()));
    for (const auto& save : saves) EXPECT_EQ(slurp(home_ / save.name), broken) << save.name;
  }
  for (const auto& save : saves) {
    // Nothing is loaded again here: the save itself makes the copy that failed before, and then
    // replaces the file.
    ASSERT_TRUE(run(save.save())) << save.name;
    auto aside = files_starting(home_, std::string(save.name) + ".bad-");
    ASSERT_EQ(aside.size(), 1u) << save.name;
    EXPECT_EQ(slurp(aside[0]), broken);
    EXPECT_NE(slurp(home_ / save.name), broken);
  }
}

TEST_F(StoreTest, PersistAllWithOneUnwritableFileWritesTheOthersAndLogsOneLine) {
  // A file cannot be renamed over a folder, so this save fails at its last step.
  fs::create_directories(home_ / "config.yaml");  // a folder where the file would go
  auto s = store();
  // Capturing starts after the store is built, which keeps what the load logs about the folder out
  // of the error count.
  logging::ScopedCapture capture;
  EXPECT_TRUE(run(Config::persist_all()));
  EXPECT_TRUE(slurp(home_ / "zelto.yaml").starts_with("# Clash Zelto Config\n\n"));
  EXPECT_TRUE(slurp(home_ / "profiles.yaml").starts_with("# Profiles Config for Clash Zelto\n\n"));
  std::vector<std::string> errors;
  for (const auto& line : capture->lines())
    if (line.level == logging::Level::Error) errors.push_back(line.message);
  // The failed save shows up as one error line, while the call succeeds and the other two files
  // are written.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "[Config] failed to replace file \"" + (home_ / "config.yaml").string() + "\"");
  EXPECT_TRUE(capture->contains("[Config] save all draft data finished"));
}

TEST_F(StoreTest, PersistAllCommitsFreeDraftsButSavesReservedLayersAsCommitted) {
  auto s = store();
  s->base()->edit_draft([](IClashTemp& t) { t.mapping().insert("mode", "global"); });
  s->profiles()->edit_draft([](IProfiles& p) { p.current = "kept"; });
  auto settings_handle = s->settings()->layer();
  // Only the settings layer is reserved, as it would be during a change still being worked on. The
  // base and profile layers stay free, so `persist_all` may commit their drafts.
  auto reservation = draft::reserve_layers({&settings_handle});
  ASSERT_TRUE(reservation);
  // The draft is edited under the reservation and must stay out of the file: it could still be
  // thrown away.
  s->settings()->edit_draft([](IZelto& z) { z.language = "unvalidated"; });

  EXPECT_TRUE(run(Config::persist_all()));
  EXPECT_NE(slurp(home_ / "config.yaml").find("mode: global\n"), std::string::npos);
  EXPECT_FALSE(s->base()->has_draft());
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("current: kept"), std::string::npos);
  // The change in progress keeps its draft and its reservation; the file holds what is in force.
  EXPECT_EQ(slurp(home_ / "zelto.yaml").find("unvalidated"), std::string::npos);
  EXPECT_TRUE(s->settings()->has_draft());
  EXPECT_TRUE(s->settings()->reservation_held());
  EXPECT_EQ(s->settings()->latest()->language, "unvalidated");
  draft::drop_reservation_guard(std::move(*reservation));
}

TEST_F(StoreTest, TurnOffTunSavesRefreshesAndUpdatesTheTray) {
  // Written before the store is built, so the committed value starts as true and the call has
  // something to change.
  put(home_ / "zelto.yaml", "enable_tun_mode: true\n");
  auto s = store();
  ASSERT_TRUE(run(Config::turn_off_tun_mode()));
  EXPECT_EQ(s->settings()->committed()->enable_tun_mode, false);
  EXPECT_NE(slurp(home_ / "zelto.yaml").find("enable_tun_mode: false"), std::string::npos);
  EXPECT_EQ(refreshes(), std::vector<notify::RefreshKind>{notify::RefreshKind::ZeltoConfig});
  EXPECT_EQ(tray_updates(), 1);
}

// Shows the order of steps: the new value is committed first, then saved, and the refresh and tray
// update follow only a successful save. A failed save therefore leaves TUN off in memory, answers
// the error and notifies nobody.
TEST_F(StoreTest, TurnOffTunWithAnUnwritableFileAnswersTheErrorAndStaysCommitted) {
  put(home_ / "zelto.yaml", "enable_tun_mode: true\n");
  auto s = store();
  // Swapped for a folder after the load, so that reading works and only the save fails.
  fs::remove(home_ / "zelto.yaml");
  fs::create_directories(home_ / "zelto.yaml");
  auto r = run(Config::turn_off_tun_mode());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to replace file \"" + (home_ / "zelto.yaml").string() + "\"");
  EXPECT_EQ(s->settings()->committed()->enable_tun_mode, false);
  EXPECT_TRUE(refreshes().empty());
  EXPECT_EQ(tray_updates(), 0);
}

TEST_F(StoreTest, UpdateLockHasOneHolder) {
  auto held = run(Config::acquire_update_lock());
  ASSERT_TRUE(held);
  EXPECT_FALSE(Config::try_update_lock());
  // Spawned while the lock is held, so it can finish only after the reset below. The failed
  // `try_update_lock` that follows its join shows that the lock passed to the waiter.
  auto waiter = runtime::spawn(*rt_, Config::acquire_update_lock());
  held->reset();
  auto second = run(waiter.join());
  ASSERT_TRUE(second);
  EXPECT_FALSE(Config::try_update_lock());
  second->reset();
  // The guard returned here is a temporary and gives the lock back at the end of the statement.
  EXPECT_TRUE(Config::try_update_lock());
}

// The locks are the root's: guards of the last root, still held, do not hold the next one's.
TEST_F(StoreTest, TheLocksEndWithTheirRoot) {
  auto update = run(Config::acquire_update_lock());
  auto profiles = run(Config::acquire_profiles_lock());
  ASSERT_TRUE(update);
  ASSERT_TRUE(profiles);
  // Both guards are still alive as locals at this point, so a lock shared between roots would make
  // the attempts below fail.
  renew_store();
  EXPECT_TRUE(Config::try_update_lock());
  auto gate = ConfigRoot::current().profile_list_gate();
  ASSERT_TRUE(gate->try_take());
  ConfigLockGuard taken(std::move(gate));
}

TEST_F(StoreTest, LayersAreTheStoresOwn) {
  auto s = store();
  // Compares pointers: the asynchronous getters must hand out the store's own layer objects,
  // because an edit to a copy would be lost.
  EXPECT_EQ(run(Config::base_layer())->get(), s->base().get());
  EXPECT_EQ(run(Config::settings_layer())->get(), s->settings().get());
  EXPECT_EQ(run(Config::profiles_layer())->get(), s->profiles().get());
  EXPECT_EQ(run(Config::runtime_layer())->get(), s->runtime().get());
  // These names are fixed texts and differ from the C++ names, as the types live in
  // `tolvane::config`. Renaming a type must not change them.
  EXPECT_EQ(s->base()->layer().layer_name(), "app_lib::config::clash::IClashTemp");
  EXPECT_EQ(s->settings()->layer().layer_name(), "app_lib::config::zelto::IZelto");
  EXPECT_EQ(s->runtime()->layer().layer_name(), "app_lib::config::runtime::IRuntime");
}

TEST_F(StoreTest, GlobalProfileOperationsWorkOnTheStoresLayer) {
  fs::create_directories(home_ / "profiles");
  auto s = store();
  PrfItem item;
  item.uid = "Rabc";
  item.type = "remote";
  item.name = "Sub";
  item.file = "Rabc.yaml";
  item.file_data = "proxies: []\n";
  ASSERT_TRUE(run(append_global_profile_item(item)));
  auto committed = s->profiles()->committed();
  ASSERT_TRUE(committed->items);
  EXPECT_EQ(committed->items->size(), 1u);
  // With no current profile before, the first one added becomes current. The append has already
  // committed, so `committed()` shows the item before any explicit commit.
  EXPECT_EQ(committed->current, "Rabc");
  // The item's `file_data` goes into the profiles folder under the name in `file`.
  EXPECT_EQ(slurp(home_ / "profiles" / "Rabc.yaml"), "proxies: []\n");
  ASSERT_TRUE(run(commit_and_save_global_profiles()));
  EXPECT_NE(slurp(home_ / "profiles.yaml").find("uid: Rabc"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::config
