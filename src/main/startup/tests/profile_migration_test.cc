// The profile list and the language before anything is generated: the one-time interval raise, the
// global chain items and the start-up locale, against real files in a private home.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "libs/i18n/system-locale.h"
#include "libs/i18n/translate.h"
#include "src/config/profiles.h"
#include "src/config/remote-import.h"
#include "src/main/startup/profile-migration.h"
#include "src/main/startup/tests/startup-fixture.h"

namespace tolvane::main::startup::testing {
namespace {

using config::IProfiles;

// A list of remote entries with these intervals ("-" for an entry without `option`).
std::string intervals_list(const std::vector<std::string>& intervals) {
  // For {"30", "-"} this gives r0 with an interval of 30 and r1 with no `option` block; the
  // current profile is r0. The intervals go into the YAML as they are written.
  std::string yaml = "current: r0\nitems:\n";
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    yaml += "- uid: r" + std::to_string(i) + "\n  type: remote\n  file: r" + std::to_string(i) + ".yaml\n";
    if (intervals[i] != "-") yaml += "  option:\n    update_interval: " + intervals[i] + "\n";
  }
  return yaml;
}

// An entry without `option` and one whose `option` has no interval both come out as none. The list
// must have its items, since they are read without a check.
std::vector<std::optional<std::uint64_t>> intervals_of(const IProfiles& list) {
  std::vector<std::optional<std::uint64_t>> out;
  for (auto& item : *list.items) out.push_back(item.option ? item.option->update_interval : std::nullopt);
  return out;
}

using StartupSequenceIntervals = StartupTest;

TEST_F(StartupSequenceIntervals, ShortIntervalsAreRaisedOnceAndTheMarkerRecordsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> intervals;
    bool marker_before;
    std::vector<std::optional<std::uint64_t>> after;
    // Whether "profiles.yaml" is expected to be rewritten; a row that raises nothing must leave
    // its bytes alone.
    bool saved;
  };
  // An interval of 30 becomes 1440, while 0 is no short interval and stays. The 10 stays only
  // because the marker is already there.
  const std::vector<Case> cases = {
      {"30 is raised", {"30", "-"}, false, {1440, std::nullopt}, true},
      {"0, 1440, 2880 and none stay", {"0", "1440", "2880", "-"}, false, {0, 1440, 2880, std::nullopt}, false},
      {"with the marker 10 stays", {"10"}, true, {10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one home, so the marker left by the row before would otherwise stop this
    // one's raise.
    fs::remove(home_ / kIntervalMarker);
    profiles(intervals_list(c.intervals));
    if (c.marker_before) put(home_ / kIntervalMarker, "");
    // The list was written straight to the file, so the store is renewed to make it read this
    // row's list.
    renew_store();
    logs_->clear();
    const std::string before = slurp(home_ / "profiles.yaml");

    ASSERT_TRUE(run(migrate_update_intervals()));
    EXPECT_EQ(intervals_of(*store()->profiles()->committed()), c.after);
    // The marker is expected even where nothing was raised: it records that the migration ran, not
    // that it changed something.
    EXPECT_TRUE(fs::exists(home_ / kIntervalMarker));
    EXPECT_EQ(slurp(home_ / "profiles.yaml") != before, c.saved);
    // The count in the message is of the raised entries: in the first row r0 is raised and r1 has
    // no interval, hence 1.
    EXPECT_EQ(count_lines("[Setup] 已将 1 个订阅的自动更新间隔提升到 1440 分钟"), c.saved ? 1u : 0u);
    // Loading the file again shows that the raise reached the disk and not just the committed list
    // in memory.
    if (c.saved) { EXPECT_EQ(intervals_of(*run(IProfiles::load(home_ / "profiles.yaml"))), c.after); }
  }
}

// A list that could not be read is not "migrated": the next start tries again, and the chain items
// leave the unreadable file alone.
TEST_F(StartupSequenceIntervals, AnUnloadedListRefusesAndIsLeftAlone) {
  // The bracket is never closed, so the list cannot be parsed.
  profiles("items: [\n");
  auto migrated = run(migrate_update_intervals());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), kProfilesNotLoaded);
  EXPECT_FALSE(fs::exists(home_ / kIntervalMarker));

  // Unlike the interval raise, this step answers success on an unloaded list and only logs that it
  // skipped.
  ASSERT_TRUE(run(ensure_global_chain_items()));
  EXPECT_TRUE(logs_->contains("[Config] Profile items 无法加载，跳过默认项初始化以保留现有配置文件"));
  EXPECT_EQ(slurp(home_ / "profiles.yaml"), "items: [\n");
  EXPECT_FALSE(fs::exists(home_ / "profiles" / "Merge.yaml"));
}

// Another writer commits between the raise's save and its commit: the refusal is answered only
// after "profiles.yaml" holds the committed list again, and the marker stays unwritten.
TEST_F(StartupSequenceIntervals, ARefusedCommitPutsTheCommittedListBackInTheFile) {
  profiles(intervals_list({"30"}));
  auto layer = store()->profiles();
  // Stands in for the save step: it writes the raised list as usual, then commits a change of its
  // own, so the list the raise started from is no longer the committed one.
  SaveProfiles racing = [layer](IProfiles raised) -> runtime::Task<Status> {
    Status saved = co_await raised.save_file();
    if (!saved) co_return saved;
    layer->edit_draft([](IProfiles& list) { list.current = std::nullopt; });
    layer->apply();
    co_return Status{};
  };
  auto migrated = run(migrate_update_intervals(racing));
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), draft::kOptimisticLockFailed);
  // Three lists could be in the file: the first with r0 current, the raised one with 1440, and the
  // racing writer's. An interval of 30 together with no current profile can only be the last.
  auto on_disk = *run(IProfiles::load(home_ / "profiles.yaml"));
  EXPECT_EQ(on_disk, *layer->committed());
  EXPECT_EQ(intervals_of(on_disk), (std::vector<std::optional<std::uint64_t>>{30}));
  EXPECT_EQ(on_disk.current, std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / kIntervalMarker));
}

