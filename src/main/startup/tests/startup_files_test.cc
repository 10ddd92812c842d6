// The user's start-up script, run through real shells (bash, and a stand-in "powershell" on the
// search path that records how it was started), and the core's data files copied from a resource
// folder of the test's own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "src/main/startup/core-data-files.h"
#include "src/main/startup/startup-script.h"
#include "src/main/startup/tests/startup-fixture.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup::testing {
namespace {

// The temporary stream closes at the end of its own statement, so the text is on disk before the
// mode changes and before a test starts the file. Parent folders are made here too, so neither
// `shells` nor `scripts` needs creating first.
void executable(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0755);
}

class StartupSequenceScript : public StartupTest {
 protected:
  StartupSequenceScript() {
    // A "powershell" that writes its arguments and working folder where the test reads them.
    executable(shells / "powershell", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (root_ / "ran").string() +
                                          "\"\npwd >> \"" + (root_ / "ran").string() + "\"\n");
    ::setenv("PATH", (shells.string() + ":" + ::getenv("PATH")).c_str(), 1);
  }
  // Replaces the whole settings file with this one key. The store must be renewed afterwards, or
  // the run would still see the settings read earlier.
  Status run_script(const std::string& path) {
    settings("startup_script: \"" + path + "\"\n");
    renew_store();
    return run(run_startup_script());
  }
  fs::path shells = root_ / "shells";
  // The space in the name is deliberate: a path split at it would be recorded as two arguments,
  // "…/my|scripts/up.ps1|", instead of one.
  fs::path scripts = root_ / "my scripts";
};

TEST_F(StartupSequenceScript, TheEndingPicksTheShellAndThePathIsItsOneArgument) {
  // bash runs the script itself: it records its own arguments and folder.
  executable(scripts / "up.sh", "printf '%s|' bash \"$0\" > \"" + (root_ / "ran").string() + "\"\npwd >> \"" +
                                    (root_ / "ran").string() + "\"\nexit 3\n");
  // The script exits with 3 and the run still succeeds: a script's own exit code is not a start-up
  // failure.
  ASSERT_TRUE(run_script((scripts / "up.sh").string()));
  EXPECT_EQ(slurp(root_ / "ran"), "bash|" + (scripts / "up.sh").string() + "|" + scripts.string() + "\n");

  for (const char* name : {"up.ps1", "up.bat"}) {
    SCOPED_TRACE(name);
    // Without the removal, a round in which nothing ran would be compared with the previous
    // round's record.
    fs::remove(root_ / "ran");
    executable(scripts / name, "anything\n");
    ASSERT_TRUE(run_script((scripts / name).string()));
    EXPECT_EQ(slurp(root_ / "ran"), (scripts / name).string() + "|" + scripts.string() + "\n");
  }
}

TEST_F(StartupSequenceScript, WhatCannotBeRunFailsAndAFailingScriptDoesNot) {
  executable(scripts / "fails.sh", "echo broken >&2\nexit 3\n");
  EXPECT_TRUE(run_script((scripts / "fails.sh").string()));
  // An empty path means no script is set, which is a success.
  EXPECT_TRUE(run_script(""));

  struct Case {
    std::string path;
    std::string error;
  };
  // up.cmd is never created, yet the answer is about its ending, so the ending is judged before
  // existence. UP.SH does exist, which shows that the ending is matched by letter case. gone.sh
  // has a good ending and fails only for being absent.
  const std::vector<Case> cases = {
      {(scripts / "up.cmd").string(), "unsupported script extension: " + (scripts / "up.cmd").string()},
      {(scripts / "UP.SH").string(), "unsupported script extension: " + (scripts / "UP.SH").string()},
      {(scripts / "gone.sh").string(), "script not found: " + (scripts / "gone.sh").string()},
  };
  executable(scripts / "UP.SH", "touch ran\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status ran = run_script(c.path);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(root_ / "ran"));

  // Without a powershell on the search path the start itself fails.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  executable(scripts / "up.ps1", "anything\n");
  EXPECT_FALSE(run_script((scripts / "up.ps1").string()));
}

class StartupSequenceDataFiles : public StartupTest {
 protected:
  void installed(const std::string& name, const std::string& text) { put(resources / name, text); }
  fs::path resources = root_ / "installed" / "resources";
  // The installed program's resources, as the start-up finds them.
  utils::dirs::ResourceResolver installed_resources = [this] {
    // The resolver answers the folder above `resources`; app_resources_dir finds the subfolder
    // itself.
    return utils::dirs::app_resources_dir([this]() -> Result<fs::path> { return root_ / "installed"; });
  };
};

TEST_F(StartupSequenceDataFiles, FirstStartCopiesThemAllThenOnlyNewerOnes) {
  for (auto name : kCoreDataFiles) installed(std::string(name), "v1 " + std::string(name));
  installed("GeoSite.dat", "other letter case");
  installed("geoip.metadb", "not a data file of the core");
  ASSERT_TRUE(run(copy_core_data_files(installed_resources)));
  for (auto name : kCoreDataFiles) {
    EXPECT_EQ(slurp(home_ / name), "v1 " + std::string(name));
    EXPECT_TRUE(logs_->contains("[Setup] resources copied '" + std::string(name) + "'"));
  }
  EXPECT_FALSE(fs::exists(home_ / "GeoSite.dat"));
  EXPECT_FALSE(fs::exists(home_ / "geoip.metadb"));

  struct Case {
    const char* name;
    // Negative means the home's copy is newer: with -60 its time becomes the installed time plus
    // 60 seconds.
    std::chrono::seconds home_age;  // how much older the home's copy is than the installed one
    bool replaced;
  };
  for (const Case& c : {Case{"newer installed", std::chrono::seconds(60), true},
                        Case{"older installed", std::chrono::seconds(-60), false},
                        Case{"equally old", std::chrono::seconds(0), false}}) {
    SCOPED_TRACE(c.name);
    put(home_ / "geoip.dat", "the home's");
    installed("geoip.dat", "v2");
    // Set after both writes, since writing a file resets its time. Counting from the installed
    // file's time makes the zero case exactly equal, and a tie keeps the home's copy.
    fs::last_write_time(home_ / "geoip.dat", fs::last_write_time(resources / "geoip.dat") - c.home_age);
    ASSERT_TRUE(run(copy_core_data_files(installed_resources)));
    EXPECT_EQ(slurp(home_ / "geoip.dat"), c.replaced ? "v2" : "the home's");
  }
}

TEST_F(StartupSequenceDataFiles, AMissingInstalledFileIsPassedOver) {
  // ASN.mmdb is the one left out; its absence neither fails the copy nor leaves an empty file in
  // the home.
  for (auto name : {"Country.mmdb", "geoip.dat", "geosite.dat"}) installed(name, name);
  ASSERT_TRUE(run(copy_core_data_files(installed_resources)));
  EXPECT_FALSE(fs::exists(home_ / "ASN.mmdb"));
  EXPECT_TRUE(fs::exists(home_ / "Country.mmdb"));
  EXPECT_TRUE(fs::exists(home_ / "geosite.dat"));

  // Without a resource folder nothing is touched.
  auto copied = run(copy_core_data_files(
      [] { return utils::dirs::app_resources_dir([]() -> Result<fs::path> { return fail("no resources here"); }); }));
  ASSERT_FALSE(copied);
  // The message is the general one; the resolver's own "no resources here" does not appear in it.
  EXPECT_EQ(copied.error().message(), "Failed to get the resource directory");
}

}  // namespace
}  // namespace tolvane::main::startup::testing
