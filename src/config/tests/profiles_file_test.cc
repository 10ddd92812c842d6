// "profiles.yaml" in a temporary application home: load with its clean-up, save, the unreadable
// file kept aside, and whole append / switch / delete sessions seen on disk.
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/keep-aside.h"
#include "src/config/profiles.h"
#include "src/config/tests/profiles-fixture.h"
#include "src/utils/dirs.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// Points the application home into the temporary root, so that load() and save_file(), which take
// no path, work on a real file that goes away with the test.
class ProfilesFile : public testing::ProfilesTempTest {
 protected:
  // The base constructor has already made root_, so the environment can be set here, before a test
  // first asks for the home.
  ProfilesFile() : ProfilesTempTest("tvn-profiles-file") {
    // The application home follows $XDG_DATA_HOME; every test case runs in its own process.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    home_ = root_ / std::string(utils::dirs::kAppHomeName);
    fs::create_directories(home_ / "profiles");
    file_ = home_ / "profiles.yaml";
  }
  // The files of the home: "profiles.yaml", kept-aside copies, and the profiles folder.
  std::set<std::string> files() const { return files_under(home_); }
  // A missing or unreadable file still loads, as an empty list, so an error here is a test failure
  // in itself. value_or lets the test go on to its own checks instead of dereferencing an error.
  IProfiles load_list() {
    auto r = run(IProfiles::load());
    EXPECT_TRUE(r.has_value());
    return r.value_or(IProfiles{});
  }
  // Copies are known by their name prefix. Directory order is unspecified, so the tests check that
  // there is exactly one before they read it.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().starts_with("profiles.yaml.bad-")) out.push_back(e.path());
    return out;
  }

  fs::path home_, file_;
  // What the configuration root holds in the program: the saves waiting for a copy.
  std::optional<SaveHolds> holds_{std::in_place};
};

// Stands before the list in every saved file, blank line included: the whole text is this header
// followed by to_yaml().
constexpr std::string_view kHeader = "# Profiles Config for Clash Zelto\n\n";

TEST_F(ProfilesFile, SaveWritesHeaderAndListAndLoadReadsItBack) {
  IProfiles p;
  p.current = "R1";
  PrfItem r1;
  r1.uid = "R1", r1.type = "remote", r1.file = "R1.yaml", r1.updated = 5;
  PrfOption o;
  o.allow_auto_update = false;
  r1.option = o;
  p.items = std::vector<PrfItem>{r1};
  ASSERT_TRUE(run(p.save_file()).has_value());
  EXPECT_EQ(slurp(file_), std::string(kHeader) + *p.to_yaml());
  // Spelled out as well, because comparing with to_yaml() alone would miss a change in the format.
  // Some unset fields are written as null, such as name and the five companions, while others,
  // such as home, leave no line.
  EXPECT_EQ(slurp(file_), std::string(kHeader) +
                              "current: R1\nitems:\n- uid: R1\n  type: remote\n  name: null\n  file: R1.yaml\n"
                              "  updated: 5\n  option:\n    allow_auto_update: false\n    merge: null\n"
                              "    script: null\n    rules: null\n    proxies: null\n    groups: null\n");
  // Equality also shows that the clean-up on load changed nothing: the item has its uid, and an
  // explicit false for allow_auto_update is kept.
  EXPECT_EQ(load_list(), p);
}

TEST_F(ProfilesFile, EmptyFileLoadsEmptyAndIsNotRewritten) {
  for (std::string_view text : {"", "# Profiles Config for Clash Zelto\n"}) {
    put(file_, text);
    IProfiles p = load_list();
    EXPECT_FALSE(p.current.has_value());
    // Clean-up turns absent items into an empty list, yet that alone is no reason to write the
    // file, as the unchanged text below shows.
    ASSERT_TRUE(p.items.has_value());
    EXPECT_TRUE(p.items->empty());
    EXPECT_EQ(slurp(file_), text);
  }
}

