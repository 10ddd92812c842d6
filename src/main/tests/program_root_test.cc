// The program object is the root the accessors answer from: its parts live and end with it, and
// one program lives at a time.
#include <gtest/gtest.h>

#include <optional>

#include "libs/base/panic.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/main/program.h"
#include "src/main/tests/life-fixture.h"

namespace tolvane::main {
namespace {

using notify::Handle;

class LayoutProgram : public LifeTest {
 protected:
  LayoutProgram() { handle_root.reset(); }  // the program owns the handle's root
  template <class T>
  T await(runtime::Task<T> task) {
    auto joined = runtime::block_on(*rt, std::move(task));
    EXPECT_TRUE(joined) << joined.error().full();
    return std::move(joined).value();
  }
};

TEST_F(LayoutProgram, TheAccessorsAnswerFromTheProgramWhileItLives) {
  EXPECT_EQ(config::ConfigRoot::try_current(), nullptr);
  EXPECT_THROW(Handle::set_exiting(true), Panic);
  write(home / "zelto.yaml", "language: fr\n");
  auto app = platform::shell::RecordingApp::create();
  {
    Program program;
    EXPECT_EQ(config::ConfigRoot::try_current(), &program.config());
    auto store = await(config::Config::global());
    EXPECT_EQ(store->settings()->latest()->language, "fr");
    Handle::init(app->handle());
    EXPECT_TRUE(Handle::try_app_handle());
    // The quit goes through the program's own parts: the exiting flag, then the shell's exit.
    auto quit = runtime::block_on(*rt, program.parts()->quit());
    ASSERT_TRUE(quit) << quit.error().full();
    EXPECT_TRUE(Handle::is_exiting());
    app->drain();
  }
  // Nothing outlives the program: no store, no handle, no flag.
  EXPECT_EQ(config::ConfigRoot::try_current(), nullptr);
  EXPECT_EQ(config::Config::try_global(), nullptr);
  EXPECT_EQ(Handle::try_app_handle(), std::nullopt);
  EXPECT_FALSE(Handle::is_exiting());
}

TEST_F(LayoutProgram, ASecondProgramWhileOneLivesIsRefusedAndTheFirstStaysWhole) {
  Program first;
  EXPECT_THROW({ Program second; }, Panic);
  EXPECT_EQ(config::ConfigRoot::try_current(), &first.config());
  auto app = platform::shell::RecordingApp::create();
  Handle::init(app->handle());
  EXPECT_TRUE(Handle::try_app_handle());
}

}  // namespace
}  // namespace tolvane::main
