// A private application home per test (XDG_DATA_HOME in a temporary folder), a runtime installed
// as the shared one, and small file helpers; `HomeStoreTest` adds a configuration root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/bounded-run.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/config/config-root.h"
#include "src/notify/handle.h"
#include "src/utils/dirs.h"

namespace tolvane::config::testing {

namespace fs = std::filesystem;

// While it lives, writes past `bytes` into any file of the process fail with EFBIG, as on a full
// disk (and for root too, which no permission bit stops).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit lowered{bytes, previous_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_signal_ = SIG_DFL;
};

class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    // A short name: the Sidecar's sockets live below this folder, and a socket path holds at most
    // 107 bytes, so a folder named after the test ran out of room under a longer TMPDIR.
    std::string pattern = (fs::temp_directory_path() / "tvn-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    root_ = pattern;
    // mkdtemp's 0700 would shut out the tests' Apache, which serves folders below it as another user.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    home_ = root_ / utils::dirs::kAppHomeName;
    // Notices (YAML syntax errors) go to a recording shell with a main window.
    notify::Handle::init(app_->handle());
    main_window_ = app_->add_window("main");
  }
  ~HomeTest() override {
    app_->drain();
    runtime::install_shared(previous_);
    rt_->shutdown();
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  void make_home() { fs::create_directories(home_); }
  // A new handle root in place of the test's one: no application handle is stored any more.
  void forget_handle() {
    handle_root_.reset();
    handle_root_.emplace();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Files directly in `dir` whose names start with `prefix`.
  static std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return test_support::run_within(*rt_, std::move(task));
  }

  fs::path root_, home_;
  std::optional<notify::HandleRoot> handle_root_{std::in_place};
  std::shared_ptr<platform::shell::RecordingApp> app_ = platform::shell::RecordingApp::create();
  std::shared_ptr<platform::shell::RecordingWindow> main_window_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
};

// The home with a configuration root of the default services: the store is built on first use.
class HomeStoreTest : public HomeTest {
 protected:
  // A new root in place of the test's one (the store is read from the files again on first use),
  // with `services` or, when none are given, the ones the root had.
  void renew_store(std::shared_ptr<StoreServices> services = nullptr) {
    if (!services) services = store_root_->services();
    store_root_.reset();
    store_root_.emplace(std::move(services));
  }

  std::optional<ConfigRoot> store_root_{std::in_place};
};

}  // namespace tolvane::config::testing