TEST_F(ProfilesFile, CleanUpSavesOnlyForADroppedWebPage) {
  // Two gaps that the load fills: the first item has no uid, the remote one has no option.
  const std::string no_uid = "items:\n- type: local\n  name: a\n- uid: R1\n  type: remote\n";
  put(file_, no_uid);
  IProfiles first = load_list();
  EXPECT_EQ(first.items->at(0).uid->front(), 'd');
  EXPECT_EQ(first.items->at(1).option->allow_auto_update, true);
  EXPECT_EQ(slurp(file_), no_uid);  // repaired in memory only
  IProfiles second = load_list();
  EXPECT_NE(first.items->at(0).uid, second.items->at(0).uid);  // nothing saved: a new uid next start

  // L1's ftp address is dropped, which is what triggers the save. L2's address is accepted despite
  // the blanks around it, and the blanks stay in the value.
  put(file_, "items:\n- uid: L1\n  type: local\n  home: ftp://example.com/\n- uid: L2\n  home: ' https://a.example '\n");
  IProfiles cleaned = load_list();
  EXPECT_FALSE(cleaned.items->at(0).home.has_value());
  EXPECT_EQ(cleaned.items->at(1).home, " https://a.example ");
  const std::string text = slurp(file_);
  EXPECT_TRUE(text.starts_with(kHeader)) << text;
  EXPECT_EQ(text.find("ftp://"), std::string::npos);
  // The quotes matter: as a plain scalar the address would lose its outer blanks on the next load.
  EXPECT_NE(text.find("' https://a.example '"), std::string::npos) << text;
}

TEST_F(ProfilesFile, UnreadableFileLoadsEmptyAndIsKeptAsideBeforeTheNextSave) {
  // The quoted '5' is a string where a number is expected. That one field makes the whole list
  // unreadable, the sound item L1 included.
  const std::string original = std::string(kHeader) +
                               "current: R1\nitems:\n- uid: R1\n  type: remote\n  updated: '5'\n"
                               "- uid: L1\n  type: local\n";
  put(file_, original);
  // The capture has to start before the load, or the message logged there would be missed.
  logging::ScopedCapture logs;
  IProfiles p = load_list();
  EXPECT_FALSE(p.current.has_value());
  // Items stay absent here, whereas a readable but empty file gives an empty list.
  EXPECT_FALSE(p.items.has_value());
  EXPECT_TRUE(logs->contains("[Config] failed to read profiles.yaml: failed to parse YAML file " + file_.string() +
                             ": items[0].updated: invalid type: string \"5\", expected u64"));
  EXPECT_EQ(slurp(file_), original);  // the load does not touch it
  EXPECT_TRUE(kept_aside().empty());

  ASSERT_TRUE(run(p.save_file()).has_value());
  // The load only remembered the failure; the copy is made by the first save, before it writes.
  // Without it the empty list would replace the only record of the profiles.
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), original);  // nothing is lost
  EXPECT_TRUE(logs->contains("[Config] profiles.yaml could not be read at start; its content is kept in " +
                             aside[0].string()));
  // The list written is the empty one from the failed load, with absent fields as null.
  EXPECT_EQ(slurp(file_), std::string(kHeader) + "current: null\nitems: null\n");

  // Kept once: later saves just save.
  ASSERT_TRUE(run(p.save_file()).has_value());
  EXPECT_EQ(kept_aside().size(), 1u);
}

// Text that does not parse at all takes the same path as well-formed YAML with a field of the
// wrong type.
TEST_F(ProfilesFile, BrokenYamlIsKeptAsideToo) {
  const std::string broken = "items:\n- uid: a\n  name: [unclosed\n";
  put(file_, broken);
  IProfiles p = load_list();
  EXPECT_EQ(p, IProfiles{});
  ASSERT_TRUE(run(p.save_file()).has_value());
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(slurp(kept_aside()[0]), broken);
}

