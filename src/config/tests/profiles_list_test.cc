// The profile list's operations on real files in a temporary "profiles" folder.
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/profiles.h"
#include "src/config/tests/profiles-fixture.h"
#include "src/utils/dirs.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Hands its own folder to the operations as an argument, so no application home is needed except
// in the test of the entry points that look it up.
class ProfilesList : public testing::ProfilesTempTest {
 protected:
  ProfilesList() : ProfilesTempTest("tvn-profiles") {
    // Two levels below root_, so that even "../../x" would land inside the temporary root, where
    // files() can see it and the clean-up reaches it.
    dir_ = root_ / "home" / "profiles";
    fs::create_directories(dir_);
  }
  // Every file under the temporary root, relative to it: what the operations left on disk.
  std::set<std::string> files() const { return files_under(root_); }

  // Leaves file_data unset, so an item made here causes no file to be written until a test gives
  // it some.
  static PrfItem item(std::string uid, std::string type, std::optional<std::string> file = std::nullopt) {
    PrfItem i;
    i.uid = std::move(uid);
    i.type = std::move(type);
    i.file = std::move(file);
    return i;
  }

  fs::path dir_;
};

TEST_F(ProfilesList, LookupTakesTheFirstMatchAndNamesTheMissingUid) {
  IProfiles p;
  // The list is still absent here; the lookup answers with the same error as for a uid not in the
  // list.
  EXPECT_EQ(p.get_item("a").error().message(), "failed to get the profile item \"uid:a\"");
  // Two items share the uid "a" and differ only in their file, which tells which one was found.
  // The last has no uid at all.
  p.items = std::vector<PrfItem>{item("a", "local", "1.yaml"), item("a", "local", "2.yaml"), PrfItem{}};
  EXPECT_EQ((*p.get_item("a"))->file, "1.yaml");
  EXPECT_EQ((*p.find_item("a"))->file, "1.yaml");
  // Uids are compared with their case, which the companions rely on: with_companions() has both
  // "R1" and "r1".
  EXPECT_FALSE(p.get_item("A").has_value());
  EXPECT_FALSE(p.get_item("").has_value());  // an item without uid is never found
}

TEST_F(ProfilesList, SwitchCurrentOnlyToAnExistingUid) {
  IProfiles p;
  p.switch_current(IProfiles{});
  ASSERT_TRUE(p.items.has_value());  // absent items become an empty list on every call
  EXPECT_FALSE(p.current.has_value());

  p.items = std::vector<PrfItem>{item("R1", "remote"), item("m1", "merge")};
  p.current = "R1";
  IProfiles patch;
  patch.current = "nope";
  p.switch_current(patch);
  // An unknown uid is passed over and the old current stays, so current never names a missing item
  // through this call.
  EXPECT_EQ(p.current, "R1");
  patch.current = "m1";  // any item may be made current here, enhancement kinds too
  p.switch_current(patch);
  EXPECT_EQ(p.current, "m1");
  // A patch without current means no change; it is not a request to clear it.
  p.switch_current(IProfiles{});
  EXPECT_EQ(p.current, "m1");
}

TEST_F(ProfilesList, AppendWritesTheItemFileAndChoosesCurrent) {
  IProfiles p;
  PrfItem merge = item("m1", "merge", "m1.yaml");
  merge.file_data = "# merge\n";
  ASSERT_TRUE(run(p.append_item(std::move(merge), dir_)).has_value());
  EXPECT_FALSE(p.current.has_value());  // an enhancement item never becomes current by itself

  PrfItem remote = item("R1", "remote", "R1.yaml");
  remote.file_data = "proxies: []\n";
  ASSERT_TRUE(run(p.append_item(std::move(remote), dir_)).has_value());
  // R1 is the first item of a kind that can be chosen, and there was no current yet, so the append
  // picks it.
  EXPECT_EQ(p.current, "R1");

  PrfItem local = item("L1", "local", "L1.yaml");
  local.file_data = "a: 1\n";
  ASSERT_TRUE(run(p.append_item(std::move(local), dir_)).has_value());
  EXPECT_EQ(p.current, "R1");  // a present current never changes

  // No file_data: no file touched, and no file name needed.
  ASSERT_TRUE(run(p.append_item(item("L2", "local"), dir_)).has_value());
  // A duplicate uid is appended all the same.
  ASSERT_TRUE(run(p.append_item(item("L2", "local"), dir_)).has_value());

  EXPECT_EQ(slurp(dir_ / "R1.yaml"), "proxies: []\n");
  // Five items but three files: the two L2 items came without file_data.
  EXPECT_EQ(files(), (std::set<std::string>{"home/profiles/L1.yaml", "home/profiles/R1.yaml",
                                            "home/profiles/m1.yaml"}));
  ASSERT_EQ(p.items->size(), 5u);
  for (const auto& i : *p.items) EXPECT_FALSE(i.file_data.has_value());  // never stored
}

