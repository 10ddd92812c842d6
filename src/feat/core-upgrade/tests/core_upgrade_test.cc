// The core upgrade against a loopback HTTPS release host with a test CA: the version lookup's
// routes, the package's checks, the staged replacement with the rollback decisions, over real files
// in a temporary program folder with small scripts as cores and doubles of the core manager's mode,
// restart and service hand-over.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/base/space.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "libs/test-support/minisign-keys.h"
#include "src/core/manager/version-compare.h"
#include "src/feat/core-upgrade/core-upgrade.h"
#include "src/feat/core-upgrade/tests/release-host.h"
#include "trace-sink/tests/span-log.h"

namespace tolvane::feat::core_upgrade {
namespace {

using core::manager::RunningMode;
using namespace testing;
using test_support::read_file;

// Paths on the release host are written without the leading slash; requests_of adds it before it
// compares them with what the host recorded.
constexpr std::string_view kVersionFile = "MetaCubeX/mihomo/releases/latest/download/version.txt";
constexpr std::string_view kAlphaVersionFile = "MetaCubeX/mihomo/releases/download/Prerelease-Alpha/version.txt";

// The version stands twice in a stable package's path, as the folder and in the file name:
// "v1.2.4" gives ".../download/v1.2.4/mihomo-windows-amd64-v2-v1.2.4.zip". Prerelease packages lie
// under the fixed tag instead, so the alpha test spells its path out.
std::string package_path(std::string_view version) {
  return fmt::format("MetaCubeX/mihomo/releases/download/{}/mihomo-windows-amd64-v2-{}.zip", version, version);
}

// File operations that fail where a test says, and count what was asked.
class FlakyFiles : public FileOps {
 public:
  // Left empty, each rename goes through to the real file system.
  std::function<bool(const fs::path& from, const fs::path& to)> fail_rename;
  // Holds refused renames too, since the pair is recorded before fail_rename is asked. A test that
  // looks for a move here learns that it was tried, not that it worked.
  std::vector<std::pair<fs::path, fs::path>> renames;
  int links = 0;
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    renames.emplace_back(from, to);
    // The refusal comes before the base class is called, so both files are still as they were, as
    // after a real rename that failed.
    if (fail_rename && fail_rename(from, to)) return std::make_error_code(std::errc::text_file_busy);
    return FileOps::rename(from, to);
  }
  // Hard links are counted but not failed. The count shows whether a run made a rollback copy of
  // the installed core.
  std::error_code hard_link(const fs::path& target, const fs::path& link) override {
    ++links;
    return FileOps::hard_link(target, link);
  }
};

// Stands in for the core manager: it hands out the folder, the core's name and the running mode,
// and answers restarts and service hand-overs from lists the test fills in. The upgrade's file
// work still happens for real, through files_. The counters double as positions in those lists, so
// a test that sets new lists has to set the counters back to 0 as well.
class ServicesDouble : public CoreUpgradeServices {
 public:
  fs::path dir;
  // Unset, the upgrades in these tests replace "zelto-mihomo"; the alpha test sets the other name.
  std::optional<std::string> core;
  // Atomic, as are the counters below, so that a coroutine on the runtime and the test body can
  // both touch it.
  std::atomic<RunningMode> mode{RunningMode::Sidecar};
  std::optional<RunningMode> mode_after_restart;  // what the first restart leaves
  std::vector<std::string> restart_failures;      // the restarts' refusals in turn ("" succeeds); then success
  std::vector<std::string> service_failures;      // the same for the service's hand-over
  std::atomic<int> restarts{0}, service_calls{0}, refreshes{0};
  FlakyFiles files_;