// Held saves belong to their owner: the next one starts with none, and without one the load keeps
// the file aside at once rather than let a later save go over it.
TEST_F(ProfilesFile, HeldSavesEndWithTheirOwner) {
  const std::string broken = "items:\n- uid: a\n  name: [unclosed\n";
  put(file_, broken);
  IProfiles p = load_list();
  // holds_ is alive, so the load leaves the copy to the next save.
  EXPECT_TRUE(kept_aside().empty());

  // emplace() destroys the old object before it builds the new one, so what the load above left
  // waiting ends here.
  holds_.emplace();  // a new owner, which found the file readable
  put(file_, std::string(kHeader) + "current: R1\n");
  ASSERT_TRUE(run(p.save_file()).has_value());
  EXPECT_TRUE(kept_aside().empty());
  // p is still the empty list of the failed load. Nothing is held any more, so it goes straight
  // over "current: R1" and no copy is made.
  EXPECT_EQ(slurp(file_), std::string(kHeader) + "current: null\nitems: null\n");

  // With no owner there is nowhere to record that a copy is due, so the load below has to make it
  // itself.
  holds_.reset();
  put(file_, broken);
  p = load_list();
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), broken);
  ASSERT_TRUE(run(p.save_file()).has_value());
  // The copy made at load time settles the matter; the save adds no second one.
  EXPECT_EQ(kept_aside().size(), 1u);
}

TEST_F(ProfilesFile, MissingFileLoadsEmptyAndNeedsNoCopy) {
  logging::ScopedCapture logs;
  IProfiles p = load_list();
  EXPECT_EQ(p, IProfiles{});
  EXPECT_TRUE(logs->contains("[Config] failed to read profiles.yaml: file not found \"" + file_.string() + "\""));
  ASSERT_TRUE(run(p.save_file()).has_value());
  // There was no content to lose, so the save simply creates the file.
  EXPECT_TRUE(kept_aside().empty());
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(ProfilesFile, NoHomeMeansAnEmptyListAndASaveError) {
  // Both variables have to go, since without XDG_DATA_HOME the data folder is still found through
  // HOME. Neither is put back, as the process ends with this test.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  logging::ScopedCapture logs;
  EXPECT_EQ(load_list(), IProfiles{});
  EXPECT_TRUE(logs->contains("[Config] failed to get profiles path: Failed to get the app home directory"));
  // The load hides the missing home behind an empty list, but a save must report it, or changes
  // would be lost without a sign.
  auto saved = run(IProfiles{}.save_file());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to get the app home directory");
}

TEST_F(ProfilesFile, AppendSwitchAndDeleteSeenInTheFileAndTheFolder) {
  auto layer = draft::Draft<IProfiles>::create(load_list());
  // The ASSERTs inside return from the lambda only, so a failed step does not end the test; the
  // checks on the files and the list further down would show it.
  auto add = [&](std::string uid, std::string type, std::string file, std::optional<PrfOption> option = {}) {
    PrfItem i;
    i.uid = uid, i.type = type, i.file = file, i.option = option;
    // file_data is what makes the append write an item file; without it only the list would
    // change.
    i.file_data = "# " + uid + "\n";
    ASSERT_TRUE(run(append_profile_item(layer, i)).has_value());
    ASSERT_TRUE(run(commit_and_save_profiles(layer)).has_value());
  };
  add("m1", "merge", "m1.yaml");
  add("s1", "script", "s1.js");
  PrfOption companions;
  companions.merge = "m1", companions.script = "s1";
  add("R1", "remote", "R1.yaml", companions);
  add("L1", "local", "L1.yaml");
  EXPECT_EQ(files(), (std::set<std::string>{"profiles.yaml", "profiles/L1.yaml", "profiles/R1.yaml",
                                            "profiles/m1.yaml", "profiles/s1.js"}));
  IProfiles on_disk = load_list();
  // m1 and s1 were added first but are enhancement kinds, so R1 was the first item fit to be
  // current, and the later L1 did not displace it.
  EXPECT_EQ(on_disk.current, "R1");
  ASSERT_EQ(on_disk.items->size(), 4u);

  // Switch, as the profile switch does: stage, commit, save.
  IProfiles patch;
  patch.current = "L1";
  // Three steps: the edit touches only the draft, apply() makes the draft the committed list, and
  // the save below brings it to disk.
  layer->edit_draft([&](IProfiles& p) { p.switch_current(patch); });
  layer->apply();
  ASSERT_TRUE(run(commit_and_save_profiles(layer)).has_value());
  EXPECT_EQ(load_list().current, "L1");

  // Delete the remote profile with its companions: list saved first, files removed after.
  std::vector<std::string> names;
  // The copy comes in by value, so it lives in the coroutine's frame across the co_await. names is
  // reached through the closure and is filled before the save is waited for.
  auto del = [&](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
    auto removed = copy.delete_item("R1");
    if (!removed) co_return std::unexpected(removed.error());
    names = removed->second;
    Status saved = co_await copy.save_file();
    if (!saved) co_return std::unexpected(saved.error());
    co_return copy;
  };
  ASSERT_TRUE(run(layer->edit_committed_async(del)).has_value());
  // Removed only now that the saved list no longer names them. In the other order, a failed save
  // would leave a list on disk pointing at files already gone.
  EXPECT_TRUE(run(remove_profile_files(names)));
  // The item's own file comes first, then those of its companions, merge before script.
  EXPECT_EQ(names, (std::vector<std::string>{"R1.yaml", "m1.yaml", "s1.js"}));
  EXPECT_EQ(files(), (std::set<std::string>{"profiles.yaml", "profiles/L1.yaml"}));
  IProfiles after = load_list();
  EXPECT_EQ(after.current, "L1");
  ASSERT_EQ(after.items->size(), 1u);
  EXPECT_EQ(after.items->at(0).uid, "L1");
}

TEST_F(ProfilesFile, SaveThatLosesTheRaceLeavesTheCopiedListOnDisk) {
  IProfiles start;
  start.current = "A";
  auto layer = draft::Draft<IProfiles>::create(start);
  // Left as an uncommitted draft, ready for the other writer's apply() inside the edit.
  layer->edit_draft([](IProfiles& p) { p.current = "B"; });
  // Wrapped in a coroutine so that the inner lambda, a temporary of the co_await expression, lives
  // until the edit has ended.
  auto racing = [&]() -> runtime::Task<Status> {
    co_return co_await layer->edit_committed_async([&](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
      Status saved = co_await copy.save_file();
      layer->apply();  // another writer commits before the edit publishes
      if (!saved) co_return std::unexpected(saved.error());
      co_return copy;
    });
  };
  auto r = run(racing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Optimistic lock failed: Committed data has changed during async operation");
  // The save ran before the conflict was noticed, and a lost edit does not take back what it
  // wrote. The disk therefore has "A" while the committed list has "B", until the next save.
  EXPECT_EQ(load_list().current, "A");
  EXPECT_EQ(layer->committed()->current, "B");
}

}  // namespace
}  // namespace tolvane::config

