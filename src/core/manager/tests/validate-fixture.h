// A temporary application home, the stand-in core from build/bin as the core beside the program,
// a runtime and a recording shell with a "main" window, per test. Knobs of the stand-in are set
// in this process's environment, which the core inherits, and taken out again afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/core/manager/core-config-test.h"
#include "src/notify/handle.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

inline constexpr const char* kKnobs[] = {"TOLVANE_CORE_TEST_VERDICT", "TOLVANE_CORE_TEST_FATAL",
                                         "TOLVANE_CORE_TEST_STDOUT",  "TOLVANE_CORE_TEST_STDERR",
                                         "TOLVANE_CORE_KILL_SIGNAL",  "TOLVANE_CORE_START_DELAY_MS"};

// A configuration the stand-in's check accepts.
inline constexpr const char* kGoodConfig =
    "mixed-port: 0\nmode: rule\nproxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [a, DIRECT]}\nrules:\n  - MATCH,Proxy\n";

class ValidateTest : public ::testing::Test {
 protected:
  ValidateTest() {
    notify::Handle::init(app->handle());
    app->add_window("main");
    for (const char* k : kKnobs) ::unsetenv(k);
  }
  ~ValidateTest() override {
    for (const char* k : kKnobs) ::unsetenv(k);
    app->drain();
    runtime::install_shared(previous_runtime);
    rt->shutdown();
  }

  static void knob(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  fs::path write(const std::string& name, const std::string& text) const {
    fs::path p = home / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }

  // The notices sent so far, as [key, text] pairs.
  std::vector<platform::shell::Json> notices() {
    app->drain();
    std::vector<platform::shell::Json> out;
    for (auto& e : app->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload);
    return out;
  }

  std::optional<notify::HandleRoot> handle_root{std::in_place};
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  std::shared_ptr<runtime::Runtime> previous_runtime = runtime::install_shared(rt);
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  test_support::TempDir tmp{"tolvane-validate"};
  const fs::path home = tmp.path;
  std::string core_name = "zelto-mihomo";
  bool home_missing = false;
  // Where the cores are: build/bin, or a folder without them.
  fs::path core_dir = fs::path(TOLVANE_BINARY_DIR) / "bin";
  // The test's home and core name, and the stand-in core from build/bin.
  CoreTestSetup setup{
      .core_name = [this] { return core_name; },
      .home_dir = [this]() -> Result<fs::path> {
        if (home_missing) return fail("Failed to get the app home directory");
        return home;
      },
      .executable_dir = [this]() -> Result<fs::path> { return core_dir; },
  };
  CoreConfigValidator validator{setup};
};

}  // namespace tolvane::core::manager