  std::optional<std::string> clash_core() override { return core; }
  Result<fs::path> executable_dir() override { return dir; }
  RunningMode running_mode() override { return mode; }
  runtime::Task<Status> restart_core() override {
    // The old count is this call's index. With restart_failures = {"x"}, the first restart has i =
    // 0 and fails with "x"; the second has i = 1, past the end of the list, and succeeds.
    const auto i = static_cast<std::size_t>(restarts++);
    // The mode changes before the refusal is returned, so the upgrade that looks at running_mode()
    // after a failed restart already sees what that restart left behind.
    if (i == 0 && mode_after_restart) mode = *mode_after_restart;
    if (i < restart_failures.size() && !restart_failures[i].empty()) co_return fail(restart_failures[i]);
    co_return Status{};
  }
  // The path handed over is ignored; the tests look at how often the service was asked and at what
  // became of the files.
  runtime::Task<Status> refresh_service_core(fs::path) override {
    const auto i = static_cast<std::size_t>(service_calls++);
    if (i < service_failures.size() && !service_failures[i].empty()) co_return fail(service_failures[i]);
    co_return Status{};
  }
  void request_refresh() override { ++refreshes; }
  FileOps& files() override { return files_; }
};

// Gives each test a program folder with a v1.2.3 core in it, an HTTPS release host whose
// certificates come from its own CA, and a runtime installed as the shared one. A test offers a
// version, runs the upgrade to its end on the runtime, then looks at the core's bytes, the
// leftovers, the host's requests and the double's counters.
class CoreUpgradeTest : public ::testing::Test {
 protected:
  CoreUpgradeTest() {
    fs::create_directories(bin);
    write_executable(core_path(), core_script("v1.2.3"));
    services->dir = bin;
    network = bench_environment(pki.ca());
  }
  // The earlier runtime goes back in place before this one is shut down, so that nobody picks up a
  // stopped runtime as the shared one.
  ~CoreUpgradeTest() override {
    runtime::install_shared(previous_runtime);
    rt->shutdown();
  }
  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt, std::move(task));
  }
  // Each call builds a new CoreUpgrade from the fixture's present network, so a test that assigns
  // network changes the upgrades built afterwards, not one it already holds.
  std::shared_ptr<CoreUpgrade> upgrade(std::string key = "") {
    return std::make_shared<CoreUpgrade>(services, CoreReleaseSettings{host.location(), std::move(key), network});
  }
  // The upgrade object is kept in u until run returns, so it outlives the task that works on it.
  Result<CoreUpgradeOutcome> upgrade_now(bool force = false, std::string key = "") {
    auto u = upgrade(std::move(key));
    return run(u->upgrade_clash_core(force));
  }
  [[nodiscard]] fs::path core_path(std::string_view name = "zelto-mihomo") const { return bin / std::string(name); }
  // Offers `version` with a package whose core is `core`.
  void offer(std::string_view version, const std::string& core) {
    // The blank and the CRLF around the version make each offer pass through the trimming: "
    // v1.2.4\r\n" has to be read as "v1.2.4".
    host.put(kVersionFile, " " + std::string(version) + "\r\n");
    host.put(package_path(version), zip_of({{"mihomo.exe", core}}));
  }
  // What the folder holds besides the core: staging files, rollback and aside copies.
  [[nodiscard]] std::set<std::string> leftovers() const {
    // Both channels' core names are left out, so an empty set means that no temporary, ".old" or
    // rollback file outlived the run.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      const std::string name = e.path().filename().string();
      if (name != "zelto-mihomo" && name != "zelto-mihomo-alpha") out.insert(name);
    }
    return out;
  }
  [[nodiscard]] std::size_t requests_of(std::string_view path) const {
    std::size_t n = 0;
    // Adds 1 for each recorded path that equals the wanted one, so repeated requests count
    // separately.
    for (auto& p : host.paths()) n += p == "/" + std::string(path);
    return n;
  }

  // Members are built in the order they are declared: rt has to exist before the next line
  // installs it and keeps the runtime that was there before.
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous_runtime = runtime::install_shared(rt);
  // The routes and roots the upgrades are built with.
  utils::network::NetworkEnvironment network;
  // Declared before host, which holds a pointer to it; destruction runs the other way round, so
  // the keys outlive the server that uses them.
  testing_support::TestPki pki;
  ReleaseHost host{&pki};
  test_support::TempDir dir{"tvn-core-upgrade"};
  fs::path bin = dir.path / "bin";
  std::shared_ptr<ServicesDouble> services = std::make_shared<ServicesDouble>();
};