namespace tolvane::config {
namespace {

TEST_F(ProfilesFile, CurrentMappingReadsTheCurrentProfilesFile) {
  const fs::path dir = home_ / "profiles";
  // The merge key pulls port out of the anchored mapping, so mixed should end up with both port
  // and extra.
  put(dir / "R1.yaml", "base: &b {port: 1}\nmixed: {<<: *b, extra: 2}\n");
  IProfiles p;
  // Having no current profile is not an error: the answer is an empty mapping.
  EXPECT_TRUE(run(p.current_mapping())->empty());  // no current profile
  PrfItem r1;
  r1.uid = "R1", r1.type = "remote", r1.file = "R1.yaml";
  p.items = std::vector<PrfItem>{r1};
  p.current = "R1";
  auto m = run(p.current_mapping());
  ASSERT_TRUE(m.has_value()) << m.error().full();
  ASSERT_NE(m->get("mixed"), nullptr);
  EXPECT_NE(m->get("mixed")->get("port"), nullptr);  // merge key resolved

  p.current = "nope";
  // A current uid without an item is an error, unlike no current at all.
  EXPECT_EQ(run(p.current_mapping()).error().message(), "failed to find the current profile \"uid:nope\"");
  p.current = "R1";
  p.items->at(0).file.reset();
  EXPECT_EQ(run(p.current_mapping()).error().message(), "failed to get the file field");
  // Set directly on the item, past the check that append makes, so the reading side has to refuse
  // the name itself.
  p.items->at(0).file = "../profiles.yaml";
  EXPECT_EQ(run(p.current_mapping()).error().message(), "profile file must be a single filename");
}

}  // namespace
}  // namespace tolvane::config