TEST_F(StartupSequenceIntervals, AFailedSaveLeavesTheListAndNoMarker) {
  profiles(intervals_list({"30"}));
  // Fails before writing anything; its error must come back unchanged, and the raise must not be
  // committed.
  SaveProfiles refusing = [](IProfiles) -> runtime::Task<Status> { co_return fail("disk full"); };
  auto migrated = run(migrate_update_intervals(refusing));
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), "disk full");
  EXPECT_EQ(intervals_of(*store()->profiles()->committed()), (std::vector<std::optional<std::uint64_t>>{30}));
  EXPECT_FALSE(fs::exists(home_ / kIntervalMarker));
}

using StartupSequenceChainItems = StartupTest;

// The new items go behind the existing ones, so r0 keeps index 0, Merge gets 1 and Script 2.
TEST_F(StartupSequenceChainItems, MissingItemsAreAddedMergeFirstAndSaved) {
  profiles("current: r0\nitems:\n- uid: r0\n  type: remote\n  file: r0.yaml\n");
  ASSERT_TRUE(run(ensure_global_chain_items()));
  auto on_disk = *run(IProfiles::load(home_ / "profiles.yaml"));
  ASSERT_EQ(on_disk.items->size(), 3u);
  EXPECT_EQ((*on_disk.items)[1].uid, "Merge");
  EXPECT_EQ((*on_disk.items)[1].type, "merge");
  EXPECT_EQ((*on_disk.items)[2].uid, "Script");
  EXPECT_EQ((*on_disk.items)[2].type, "script");
  EXPECT_EQ(on_disk, *store()->profiles()->committed());
  // The path is taken from the item's own `file`, so the test checks that the entry points to the
  // file holding the template.
  EXPECT_EQ(slurp(home_ / "profiles" / *(*on_disk.items)[1].file), config::kMergeTemplateGlobal);
  EXPECT_EQ(slurp(home_ / "profiles" / *(*on_disk.items)[2].file), config::kScriptTemplate);

  // A list that has both is left as it is.
  const std::string saved = slurp(home_ / "profiles.yaml");
  ASSERT_TRUE(run(ensure_global_chain_items()));
  // The text is compared byte for byte, so the second run may add no duplicate and change nothing
  // in the file.
  EXPECT_EQ(slurp(home_ / "profiles.yaml"), saved);
}

TEST_F(StartupSequenceChainItems, AnItemThatCannotBeWrittenFailsAndScriptIsNotLookedAt) {
  profiles("items: []\n");
  // This removal is not recursive: it works only while the folder is empty or absent. The plain
  // file put in its place then keeps the Merge item's file from being created.
  fs::remove(home_ / "profiles");
  put(home_ / "profiles", "a file where the folder belongs");
  auto ensured = run(ensure_global_chain_items());
  ASSERT_FALSE(ensured);
  // The failed step leaves no half-made item behind in the committed list.
  EXPECT_TRUE(store()->profiles()->committed()->items->empty());
}

using StartupSequenceLanguage = StartupTest;

TEST_F(StartupSequenceLanguage, TheSettingsThenTheSystemThenChinese) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    const char* lang_env;
    std::string_view locale;
  };
  // The result is the program's own locale name, not the language tag: ja gives "jp". A language
  // that is absent, empty or unknown falls through to the system's, and a system of "C" names
  // none, which leaves "zh".
  const std::vector<Case> cases = {
      {"ja", "ja", "de_DE.UTF-8", "jp"},
      {"absent, German system", std::nullopt, "de_DE.UTF-8", "de"},
      {"unknown, German system", "xx", "de_DE.UTF-8", "de"},
      {"empty, German system", "", "de_DE.UTF-8", "de"},
      {"nothing matches", "xx", "C", "zh"},
      {"no system language", std::nullopt, nullptr, "zh"},
  };
  // All four variables can name a language, so those of the machine running the test are cleared
  // first; the rows then set LANG alone.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(var);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lang_env) ::setenv("LANG", c.lang_env, 1);
    else ::unsetenv("LANG");
    // The language is only put in the draft and not applied; the "ja" row shows that the start-up
    // reads it from there.
    store()->settings()->edit_draft([&](config::IZelto& z) { z.language = c.language; });
    // No row expects "en", so none can pass on a locale left by the row before.
    i18n::set_locale("en");
    ASSERT_TRUE(run(apply_startup_language()));
    EXPECT_EQ(i18n::current_locale(), c.locale);
  }
}

TEST_F(StartupSequenceLanguage, TheSystemLanguageIsTheFirstVariableThatNamesOne) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> tag;
  };
  // LANGUAGE wins over LANG, and of its list pt_BR:en the first entry counts. "C" and "POSIX" name
  // no language and are passed over, with or without an encoding. The encoding and the modifier
  // are cut and the underscore becomes a hyphen: zh_TW.UTF-8@stroke gives zh-TW.
  const std::vector<Case> cases = {
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}, {"LANG", "zh_TW.UTF-8@stroke"}}, "zh-TW"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each row, since a row sets only its own variables and those of the row before
    // would still be there.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(var);
    for (auto [name, value] : c.env) ::setenv(name, value, 1);
    EXPECT_EQ(i18n::system_locale(), c.tag);
  }
  // The region matters here: zh-TW has a locale of its own and does not end at "zh".
  EXPECT_EQ(startup_locale(std::nullopt, "zh-TW"), "zhtw");
}

}  // namespace
}  // namespace tolvane::main::startup::testing