// The three refusals share one list, so the checks at the end show that none of them left an item,
// a current or a file behind.
TEST_F(ProfilesList, AppendRefusalsChangeNothing) {
  IProfiles p;
  PrfItem no_uid = item("x", "local", "x.yaml");
  no_uid.uid.reset();
  no_uid.file_data = "x";
  EXPECT_EQ(run(p.append_item(no_uid, dir_)).error().message(), "the uid should not be null");

  // The file name is needed only because there is file_data to write; without data the same item
  // would be accepted.
  PrfItem no_file = item("x", "local");
  no_file.file_data = "x";
  EXPECT_EQ(run(p.append_item(no_file, dir_)).error().message(), "the file should not be null");

  PrfItem unwritable = item("x", "local", "missing-folder-file.yaml");
  unwritable.file_data = "x";
  // The name itself is fine; the write fails because the folder "absent" does not exist and is not
  // created on the way.
  auto r = run(p.append_item(unwritable, dir_ / "absent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to write to file \"missing-folder-file.yaml\"");
  EXPECT_GE(r.error().chain().size(), 2u);  // the system's reason as cause

  // Still absent rather than empty: the file is written before the list is touched, so a failed
  // write leaves nothing to undo.
  EXPECT_FALSE(p.items.has_value());
  EXPECT_FALSE(p.current.has_value());
  EXPECT_TRUE(files().empty());
}

// Names that would take a path out of the "profiles" folder, at every entry point.
const std::vector<std::string> kEscaping = {"../x", "../../x", "/etc/passwd", "a/b", "..", ".", "",
                                            "a\\b", "..\\x", "C:x", "c:", "sub/../../x"};

// The rule does not depend on the system the tests run on: backslashes and drive prefixes are
// refused along with slashes, so a list moved between systems keeps its meaning.
TEST(ProfileFileName, SinglePlainNamesOnly) {
  for (const auto& bad : kEscaping) {
    auto r = validate_profile_file_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "profile file must be a single filename") << bad;
  }
  // Dots are refused only when they make up the whole name as "." or "..". A colon is refused
  // after a single letter, as in "C:x", where it reads as a drive, but "1:2.yaml" is a plain name.
  for (std::string good : {"R1.yaml", "a.b.c.yaml", "...yaml", "x..y", ".hidden", "name", "1:2.yaml", "ä.yaml"})
    EXPECT_TRUE(validate_profile_file_name(good).has_value()) << good;
}

TEST_F(ProfilesList, EscapingFileNamesAreRefusedAtEveryEntryPoint) {
  // A file beside the folder that a path escape would reach.
  put(root_ / "home" / "x", "outside");
  put(root_ / "x", "outside");
  // Taken after the two outside files are in place, so the comparison at the end covers them as
  // well.
  const auto before = files();
  for (const auto& bad : kEscaping) {
    SCOPED_TRACE(bad);
    IProfiles p;
    PrfItem write = item("R1", "remote", bad);
    // Differs from the text of the outside files, so a write that got through would show in their
    // content.
    write.file_data = "overwritten";
    auto appended = run(p.append_item(write, dir_));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(), "profile file must be a single filename");
    // Appending without file data refuses such a name too, so it never enters the list.
    EXPECT_FALSE(run(p.append_item(item("R2", "remote", bad), dir_)).has_value());
    EXPECT_FALSE(p.items.has_value());

    // Built directly rather than taken from the list, since the list never accepts such a name;
    // reading has to check for itself.
    auto read = run(item("R1", "remote", bad).read_file(dir_));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "profile file must be a single filename");

    // A fresh capture for each name, so the message of an earlier round cannot satisfy the check
    // of this one.
    logging::ScopedCapture logs;
    // Removal reports a refused name in the log and still answers true, so one bad entry does not
    // stop a deletion.
    EXPECT_TRUE(run(remove_profile_files({bad}, dir_)));
    EXPECT_TRUE(logs->contains("[Config] Failed to remove deleted profile file")) << bad;
  }
  EXPECT_EQ(files(), before);
  // files() compares names only; an overwritten file would still be listed, so its content is
  // checked too.
  EXPECT_EQ(slurp(root_ / "home" / "x"), "outside");
}