// The straight run, first without a key and then with one. Both have to end in the new core's
// bytes and an empty leftovers set; they differ in whether the signature file is asked for.
TEST_F(CoreUpgradeTest, CoreUpgradeReplacesTheCoreWithAndWithoutASignatureKey) {
  offer("v1.2.4", core_script("v1.2.4"));
  auto done = upgrade_now();
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(done->to_json().dump(), R"({"upgraded":true,"from":"v1.2.3","to":"v1.2.4"})");
  EXPECT_EQ(requests_of(package_path("v1.2.4")), 1u);
  // Without a key no signature may be requested at all, whatever the package's path.
  for (auto& p : host.paths()) EXPECT_FALSE(p.ends_with(".minisig")) << p;
  EXPECT_EQ(read_file(core_path()), core_script("v1.2.4"));
  EXPECT_EQ(services->restarts, 1);
  EXPECT_EQ(services->refreshes, 1);
  // In sidecar mode the core is restarted directly, without a hand-over to the service.
  EXPECT_EQ(services->service_calls, 0);
  EXPECT_EQ(leftovers(), std::set<std::string>{});

  // With a key, the same run downloads the signature and upgrades alike.
  test_support::MinisignKeys keys;
  // The first run left v1.2.4 installed. Without putting v1.2.3 back, the second would find equal
  // versions and stop before it downloads anything.
  write_executable(core_path(), core_script("v1.2.3"));
  // The package is kept in a variable because the signature has to cover the very bytes the host
  // serves.
  const std::string package = zip_of({{"mihomo.exe", core_script("v1.2.4")}});
  host.put(package_path("v1.2.4"), package);
  // The signed comment names the package file. That name is checked against the one downloaded, as
  // the "other file" case of the bad packages shows.
  host.put(package_path("v1.2.4") + ".minisig",
           keys.sign(package, "timestamp:1\tfile:mihomo-windows-amd64-v2-v1.2.4.zip\thashed"));
  done = upgrade_now(false, keys.public_key_base64());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_TRUE(done->upgraded);
  EXPECT_EQ(requests_of(package_path("v1.2.4") + ".minisig"), 1u);
  EXPECT_EQ(read_file(core_path()), core_script("v1.2.4"));
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// Whether there is anything to do is decided by comparing the version texts for equality, not by
// their order, and the name of the configured core picks the channel.
TEST_F(CoreUpgradeTest, CoreUpgradeComparesTextsAndFollowsTheChannel) {
  write_executable(core_path(), core_script("v1.2.4"));
  offer("v1.2.4", core_script("v1.2.4"));
  auto same = upgrade_now(false);
  ASSERT_TRUE(same) << same.error().full();
  EXPECT_EQ(same->to_json().dump(), R"({"upgraded":false,"from":"v1.2.4","to":"v1.2.4"})");
  // Equal texts end the run after the version lookup: no package is downloaded, nothing restarts,
  // nobody is told to refresh.
  EXPECT_EQ(requests_of(package_path("v1.2.4")), 0u);
  EXPECT_EQ(services->restarts, 0);
  EXPECT_EQ(services->refreshes, 0);

  // Forced, the same version is installed again; a leading "v" makes texts differ.
  auto forced = upgrade_now(true);
  ASSERT_TRUE(forced) << forced.error().full();
  EXPECT_TRUE(forced->upgraded);
  // The installed core now reports "1.2.4" while the host still offers "v1.2.4". The same release
  // to a reader, but different texts, so the run upgrades without being forced.
  write_executable(core_path(), core_script("1.2.4"));
  auto differs = upgrade_now(false);
  ASSERT_TRUE(differs) << differs.error().full();
  EXPECT_EQ(differs->from, "1.2.4");
  EXPECT_TRUE(differs->upgraded);

  // The alpha core reads the prerelease location.
  services->core = "zelto-mihomo-alpha";
  write_executable(core_path("zelto-mihomo-alpha"), core_script("alpha-1"));
  // offer() writes to the stable paths, so the alpha files are put by hand: the folder is the
  // fixed tag and the version, "alpha-2", stands in the file name alone.
  host.put(kAlphaVersionFile, "alpha-2\n");
  host.put("MetaCubeX/mihomo/releases/download/Prerelease-Alpha/mihomo-windows-amd64-v2-alpha-2.zip",
           zip_of({{"mihomo.exe", core_script("alpha-2")}}));
  auto alpha = upgrade_now();
  ASSERT_TRUE(alpha) << alpha.error().full();
  EXPECT_EQ(alpha->to_json().dump(), R"({"upgraded":true,"from":"alpha-1","to":"alpha-2"})");
  EXPECT_EQ(read_file(core_path("zelto-mihomo-alpha")), core_script("alpha-2"));
  // The stable core lies in the same folder and has to keep its bytes while the alpha core is
  // replaced.
  EXPECT_EQ(read_file(core_path()), core_script("v1.2.4"));
}

// Follows the lookup through its routes: first with a proxy that answers, then with a redirect
// that breaks all three, then with a table of version texts, and last with a location that is
// refused outright.
TEST_F(CoreUpgradeTest, CoreUpgradeLookupRoutesAndVersionTexts) {
  // The core's port refuses; the system's proxy (tinyproxy, leaving from 127.0.0.2) answers.
  testing_support::TinyproxyProcess proxy("127.0.0.2");
  // The proxy leaves from its own loopback address, so the host's record of a request tells which
  // route it came by.
  network = bench_environment(pki.ca(), utils::network::FixedProxy{true, "127.0.0.1", proxy.port(), ""});
  write_executable(core_path(), core_script("v1.2.4"));
  offer("v1.2.4", core_script("v1.2.4"));
  {
    logging::ScopedCapture logs;
    auto same = upgrade_now();
    ASSERT_TRUE(same) << same.error().full();
    EXPECT_TRUE(logs->contains("[Core] core upgrade: version probe via Localhost failed: "));
    EXPECT_TRUE(logs->contains("[Core] core upgrade: latest version resolved via System"));
    // One request in total: the core's port never got through to the host, and the direct route
    // was not tried once the proxy had brought a usable answer.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0], "127.0.0.2 /" + std::string(kVersionFile));
  }
  network = bench_environment(pki.ca());
  const std::string address = host.url(kVersionFile);

  // Every route is redirected to plain http: each fails before anything reaches that host.
  ReleaseHost plain(nullptr);
  // The first request goes to the https host and is answered with a redirect; it is the step to
  // the http address that has to be turned down.
  host.redirect(kVersionFile, plain.url(kVersionFile));
  {
    logging::ScopedCapture logs;
    auto lookup = run(resolve_latest_version(false, CoreReleaseSettings{host.location(), "", network}));
    ASSERT_FALSE(lookup);
    // The error names "None" because the direct route comes last and its failure replaces the
    // earlier ones. The System route's failure is still found in the log.
    EXPECT_TRUE(lookup.error().full().starts_with("None could not reach " + address + ": Request failed"))
        << lookup.error().full();
    EXPECT_TRUE(logs->contains("[Core] core upgrade: version probe via System failed: Request failed"));
    EXPECT_TRUE(plain.requests().empty());
  }

  // One answer of the version file and what the lookup makes of it. An empty warn means that the
  // log is not looked at for that case.
  struct Case {
    std::function<void()> serve;
    std::string answer;  // the version, or the error
    std::string warn;
  };
  // The two lengths around the limit: 64 characters are accepted, and "b" with 64 digits behind it
  // makes 65 and is refused.
  const std::string v64(64, 'a'), v65 = "b" + std::string(64, '1');
  const std::vector<Case> cases{
      {[&] { host.status(kVersionFile, 404); }, address + " returned status 404 Not Found", ""},
      {[&] { host.put(kVersionFile, "<html><body>moved</body></html>\n"); }, address + " returned an unusable version",
       "[Core] core upgrade: " + address + " returned an unusable version: \"<html><body>moved</body></html>\""},
      {[&] { host.put(kVersionFile, " \t\r\n"); }, address + " returned an unusable version", ""},
      {[&] { host.put(kVersionFile, "\n" + v64 + "\n"); }, v64, ""},
      {[&] { host.put(kVersionFile, v65); }, address + " returned an unusable version", ""},
      {[&] { host.put(kVersionFile, "v1 .2"); }, address + " returned an unusable version", ""},
  };
  for (const auto& c : cases) {
    // Takes away the answer of the case before, and on the first pass the redirect set above, so
    // that serve() starts from a path with nothing on it.
    host.clear(kVersionFile);
    c.serve();
    logging::ScopedCapture logs;
    // A new log of spans for each case, so the count of one below speaks of this lookup alone.
    trace_sink::testing::SpanLog spans;
    auto lookup = run(resolve_latest_version(false, CoreReleaseSettings{host.location(), "", network}));
    // Each lookup runs inside its span, which names the channel.
    ASSERT_EQ(spans.named("resolve_latest_version").size(), 1u);
    EXPECT_EQ(spans.named("resolve_latest_version")[0].set, (std::map<std::string, std::string>{{"alpha", "false"}}));
    const std::string got = lookup ? lookup->version : lookup.error().full();
    EXPECT_EQ(got, c.answer);
    if (lookup) {
      // No proxy is given to this network, yet the System route reaches the host and, coming
      // before the direct one, is the route reported.
      EXPECT_EQ(lookup->route, DownloadProxyMode::SystemProxy);
    }
    if (!c.warn.empty()) {
      EXPECT_TRUE(logs->contains(c.warn)) << c.answer;
    }
  }

  // A plain-http release location is refused before any request.
  offer("v1.2.5", core_script("v1.2.5"));
  // Forced, so the run cannot end early on equal versions; the refusal has to come from the check
  // of the location, and the http host must have seen no request.
  auto u = std::make_shared<CoreUpgrade>(services, CoreReleaseSettings{plain.location(), "", network});
  auto refused = run(u->upgrade_clash_core(true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with("the core release location must be an https address"));
  EXPECT_TRUE(plain.requests().empty());
}

// Each case spoils one thing about the package or its signature. Whatever the step that notices
// it, the outcome must be the same: an error with the given beginning, the old core byte for byte,
// no file left in the folder and no restart.
TEST_F(CoreUpgradeTest, CoreUpgradeRefusesABadPackageAndLeavesTheCoreAsItWas) {
  test_support::MinisignKeys keys, other_keys;
  const std::string address = host.url(package_path("v1.2.4"));
  ReleaseHost plain(nullptr);
  // A core that leaves a mark when it runs.
  const std::string marking_core = "#!/bin/sh\ntouch \"$0.ran\"\necho Mihomo Meta v1.2.4\n";
  // Should this core be run, it creates a file named after itself with ".ran" added, right beside
  // it. The leftovers check then finds the mark, so an empty set also proves that a package with a
  // bad signature was not executed.
  const std::string good = zip_of({{"mihomo.exe", marking_core}});
  // detail is the beginning of the error, not the whole: several messages end in a reason from a
  // library or the system, which the test leaves open.
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string key;
    std::string detail;
  };
  const std::string comment = "timestamp:1\tfile:mihomo-windows-amd64-v2-v1.2.4.zip";
  // Without a key the archive and the core in it are judged. The first entry is taken whatever it
  // is called: "m" gets as far as the version check, while a README in front is staged as the core
  // and cannot run. The size case serves 67,108,865 bytes, one more than the limit of 64 * 1024 *
  // 1024 = 67,108,864. With a key the signature has to exist, come from that key, name this file
  // and fit these bytes.
  const std::vector<Case> cases{
      {"not a zip", [&] { host.put(package_path("v1.2.4"), "\x1f\x8b gzip, not zip"); }, "",
       "failed to unpack the core package for v1.2.4: invalid core archive"},
      {"first entry", [&] { host.put(package_path("v1.2.4"), zip_of({{"README", "hello"}, {"mihomo.exe", marking_core}})); }, "",
       "the staged core is not runnable"},
      {"no entries", [&] { host.put(package_path("v1.2.4"), zip_of({})); }, "",
       "failed to unpack the core package for v1.2.4: "},
      {"other version", [&] { host.put(package_path("v1.2.4"), zip_of({{"m", core_script("v9.9.9")}})); }, "",
       "the staged core reports v9.9.9, expected v1.2.4"},
      {"failing core", [&] { host.put(package_path("v1.2.4"), zip_of({{"m", failing_core_script()}})); }, "",
       "the staged core is not runnable: "},
      {"too large", [&] { host.zeros(package_path("v1.2.4"), 67'108'865); }, "",
       "failed to download " + address + ": response exceeded the 67108864 byte limit"},
      {"http redirect", [&] { host.redirect(package_path("v1.2.4"), plain.url("core.zip")); }, "",
       "failed to download " + address + ": "},
      {"unsigned", [&] { host.put(package_path("v1.2.4"), good); }, keys.public_key_base64(),
       "core package signature check failed for " + address + ": failed to download " + address + ".minisig"},
      {"other key",
       [&] {
         host.put(package_path("v1.2.4"), good);
         // A well-formed signature over the right bytes and with the right file name, but from a
         // key other than the configured one.
         host.put(package_path("v1.2.4") + ".minisig", other_keys.sign(good, comment));
       },
       keys.public_key_base64(), "core package signature check failed for " + address + ": "},
      {"other file",
       [&] {
         host.put(package_path("v1.2.4"), good);
         // Key and bytes are right here; the signed comment alone is wrong. This keeps a genuine
         // signature from being passed off with another file.
         host.put(package_path("v1.2.4") + ".minisig", keys.sign(good, "timestamp:1\tfile:other.zip"));
       },
       keys.public_key_base64(),
       "core package signature check failed for " + address +
           ": the signature is for other.zip, not mihomo-windows-amd64-v2-v1.2.4.zip"},
      {"byte changed",
       [&] {
         std::string changed = good;
         // Flips the lowest bit of the middle byte, so the length stays the same, while the
         // signature below is still the one for the unchanged package.
         changed[changed.size() / 2] ^= 1;
         host.put(package_path("v1.2.4"), changed);
         host.put(package_path("v1.2.4") + ".minisig", keys.sign(good, comment));
       },
       keys.public_key_base64(), "core package signature check failed for " + address + ": "},
  };
  // Put once for the whole table, since the cases clear and serve the package and its signature
  // but not the version file.
  host.put(kVersionFile, "v1.2.4\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear(package_path("v1.2.4"));
    // A signature left from an earlier case would turn "unsigned" or "other key" into a different
    // test.
    host.clear(package_path("v1.2.4") + ".minisig");
    c.serve();
    auto done = upgrade_now(false, c.key);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().full().starts_with(c.detail)) << done.error().full();
    EXPECT_EQ(read_file(core_path()), core_script("v1.2.3"));
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    // The counter is not reset between cases, so 0 here covers all the cases run so far.
    EXPECT_EQ(services->restarts, 0);
  }
  EXPECT_TRUE(plain.requests().empty());
}

