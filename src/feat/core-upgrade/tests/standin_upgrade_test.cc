// The built stand-in core upgraded end to end: a copy of it runs as the Sidecar from a temporary
// program folder, the loopback release host offers a package holding the stand-in, and the run over
// the real core manager replaces the file and restarts the Sidecar on it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/test-support/clock-waits.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "src/feat/core-upgrade/core-upgrade.h"
#include "src/feat/core-upgrade/tests/release-host.h"

namespace tolvane::feat::core_upgrade {
namespace {

namespace manager = core::manager;
using manager::RunningMode;

// The base fixture has made these services before CoreUpgradeStandin's constructor body runs, so
// core_dir starts empty and must be set before a core is started.
class StandinServices : public manager::SidecarServices {
 public:
  fs::path core_dir;
  Result<fs::path> executable_dir() override { return core_dir; }
};

class CoreUpgradeStandin : public manager::ManagerTestOf<StandinServices> {
 protected:
  CoreUpgradeStandin() {
    for (const char* k : manager::kSidecarKnobs) ::unsetenv(k);
    ::unsetenv("TOLVANE_CORE_VERSION");
    fs::create_directories(home);
    fs::create_directories(bin);
    ::setenv("XDG_DATA_HOME", data.string().c_str(), 1);
    services->home = home;
    services->core_dir = bin;
    services->execution_settings = bench.execution();
    services->client = manager::SidecarBench::sidecar_client();
    manager.run_state().set_unavailable(manager::ServiceHealth::of(manager::ServiceHealth::Kind::NotInstalled));
    // The upgrade replaces this copy. The built file stays as it was and serves as the reference
    // for the byte comparison at the end.
    fs::copy_file(standin(), bin / "zelto-mihomo");
  }
  // The body runs before the members go, so the Sidecar is stopped while its folder and bench
  // still exist. The result is dropped, as a test may have ended before a core was started.
  ~CoreUpgradeStandin() override {
    (void)run(manager::stop_sidecar(manager_ptr));
  }
  static fs::path standin() { return fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo"; }

  // Order matters: the paths and the bench are built from dir, and host takes the address of pki,
  // which must therefore exist first and outlive it.
  test_support::TempDir dir{"tvn-standin-upgrade"};
  fs::path data = dir.path / "data";
  fs::path home = data / std::string(utils::dirs::kAppHomeName);
  fs::path bin = dir.path / "bin";
  manager::SidecarBench bench{dir.path};
  testing_support::TestPki pki;
  testing::ReleaseHost host{&pki};
};

TEST_F(CoreUpgradeStandin, CoreUpgradeOfTheRunningStandInCore) {
  // The stand-in's "-v" line carries the version its controller answers, under either name.
  auto release = run(probe_core_version(standin()));
  ASSERT_TRUE(release) << release.error().full();
  EXPECT_EQ(*release, "v1.19.0-standin");
  auto alpha = run(probe_core_version(fs::path(TOLVANE_BINARY_DIR) / "bin" / "zelto-mihomo-alpha"));
  ASSERT_TRUE(alpha) << alpha.error().full();
  EXPECT_EQ(*alpha, "v1.20.0-alpha-standin");
  ::setenv("TOLVANE_CORE_VERSION", "v1.2.4", 1);
  auto knob = run(probe_core_version(standin()));
  ::setenv("TOLVANE_CORE_VERSION", "v1 2", 1);
  auto bad_knob = run(probe_core_version(standin()));
  ::unsetenv("TOLVANE_CORE_VERSION");
  EXPECT_EQ(knob ? *knob : knob.error().full(), "v1.2.4");
  EXPECT_EQ(bad_knob ? *bad_knob : bad_knob.error().full(), standin().string() + " -v exited with exit code: 2");

  ASSERT_TRUE(run(manager::start_core(manager_ptr)));
  ASSERT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  auto answered = run(services->client->get_version());
  ASSERT_TRUE(answered) << answered.error().full();
  EXPECT_EQ(answered->version, *release);
  // Process id and inode are noted before the upgrade because the package holds the same version:
  // "from" equals "to", so the result alone cannot tell a replaced file and a restarted process
  // from untouched ones.
  const pid_t before = manager.sidecar_child()->pid();
  struct stat old_file {};
  ASSERT_EQ(::stat((bin / "zelto-mihomo").c_str(), &old_file), 0);

  host.put("MetaCubeX/mihomo/releases/latest/download/version.txt", "v1.19.0-standin\n");
  host.put("MetaCubeX/mihomo/releases/download/v1.19.0-standin/mihomo-windows-amd64-v2-v1.19.0-standin.zip",
           testing::zip_of({{"mihomo.exe", test_support::read_file(standin())}}));
  auto upgrade = std::make_shared<CoreUpgrade>(std::make_shared<ManagerUpgradeServices>(manager_ptr),
                                               CoreReleaseSettings{host.location(), "", testing::bench_environment(pki.ca())});
  auto done = run(upgrade->upgrade_clash_core(true));
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(done->to_json().dump(), R"({"upgraded":true,"from":"v1.19.0-standin","to":"v1.19.0-standin"})");

  // A new file in place, and the Sidecar restarted on it.
  struct stat new_file {};
  ASSERT_EQ(::stat((bin / "zelto-mihomo").c_str(), &new_file), 0);
  EXPECT_NE(new_file.st_ino, old_file.st_ino);
  EXPECT_EQ(test_support::read_file(bin / "zelto-mihomo"), test_support::read_file(standin()));
  EXPECT_EQ(manager.run_state().running_mode(), RunningMode::Sidecar);
  ASSERT_NE(manager.sidecar_child(), nullptr);
  EXPECT_NE(manager.sidecar_child()->pid(), before);
  EXPECT_TRUE(test_support::eventually([&] { return count_events("zelto://refresh-clash-config") == 1; }));
  // The core is the sole entry expected: a download, an unpacked copy or a backup remaining beside
  // it would lengthen this list.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"zelto-mihomo"});
}

}  // namespace
}  // namespace tolvane::feat::core_upgrade
