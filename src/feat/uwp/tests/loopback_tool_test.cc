/*
 * Checks the launcher with a shell script in place of the real tool and a temporary folder in
 * place of the elevation prompt's own. The script leaves a marker file when it runs, and the
 * elevation side logs each request, so a test can tell which path was taken and whether the tool
 * really started.
 */
#include "src/feat/uwp/loopback-tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/elevation/elevation.h"

namespace tolvane::feat::uwp {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file does not exist.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoopbackToolTest : public ::testing::Test {
 protected:
  // Puts the previous runtime back before shutting this one down, so the shared runtime is never
  // one that has already stopped.
  ~LoopbackToolTest() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  // The tool in the resources folder: it notes that it ran, then exits with 3.
  void install_tool() {
    fs::create_directories(resources);
    const fs::path tool = resources / kLoopbackToolName;
    // The marker's full path is written into the script, so it lands in the temporary folder
    // whatever working directory the tool is started in.
    std::ofstream(tool) << "#!/bin/sh\necho ran >> '" << (tmp.path / "ran").string() << "'\nexit 3\n";
    ::chmod(tool.c_str(), 0755);
  }
  Status invoke(bool admin) {
    LoopbackToolOptions options;
    options.resources_dir = [this]() -> Result<fs::path> { return resources; };
    options.is_admin = [admin] { return admin; };
    // Keeps the request log and the decline marker inside this test's temporary folder, away from
    // the default one.
    options.elevation_dir = elevation;
    return runtime::block_on(*rt, invoke_uwp_loopback_tool(options));
  }
  bool ran() { return fs::exists(tmp.path / "ran"); }
  std::string requests() { return read(elevation / "requests.log"); }

  // Declaration order matters here: `rt` must exist before it is installed, and `tmp` before the
  // paths built from it.
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  test_support::TempDir tmp{"tvn-loopback"};
  const fs::path resources = tmp.path / "resources";
  const fs::path elevation = tmp.path / "elevation";
};

TEST_F(LoopbackToolTest, AMissingToolStartsNothing) {
  // Covers both launch paths, since the check for the tool comes before the choice between them.
  for (bool admin : {false, true}) {
    auto invoked = invoke(admin);
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().message(), "enableLoopback exe not found");
  }
  EXPECT_FALSE(fs::exists(elevation / "requests.log"));
}

TEST_F(LoopbackToolTest, AnAdministratorStartsItDirectlyAndAnyExitCounts) {
  install_tool();
  auto invoked = invoke(true);
  EXPECT_TRUE(invoked) << invoked.error().full();  // it exited with 3
  EXPECT_TRUE(ran());
  EXPECT_FALSE(fs::exists(elevation / "requests.log"));  // no prompt
}

TEST_F(LoopbackToolTest, AnotherUserGoesThroughTheElevationPrompt) {
  install_tool();
  auto invoked = invoke(false);
  EXPECT_TRUE(invoked) << invoked.error().full();
  EXPECT_TRUE(ran());
  // Exactly one line, so the prompt was asked once, and with the tool's full path.
  EXPECT_EQ(requests(), (resources / kLoopbackToolName).string() + "\n");
}

TEST_F(LoopbackToolTest, ADeclinedPromptAnswersTheSystemsErrorAndRunsNothing) {
  install_tool();
  fs::create_directories(elevation);
  // The presence of this file is what makes the elevation side refuse; its content is empty.
  std::ofstream(elevation / "decline") << "";
  auto invoked = invoke(false);
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().message(), "The operation was canceled by the user. (os error 1223)");
  EXPECT_FALSE(ran());
  // The request is logged even though it was declined, which shows that the prompt was reached.
  EXPECT_EQ(requests(), (resources / kLoopbackToolName).string() + "\n");
}

}  // namespace
}  // namespace tolvane::feat::uwp