// A staged core that hangs on "-v" must be given up after ten seconds, without harm to the
// installed core and without blocking later upgrades.
TEST_F(CoreUpgradeTest, CoreUpgradeKillsAStagedCoreThatNeverAnswers) {
  offer("v1.2.4", hanging_core_script());
  // With the clock in the test's hands the ten seconds pass at once instead of being waited for.
  runtime::ScopedManualClock clock;
  auto u = upgrade();
  // Spawned rather than run to its end: the upgrade cannot finish until the clock moves, and
  // moving it is the work of this thread.
  auto pending = runtime::spawn(*rt, u->upgrade_clash_core(false));
  // A file ending in ".started" in the folder is the sign that the staged core is really running.
  auto started = [&] {
    for (const auto& e : fs::directory_iterator(bin))
      if (e.path().string().ends_with(".started")) return true;
    return false;
  };
  ASSERT_TRUE(test_support::eventually(started));
  // The time limit's timer has to be waiting before the clock is moved. Set after the move, it
  // would count its ten seconds from the later time and never come due.
  ASSERT_TRUE(test_support::timers_settle_at(*clock, 1));
  clock->advance(std::chrono::seconds(10));
  auto done = run(pending.join());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().full().starts_with("the staged core is not runnable: "));
  EXPECT_NE(done.error().full().find(" -v did not exit within 10s"), std::string::npos) << done.error().full();
  EXPECT_EQ(read_file(core_path()), core_script("v1.2.3"));

  // The lock was let go: the next run goes through at once.
  offer("v1.2.4", core_script("v1.2.4"));
  // The same CoreUpgrade object runs again, so anything the failed run still held in it would show
  // here.
  auto next = run(u->upgrade_clash_core(false));
  ASSERT_TRUE(next) << next.error().full();
  EXPECT_TRUE(next->upgraded);
}