TEST_F(ProfilesList, ReadFileAnswersTextOrItsError) {
  put(dir_ / "a.yaml", "mixed-port: 7890\n");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this file can be opened but is not valid
  // text.
  put(dir_ / "bad.yaml", std::string("\xff\xfe", 2));
  EXPECT_EQ(*run(item("a", "local", "a.yaml").read_file(dir_)), "mixed-port: 7890\n");
  // Without a file field there is no path to name, hence a message of its own.
  EXPECT_EQ(run(item("a", "local").read_file(dir_)).error().message(), "could not find the file");

  auto missing = run(item("a", "local", "none.yaml").read_file(dir_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read the file \"" + (dir_ / "none.yaml").string() + "\"");
  // Two links: this message and the system's reason beneath it.
  EXPECT_EQ(missing.error().chain().size(), 2u);

  auto not_utf8 = run(item("a", "local", "bad.yaml").read_file(dir_));
  ASSERT_FALSE(not_utf8.has_value());
  // Text that is not UTF-8 gets the same outer message as a missing file, so the two cannot be
  // told apart by the message alone.
  EXPECT_EQ(not_utf8.error().message(), "failed to read the file \"" + (dir_ / "bad.yaml").string() + "\"");
}

// A list whose current profile R1 names one companion of each kind. The companions stand in
// another order than the option's fields, and the global "Merge" comes first, so the tests can
// tell list order from field order and see that globals are left alone.
IProfiles with_companions() {
  IProfiles p;
  PrfItem r1;
  r1.uid = "R1", r1.type = "remote", r1.file = "R1.yaml";
  PrfOption o;
  o.merge = "m1", o.script = "s1", o.rules = "r1", o.proxies = "p1", o.groups = "g1";
  r1.option = o;
  auto e = [](std::string uid, std::string type, std::string file) {
    PrfItem i;
    i.uid = uid, i.type = type, i.file = file;
    return i;
  };
  p.items = std::vector<PrfItem>{e("Merge", "merge", "Merge.yaml"), r1,
                                 e("g1", "groups", "g1.yaml"), e("s1", "script", "s1.js"),
                                 e("m1", "merge", "m1.yaml"), e("L1", "local", "L1.yaml"),
                                 e("r1", "rules", "r1.yaml"), e("p1", "proxies", "p1.yaml")};
  p.current = "R1";
  return p;
}

TEST_F(ProfilesList, DeleteTakesCompanionsAndMovesCurrent) {
  IProfiles p = with_companions();
  auto [was_current, names] = *p.delete_item("R1");
  EXPECT_TRUE(was_current);
  // The order follows the option's fields: merge, script, rules, proxies, groups. List order would
  // have put g1.yaml right after R1.yaml.
  EXPECT_EQ(names, (std::vector<std::string>{"R1.yaml", "m1.yaml", "s1.js", "r1.yaml", "p1.yaml", "g1.yaml"}));
  // Merge is now the first item but an enhancement kind, so the choice moves on to L1.
  EXPECT_EQ(p.current, "L1");
  ASSERT_EQ(p.items->size(), 2u);
  EXPECT_EQ(p.items->at(0).uid, "Merge");
  EXPECT_EQ(p.items->at(1).uid, "L1");

  // Only enhancement items left: no current.
  auto [was_current2, names2] = *p.delete_item("L1");
  EXPECT_TRUE(was_current2);
  EXPECT_EQ(names2, (std::vector<std::string>{"L1.yaml"}));
  EXPECT_FALSE(p.current.has_value());

  auto missing = p.delete_item("R1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to get the profile item \"uid:R1\"");
  // The failed deletion took nothing: Merge is still there.
  EXPECT_EQ(p.items->size(), 1u);
}

TEST_F(ProfilesList, DeletePassesOverCompanionsAlreadyGone) {
  IProfiles p = with_companions();
  // Moved away from R1, so that deleting R1 must leave current as it is.
  p.current = "L1";
  // Only the item goes; R1's option still names "s1", and "g1" after the next line, which leaves
  // the two dangling companions the test needs.
  ASSERT_TRUE(p.delete_item("s1").has_value());
  ASSERT_TRUE(p.delete_item("g1").has_value());
  auto [was_current, names] = *p.delete_item("R1");
  EXPECT_FALSE(was_current);
  EXPECT_EQ(p.current, "L1");
  // The missing s1 and g1 give no file name and no error; the remaining names keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"R1.yaml", "m1.yaml", "r1.yaml", "p1.yaml"}));
}

// Without a current profile any deletion picks one, as a deletion of the current item does.
TEST_F(ProfilesList, DeleteInAListWithoutCurrentPicksOne) {
  IProfiles p = with_companions();
  p.current.reset();
  auto [was_current, names] = *p.delete_item("Merge");
  // True here means that a current was chosen anew, not that Merge had been the current item.
  EXPECT_TRUE(was_current);
  EXPECT_EQ(names, (std::vector<std::string>{"Merge.yaml"}));
  // R1 is the first item left that is not an enhancement kind; L1 stands further back.
  EXPECT_EQ(p.current, "R1");
}

TEST_F(ProfilesList, DeleteThenRemoveFilesEmptiesTheFolderOfTheRemovedItems) {
  IProfiles p = with_companions();
  // Every item gets a real file, so the two left at the end show that only the files of deleted
  // items went.
  for (const auto& i : *p.items) put(dir_ / *i.file, "x");
  auto [was_current, names] = *p.delete_item("R1");
  names.push_back("never-existed.yaml");  // passed over without a message
  logging::ScopedCapture logs;
  EXPECT_TRUE(run(remove_profile_files(names, dir_)));
  EXPECT_EQ(files(), (std::set<std::string>{"home/profiles/L1.yaml", "home/profiles/Merge.yaml"}));
  EXPECT_FALSE(logs->contains("Failed to remove"));
}

TEST_F(ProfilesList, FailedRemovalIsLoggedAndTheNextFileStillGoes) {
  fs::create_directories(dir_ / "a-folder" / "inside");  // a non-empty folder cannot be removed as a file
  put(dir_ / "b.yaml", "x");
  logging::ScopedCapture logs;
  // The name that fails stands first: b.yaml can only go if the loop carries on past the failure.
  // The answer is true all the same, so the log is the only sign.
  EXPECT_TRUE(run(remove_profile_files({"a-folder", "b.yaml"}, dir_)));
  EXPECT_TRUE(logs->contains("[Config] Failed to remove deleted profile file " + (dir_ / "a-folder").string() + ": "));
  EXPECT_FALSE(fs::exists(dir_ / "b.yaml"));
}

TEST(ProfilesClean, LoadedListIsRepaired) {
  // One item for each case: no uid, a remote item without option, one with an explicit false, one
  // with an option that leaves the flag unset, and a local item with blanks around its address.
  auto p = IProfiles::deserialize_yaml(yaml::Document::parse(R"(
items:
- type: local
  name: no uid
- uid: R1
  type: remote
- uid: R2
  type: remote
  option: {allow_auto_update: false, user_agent: x}
- uid: R3
  type: remote
  option: {merge: m1}
- uid: L1
  type: local
  home: '  https://example.com  '
)"));
  ASSERT_TRUE(p.has_value()) << p.error().full();
  // The answer tells whether the file must be rewritten. Filled-in uids and options do not count,
  // so a new uid made here lasts only in memory until some later save.
  EXPECT_FALSE(p->clean_loaded());  // nothing that needs a save
  const auto& items = *p->items;
  ASSERT_TRUE(items[0].uid.has_value());
  EXPECT_EQ(items[0].uid->size(), 12u);
  EXPECT_EQ(items[0].uid->front(), 'd');
  PrfOption only_auto;
  only_auto.allow_auto_update = true;
  // The option made for a remote item holds the one flag and nothing else; the other fields stay
  // unset.
  EXPECT_EQ(items[1].option, only_auto);
  EXPECT_EQ(items[2].option->allow_auto_update, false);
  // Only the unset flag is filled in, and the merge companion already named is kept.
  EXPECT_EQ(items[3].option->allow_auto_update, true);
  EXPECT_EQ(items[3].option->merge, "m1");
  EXPECT_FALSE(items[4].option.has_value());  // a local item stays without
  // The blanks are ignored when the address is checked, but the stored value is not trimmed.
  EXPECT_EQ(items[4].home, "  https://example.com  ");

  IProfiles empty;
  EXPECT_FALSE(empty.clean_loaded());
  EXPECT_TRUE(empty.items.has_value());

  for (std::string bad : {"ftp://example.com/", "javascript:alert(1)", "no address", "http://"}) {
    IProfiles q;
    PrfItem i;
    i.uid = "L1";
    i.home = bad;
    q.items = std::vector<PrfItem>{i};
    // Dropping an address is the change that asks for a save; otherwise the bad value would come
    // back from the file on each load.
    EXPECT_TRUE(q.clean_loaded()) << bad;
    EXPECT_FALSE(q.items->at(0).home.has_value()) << bad;
  }
}

TEST_F(ProfilesList, AppendThroughTheLayerCommitsOrLosesToAnotherCommit) {
  auto layer = draft::Draft<IProfiles>::create(IProfiles{});
  PrfItem r1 = item("R1", "remote", "R1.yaml");
  r1.file_data = "a: 1\n";
  ASSERT_TRUE(run(append_profile_item(layer, r1, dir_)).has_value());
  // The append publishes to the committed list itself; no apply() is needed after it.
  EXPECT_EQ(layer->committed()->current, "R1");
  EXPECT_EQ(layer->committed()->items->size(), 1u);

  // A draft of the layer is left as it is.
  layer->edit_draft([](IProfiles& p) { p.current = "draft"; });
  PrfItem l1 = item("L1", "local", "L1.yaml");
  l1.file_data = "b: 2\n";
  ASSERT_TRUE(run(append_profile_item(layer, l1, dir_)).has_value());
  // The edit starts from the committed list, not from the draft, so L1 joins R1 there while
  // latest() goes on showing the draft.
  EXPECT_EQ(layer->committed()->items->size(), 2u);
  EXPECT_EQ(layer->latest()->current, "draft");

  // Another writer commits while the item's file is being written: the edit loses, the file stays.
  PrfItem l2 = item("L2", "local", "L2.yaml");
  l2.file_data = "c: 3\n";
  auto racing = [&]() -> runtime::Task<Status> {
    co_return co_await layer->edit_committed_async([&](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
      // Commits the draft made above, so the committed list is no longer the one this copy was
      // taken from, and the edit is refused when it tries to publish.
      layer->apply();  // the other writer's commit lands during the step
      Status s = co_await copy.append_item(l2, dir_);
      if (!s) co_return std::unexpected(s.error());
      co_return copy;
    });
  };
  auto lost = run(racing());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "Optimistic lock failed: Committed data has changed during async operation");
  // The other writer's commit stands, and nothing of the lost edit is merged into it.
  EXPECT_EQ(layer->committed()->current, "draft");
  // The item file was written before the conflict was noticed and is not taken back, so it stays
  // on disk without an item in the list.
  EXPECT_EQ(slurp(dir_ / "L2.yaml"), "c: 3\n");
  // The edit gives up its hold on the failing path too.
  EXPECT_FALSE(layer->edit_held());
}

TEST_F(ProfilesList, HomeFolderEntryPointsUseTheApplicationHome) {
  // The application home follows $XDG_DATA_HOME; each test runs in its own process.
  ASSERT_EQ(setenv("XDG_DATA_HOME", root_.c_str(), 1), 0);
  // The calls below pass no folder, so they must arrive at this path on their own through the
  // application home.
  const fs::path home_profiles = root_ / std::string(utils::dirs::kAppHomeName) / "profiles";
  fs::create_directories(home_profiles);
  auto layer = draft::Draft<IProfiles>::create(IProfiles{});
  PrfItem r1 = item("R1", "remote", "R1.yaml");
  r1.file_data = "port: 1\n";
  ASSERT_TRUE(run(append_profile_item(layer, r1)).has_value());
  EXPECT_EQ(slurp(home_profiles / "R1.yaml"), "port: 1\n");
  EXPECT_EQ(*run(layer->committed()->items->at(0).read_file()), "port: 1\n");
  // The check on the name holds for the default folder just as for one passed in.
  EXPECT_EQ(run(item("x", "local", "../x").read_file()).error().message(), "profile file must be a single filename");
  EXPECT_TRUE(run(remove_profile_files({"R1.yaml"})));
  EXPECT_FALSE(fs::exists(home_profiles / "R1.yaml"));

  // Without a home: items without file data still append; the others get the home's error.
  const char* home_env = getenv("HOME");
  // Copied at once, because the text getenv() points to may no longer be valid after the
  // environment is changed below.
  const std::string saved_home = home_env ? home_env : "";
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  IProfiles p;
  // With no file data there is nothing to write, so the home is not needed and its absence does no
  // harm.
  EXPECT_TRUE(run(p.append_item(item("L1", "local"))).has_value());
  // r1 was passed by name to the earlier append, not moved, so it still carries its file data and
  // needs a folder to write to.
  auto no_home = run(p.append_item(r1));
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().message(), "Failed to get the app home directory");
  EXPECT_TRUE(run(remove_profile_files({"R1.yaml"})));  // nothing to do, no message
  // home_env serves only to tell whether HOME was set; the value put back comes from the saved
  // copy.
  if (home_env) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tolvane::config
