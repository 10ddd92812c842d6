// A recording shell with a "main" window, a runtime and the stored handle, per test.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "libs/runtime/runtime.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/notify/handle.h"

namespace tolvane::notify {

class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() {
    Handle::init(app->handle());
    main_window = app->add_window("main");
  }
  ~NotifyTest() override {
    app->drain();
    runtime::install_shared(previous_runtime);
    rt->shutdown();
  }
  // A new root in place of the test's one: no handle is stored any more.
  void forget_handle() {
    handle_root.reset();
    handle_root.emplace();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : app->emitted()) out.push_back(e.name);
    return out;
  }

  std::optional<HandleRoot> handle_root{std::in_place};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  std::shared_ptr<runtime::Runtime> previous_runtime = runtime::install_shared(rt);
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  std::shared_ptr<platform::shell::RecordingWindow> main_window;
};

}  // namespace tolvane::notify