// The new core is already in place when these runs fail, and the question is whether the old one
// comes back. It does when the service refuses the new core or when the failed restart leaves no
// core running; a core that still runs after a refused restart keeps the new file.
TEST_F(CoreUpgradeTest, CoreUpgradeRollbackDecisions) {
  struct Case {
    std::string name;
    RunningMode mode;
    std::optional<RunningMode> after_restart;
    std::vector<std::string> restart_failures, service_failures;
    std::string detail;
    bool rolled_back;
    // Both are totals for the run and include the calls made during the rollback.
    int restarts, service_calls;
  };
  // "sidecar gone" restarts twice, once with the new core and once with the restored one. "service
  // refuses" fails at the hand-over, before any restart. In the last case the service takes the
  // new core, the restart fails, and the rollback hands the old core over again: two hand-overs
  // and two restarts. That second hand-over fails too, which is logged but does not replace the
  // error returned.
  const std::vector<Case> cases{
      {"sidecar gone", RunningMode::Sidecar, RunningMode::NotRunning, {"core did not become ready after restart"}, {},
       "core replaced but failed to restart: core did not become ready after restart", true, 2, 0},
      {"still running", RunningMode::Sidecar, std::nullopt, {"configuration update is already running"}, {},
       "core replaced but failed to restart: configuration update is already running", false, 1, 0},
      {"service refuses", RunningMode::Service, std::nullopt, {}, {"installer refused the core"},
       "core replaced but not accepted by the service: installer refused the core", true, 0, 1},
      {"service took it, restart failed", RunningMode::Service, RunningMode::NotRunning,
       {"core did not become ready after restart"}, {"", "the service is gone"},
       "core replaced but failed to restart: core did not become ready after restart", true, 2, 2},
  };
  offer("v1.2.4", core_script("v1.2.4"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "still running" leaves v1.2.4 installed; without this line the next case would find equal
    // versions and end without an error.
    write_executable(core_path(), core_script("v1.2.3"));
    services->mode = c.mode;
    services->mode_after_restart = c.after_restart;
    services->restart_failures = c.restart_failures;
    services->service_failures = c.service_failures;
    // Both counters go back to 0 because they are also the positions in the failure lists set just
    // above.
    services->restarts = 0;
    services->service_calls = 0;
    logging::ScopedCapture logs;
    auto done = upgrade_now();
    ASSERT_FALSE(done);
    // Compared as a whole: the caller learns why the upgrade failed, while the rollback is told in
    // the log.
    EXPECT_EQ(done.error().full(), c.detail);
    EXPECT_EQ(read_file(core_path()), core_script(c.rolled_back ? "v1.2.3" : "v1.2.4"));
    // Checks both ways: the line has to be there after a rollback and has to be missing when the
    // new core was kept.
    EXPECT_EQ(logs->contains("[Core] core upgrade: rolled back to v1.2.3"), c.rolled_back);
    EXPECT_EQ(services->restarts, c.restarts);
    EXPECT_EQ(services->service_calls, c.service_calls);
    // A refresh is asked for after a successful upgrade, so none may be seen in the whole table.
    EXPECT_EQ(services->refreshes, 0);
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    EXPECT_EQ(logs->contains("[Core] core upgrade: could not restore the service copy: the service is gone"),
              c.service_calls == 2);
  }
}

// Runs the upgrade through trouble with the installed core, with renames, with certificates and
// with a missing package. The parts share one folder and one host, so the state each leaves
// matters to the next.
TEST_F(CoreUpgradeTest, CoreUpgradeUnreadableCoreRenamesAndCertificates) {
  offer("v1.2.4", core_script("v1.2.4"));
  // An installed core that fails "-v": no "from", no rollback copy.
  write_executable(core_path(), failing_core_script());
  {
    logging::ScopedCapture logs;
    auto done = upgrade_now();
    ASSERT_TRUE(done) << done.error().full();
    // The version of the broken core cannot be read, so "from" is empty, yet the upgrade goes
    // ahead: a core that does not run is no reason to keep it.
    EXPECT_EQ(done->to_json().dump(), R"({"upgraded":true,"from":"","to":"v1.2.4"})");
    EXPECT_TRUE(logs->contains("[Core] core upgrade: unreadable installed core: " + core_path().string() +
                               " -v exited with exit code: 1"));
    EXPECT_EQ(services->files_.links, 0);
  }

  // The rename over the core fails once: the core goes aside and the new one in.
  write_executable(core_path(), core_script("v1.2.3"));
  // The count goes down only for renames of a staged file, because && stops at the first false
  // test. The first such rename finds 1 > 0 and is refused; the next finds 0 > 0 and goes through.
  int refusals = 1;
  services->files_.fail_rename = [&](const fs::path& from, const fs::path&) {
    return from.extension().string().starts_with(".tmp-") && refusals-- > 0;
  };
  auto aside = upgrade_now();
  ASSERT_TRUE(aside) << aside.error().full();
  EXPECT_EQ(read_file(core_path()), core_script("v1.2.4"));
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  bool moved_aside = false;
  // The list also holds the renames of the run before, so the move from the core to its ".old"
  // name is searched for rather than expected at a fixed place.
  for (auto& [from, to] : services->files_.renames) moved_aside |= from == core_path() && to == bin / "zelto-mihomo.old";
  EXPECT_TRUE(moved_aside);

  // Neither publishing nor restoring works: the run ends in the rollback copy.
  write_executable(core_path(), core_script("v1.2.3"));
  // Refuses to move a staged core into place and an ".old" core back. The rollback copy is named
  // ".zelto-mihomo.rollback", whose extension is neither, so that rename still works and is the
  // last way to the old core.
  services->files_.fail_rename = [&](const fs::path& from, const fs::path&) {
    return from.extension().string().starts_with(".tmp-") || from.extension() == ".old";
  };
  {
    logging::ScopedCapture logs;
    auto done = upgrade_now();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().full().starts_with(fmt::format("failed to publish the core to {} and to restore it from {}: ",
                                                            core_path().string(), (bin / "zelto-mihomo.old").string())))
        << done.error().full();
    EXPECT_TRUE(logs->contains("[Core] core upgrade: rolled back to v1.2.3"));
    EXPECT_EQ(read_file(core_path()), core_script("v1.2.3"));
    // Even after two failed moves neither the staged file nor the ".old" copy may stay behind.
    EXPECT_EQ(leftovers(), std::set<std::string>{});
  }
  // The later parts need renames that work.
  services->files_.fail_rename = nullptr;

  // A certificate the platform's store does not know is tried once more with the built-in roots.
  testing_support::TestPki stranger;
  auto env = bench_environment(stranger.ca());
  // The host's certificate comes from pki, so a network that knows the stranger's CA alone turns
  // it down; the extra roots hold the right CA for the second try.
  env.static_roots_pem = pki.ca_text();
  network = env;
  auto fallback = upgrade_now();
  ASSERT_TRUE(fallback) << fallback.error().full();
  // There is something to upgrade because the rollback above left v1.2.3 installed.
  EXPECT_TRUE(fallback->upgraded);

  // A 404 is not retried.
  network = bench_environment(pki.ca());
  write_executable(core_path(), core_script("v1.2.3"));
  // Removes the good package offered at the top before the 404 is set on the same path.
  host.clear(package_path("v1.2.4"));
  host.status(package_path("v1.2.4"), 404);
  // The runs above asked for the same package, so the new request is counted against this number.
  const std::size_t before = requests_of(package_path("v1.2.4"));
  auto missing = upgrade_now();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(),
            "failed to download " + host.url(package_path("v1.2.4")) + ": request failed with status 404 Not Found");
  EXPECT_EQ(requests_of(package_path("v1.2.4")), before + 1);
}

// The helpers that need no host or running core: the rule for version texts, trimming, the names
// of the copies beside the core, exit texts and addresses.
TEST(CoreUpgradeFiles, VersionTextsPathsAndStatus) {
  // A usable text has 1 to 64 characters, begins with a letter or digit and goes on with ASCII
  // letters, digits, dots, underscores or hyphens. No slash, blank or leading hyphen or dot gets
  // through, which matters because the text becomes part of an address.
  for (auto [text, usable] : std::vector<std::pair<std::string, bool>>{
           {"v1.2.3", true}, {"1.19.0_alpha-x", true}, {std::string(64, 'z'), true}, {"", false},
           {std::string(65, 'z'), false}, {"-v1", false}, {".v1", false}, {"_v1", false}, {"v1 2", false},
           {"v1+2", false}, {"v1/2", false}, {"v1é", false}})
    EXPECT_EQ(is_usable_core_version(text), usable) << text;
  // U+3000 and U+00A0 are blanks outside ASCII; they have to go as well as the CRLF.
  EXPECT_EQ(trim_unicode_space("\u3000 v1.2.4\r\n\u00a0"), "v1.2.4");
  EXPECT_EQ(trim_unicode_space(" \t\n"), "");
  EXPECT_EQ(aside_path("/opt/t/zelto-mihomo"), "/opt/t/zelto-mihomo.old");
  // The rollback copy's name starts with a dot and keeps the core's own name, so the copies of the
  // two channels do not collide.
  EXPECT_EQ(rollback_path("/opt/t/zelto-mihomo-alpha"), "/opt/t/.zelto-mihomo-alpha.rollback");
  EXPECT_EQ(*managed_core_path(fs::path("/opt/t"), "zelto-mihomo-alpha"), "/opt/t/zelto-mihomo-alpha");
  EXPECT_EQ(managed_core_path(Result<fs::path>(fail("no /proc")), "zelto-mihomo").error().full(),
            "failed to locate the current executable: no /proc");
  EXPECT_EQ(exit_status_text(1, std::nullopt), "exit code: 1");
  // As an int this code is negative; it is shown as the unsigned hexadecimal number, while a small
  // code such as 1 stays decimal.
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u), std::nullopt), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(std::nullopt, 9), "signal: 9");
  EXPECT_EQ(package_address(CoreReleaseSettings{"https://h/p/releases/download", "", {}}, false, "v1"),
            "https://h/p/releases/download/v1/mihomo-windows-amd64-v2-v1.zip");
  EXPECT_EQ(version_file_address(CoreReleaseSettings{"https://h/p/releases/download", "", {}}, false),
            "https://h/p/releases/latest/download/version.txt");
}

// A package whose core unpacks past the limit fails before the program folder fills, at the limit
// itself and one byte below the entry's size.
TEST(CoreUpgradeFiles, AuditTheUnpackedCoreIsBounded) {
  test_support::TempDir dir("tvn-core-bound");
  const std::string pkg = zip_of({{"mihomo.exe", std::string(std::size_t{2} << 20, '\0')}});
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(pkg.data()), pkg.size());
  // The entry holds 2,097,152 bytes; the limits are 1,048,576 and 2,097,151. The second is short
  // by a single byte, so a check that is off by one would let the core through.
  for (std::uint64_t limit : {std::uint64_t{1} << 20, (std::uint64_t{2} << 20) - 1}) {
    const fs::path out = dir.path / ("core-" + std::to_string(limit));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Status unpacked = extract_core_from_archive(bytes, fd, limit);
    ::close(fd);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().full(),
              "failed to extract the core: the core unpacks to more than " + std::to_string(limit) + " bytes");
    // The file itself must stay within the limit: it is not enough to report the excess after
    // writing it.
    EXPECT_LE(fs::file_size(out), limit);
  }
  EXPECT_GE(kMaxCoreBytes, std::uint64_t{128} << 20) << "room for any real core";
}

// Calls the file steps directly, without a CoreUpgrade: reading a core's version, unpacking a
// package beside it and moving the running core aside. There is no fixture here, so the test makes
// its own runtime and shuts it down at the end.
TEST(CoreUpgradeFiles, ProbeAndTheAsideMove) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  test_support::TempDir dir("tvn-core-files");
  const fs::path core = dir.path / "zelto-mihomo";
  struct Case {
    std::string script;
    std::string answer;
  };
  // The scripts cover a readable answer, a clean exit without a version in the text, a non-zero
  // exit code and death by a signal; the last script kills its own shell.
  const std::vector<Case> cases{
      {core_script("v1.2.4"), "v1.2.4"},
      {"#!/bin/sh\necho Mihomo Meta\n", "unexpected version output from " + core.string() + ": Mihomo Meta\n"},
      {failing_core_script(), core.string() + " -v exited with exit code: 1"},
      {"#!/bin/sh\nkill -9 $$\n", core.string() + " -v exited with signal: 9"},
  };
  for (const auto& c : cases) {
    write_executable(core, c.script);
    auto got = runtime::block_on(*rt, probe_core_version(core));
    EXPECT_EQ(got ? *got : got.error().full(), c.answer);
  }
  auto missing = runtime::block_on(*rt, probe_core_version(dir.path / "absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full().starts_with("failed to run " + (dir.path / "absent").string() + " -v: "));

  // An archive without entries; then an aside file that cannot go makes the move fail.
  auto empty = runtime::block_on(*rt, unpack_core_package(core, std::span<const std::uint8_t>(), "v1", system_file_ops()));
  // No bytes at all is refused too; the message is checked below, for a proper zip that has no
  // entries.
  ASSERT_FALSE(empty);
  const std::string no_entries = zip_of({});
  auto none = runtime::block_on(
      *rt, unpack_core_package(core, std::span(reinterpret_cast<const std::uint8_t*>(no_entries.data()), no_entries.size()),
                               "v1", system_file_ops()));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().full().starts_with("failed to unpack the core package for v1: the core archive is empty"))
      << none.error().full();

  write_executable(core, core_script("v1"));
  const std::string pkg = zip_of({{"c", core_script("v2")}});
  const std::span<const std::uint8_t> pkg_bytes(reinterpret_cast<const std::uint8_t*>(pkg.data()), pkg.size());
  // A core staged by a run that was killed before publishing it goes with the next write beside the core.
  const pid_t ended = ::fork();
  // The child ends at once, and _exit skips the cleanup it inherited from the test. After waitpid
  // its number belongs to a process that is gone, which is what marks the file below as abandoned.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // Built like a real staged name: the core's name, ".tmp-", the process number, a hyphen and 21
  // more characters.
  const fs::path killed = dir.path / fmt::format("zelto-mihomo.tmp-{}-{}", ended, std::string(21, 'k'));
  write_executable(killed, core_script("v2"));
  auto stepped = runtime::block_on(*rt, unpack_core_package(core, pkg_bytes, "v2", system_file_ops()));
  ASSERT_TRUE(stepped) << stepped.error().full();
  EXPECT_FALSE(fs::exists(killed));
  auto staged = runtime::block_on(
      *rt, unpack_core_package(core, std::span(reinterpret_cast<const std::uint8_t*>(pkg.data()), pkg.size()), "v2",
                               system_file_ops()));
  ASSERT_TRUE(staged) << staged.error().full();
  const fs::path staged_path = staged->path();
  // The first staged core is still held in stepped, so two of them lie side by side; their names
  // have to differ although core, process and version are the same.
  EXPECT_NE(staged_path, stepped->path());
  EXPECT_EQ(staged_path.parent_path(), dir.path);
  // The process number in the name is how a later run can tell a live run's file from an abandoned
  // one.
  EXPECT_TRUE(staged_path.filename().string().starts_with("zelto-mihomo.tmp-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(fs::status(staged_path).permissions(), fs::perms(0755)) << "executable whatever the umask";
  EXPECT_EQ(read_file(staged_path), core_script("v2"));
  FlakyFiles files;
  files.fail_rename = [](const fs::path&, const fs::path&) { return true; };
  // The staged core is moved into the call, which becomes its owner. The path was copied
  // beforehand, so the test can still check that the file is removed when the move aside fails.
  Status moved = move_running_core_aside(std::move(*staged), core, files);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().full().starts_with("failed to move the running core aside from " + core.string() + ": "));
  EXPECT_FALSE(fs::exists(staged_path));
  // The very first rename was refused, so the running core has not left its place.
  EXPECT_EQ(read_file(core), core_script("v1"));
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::feat::core_upgrade
