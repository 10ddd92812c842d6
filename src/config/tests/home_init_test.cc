/*
 * Runs the start-up work on the application home, each test in a temporary home of its own.
 * HomeInitTest prepares the files, calls init_config and then checks what was created, repaired,
 * removed or left alone, partly through captured log lines. DnsConfigTest does the same for
 * init_dns_config and copy_resource_file, which it calls directly. The store reads zelto.yaml on
 * first use, so a test that swaps the file has to renew the store before the next start.
 */
#include "src/config/home-init.h"

#include "src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/logging/capture.h"
#include "libs/test-support/held-file.h"
#include "libs/test-support/held-pool.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/test-user.h"
#include "src/config/tests/home-fixture.h"
#include "src/config/yaml-file.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

using testing::HomeStoreTest;

class HomeInitTest : public HomeStoreTest {
 protected:
  Status init(std::function<void()> start_housekeeping = {}) { return run(init_config(std::move(start_housekeeping))); }
  // Inode and modification time together tell whether a file was written: replacing it through a
  // rename changes the inode, writing in place moves the time. A missing file gives {0, 0},
  // because st is zeroed first.
  static std::pair<ino_t, std::int64_t> stamp(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
};

TEST_F(HomeInitTest, FirstStartCreatesFoldersAndFilesAndASecondWritesNothing) {
  int housekeeping = 0;
  auto count = [&] { ++housekeeping; };
  logging::ScopedCapture capture;
  ASSERT_TRUE(init(count));
  for (const char* d : {"profiles", "logs", "logs/service"}) EXPECT_TRUE(fs::is_directory(home_ / d)) << d;
  for (const char* f : {"config.yaml", "zelto.yaml", "profiles.yaml"}) {
    EXPECT_TRUE(slurp(home_ / f).starts_with("# Clash Zelto\n\n")) << f;
    // The word in the message is picked by the file name's first letter, which works because the
    // three names start with c, z and p.
    EXPECT_TRUE(capture->contains(std::string("Created ") +
                                  (f[0] == 'c' ? "clash" : f[0] == 'z' ? "zelto" : "profiles") + " config at "))
        << f;
  }
  EXPECT_TRUE(capture->contains("[Setup] Created app_profiles directory: " + (home_ / "profiles").string()));
  // The written base configuration is the template; the default settings pass the core check.
  EXPECT_NE(slurp(home_ / "config.yaml").find("mixed-port: 7897\n"), std::string::npos);
  EXPECT_TRUE(capture->contains("clash_core配置验证通过"));
  EXPECT_EQ(housekeeping, 1);

  // Taken between the two starts, so the second one can be shown to have rewritten none of the
  // three files.
  std::map<std::string, std::pair<ino_t, std::int64_t>> before;
  for (const char* f : {"config.yaml", "zelto.yaml", "profiles.yaml"}) before[f] = stamp(home_ / f);
  // Without this, the "Created" lines of the first start would still be found below.
  capture->clear();
  ASSERT_TRUE(init(count));
  for (auto& [f, s] : before) EXPECT_EQ(stamp(home_ / f), s) << f;
  EXPECT_FALSE(capture->contains("Created"));
  // The callback runs once per start, also when there is nothing to create.
  EXPECT_EQ(housekeeping, 2);
}

TEST_F(HomeInitTest, PresentFilesAndPlaceholdersAreLeftAlone) {
  make_home();
  put(home_ / "config.yaml", "mixed-port: [broken\n");
  put(home_ / "profiles.yaml", "not: [yaml\n");
  put(home_ / "zelto.yaml", "clash_core: [\n");  // unparsable settings: the check uses the template
  // A regular file occupies the name of the profiles folder. The start still has to succeed and
  // must not replace it.
  put(home_ / "profiles", "a file where a folder would be");
  ASSERT_TRUE(init());
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: [broken\n");
  EXPECT_EQ(slurp(home_ / "profiles.yaml"), "not: [yaml\n");
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), "clash_core: [\n");
  EXPECT_TRUE(fs::is_regular_file(home_ / "profiles"));
}

// Blanks around the name are ignored in the comparison, but upper and lower case count: '
// zelto-mihomo  ' passes and Zelto-Mihomo is repaired.
TEST_F(HomeInitTest, CoreNameCheck) {
  struct Case {
    const char* file;
    bool repaired;
    const char* log;
  } cases[] = {
      {"clash_core: '  zelto-mihomo  '\n", false, "clash_core配置验证通过"},
      {"clash_core: zelto-mihomo-alpha\n", false, "clash_core配置验证通过"},
      {"clash_core: Zelto-Mihomo\n", true, "启动时发现无效的clash_core配置: 'Zelto-Mihomo', 将自动修正为 'zelto-mihomo'"},
      {"clash_core: other\nlanguage: de\n", true, "启动时发现无效的clash_core配置: 'other'"},
      {"language: de\n", true, "启动时发现未配置clash_core, 将设置为默认值 'zelto-mihomo'"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    make_home();
    put(home_ / "zelto.yaml", c.file);
    // Renewed after the new file is in place, otherwise the store would go on with the settings of
    // the previous case.
    renew_store();
    logging::ScopedCapture capture;
    ASSERT_TRUE(init()) << c.file;
    EXPECT_TRUE(capture->contains(c.log)) << c.file;
    const std::string text = slurp(home_ / "zelto.yaml");
    if (!c.repaired) {
      // An accepted file is not normalised: even the blanks inside the quotes stay.
      EXPECT_EQ(text, c.file);
      continue;
    }
    // This header differs from the "# Clash Zelto" of a file created at first start, so it also
    // shows that the repair did the writing.
    EXPECT_TRUE(text.starts_with("# Clash Zelto Config\n\n")) << text;
    auto reread = run(yaml_file::read_yaml<IZelto>(home_ / "zelto.yaml"));
    ASSERT_TRUE(reread) << reread.error().full();
    EXPECT_EQ(reread->clash_core, "zelto-mihomo");
    // The store holds the repaired value as committed, without a draft left behind.
    auto store = Config::try_global();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->settings()->committed()->clash_core, "zelto-mihomo");
    EXPECT_FALSE(store->settings()->has_draft());
    // The repair has to keep the other settings of the file and may not fall back to the template.
    if (std::string(c.file).find("language") != std::string::npos) { EXPECT_EQ(reread->language, "de"); }
    EXPECT_TRUE(capture->contains("内存配置已强制更新，新的clash_core: zelto-mihomo"));
  }
}

// Root writes into any folder whatever its mode, so as root the case runs again in a process of
// the unprivileged test user's (scripts/as-test-user.sh), where the folder's mode holds.
TEST_F(HomeInitTest, UnwritableHomeFailsWithTheFilesMessage) {
  if (::geteuid() == 0) {
    if (!test_support::test_user()) GTEST_SKIP() << "no test user on this machine (scripts/install-deps.sh makes it)";
    test_support::TempDir base("tvn-home-init-user");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string name = "HomeInitTest.UnwritableHomeFailsWithTheFilesMessage";
    // The filter limits the child to this one test. It does not run as root there, so it skips
    // this branch and does not start itself again.
    const auto ran = test_support::run_to_end(test_support::as_test_user(base.path, self, {"--gtest_filter=" + name}));
    EXPECT_EQ(ran.code, 0) << ran.out;
    // An exit code of 0 is not enough: a skipped test, or a filter that matches nothing, can end
    // that way too.
    EXPECT_NE(ran.out.find("[       OK ] " + name), std::string::npos) << "it ran and passed as the test user\n" << ran.out;
    return;
  }
  make_home();
  // The folders are made beforehand, because creating them in a read-only home would fail first
  // and the expected message is about the file.
  fs::create_directories(home_ / "profiles");
  fs::create_directories(home_ / "logs" / "service");
  // The execute bit stays so that paths below the home can still be looked up. The fixture's
  // destructor adds the owner's rights again before it removes the tree.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_NE(::access(home_.c_str(), W_OK), 0) << "a user without root's rights cannot write the home";
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to create clash config: failed to create temporary file"))
      << r.error().full();
}

class DnsConfigTest : public HomeStoreTest {
 protected:
  // init_dns_config runs here without init_config, so the home has to exist already.
  DnsConfigTest() { make_home(); }
  fs::path file() const { return home_ / "dns_config.yaml"; }
};

TEST_F(DnsConfigTest, FirstStartWritesTheDefaultInOrder) {
  ASSERT_TRUE(run(init_dns_config()));
  const std::string text = slurp(file());
  ASSERT_TRUE(text.starts_with("# Clash Zelto DNS Config\n\ndns:\n")) << text;
  auto v = yaml::parse(text);
  ASSERT_TRUE(v);
  std::vector<std::string> top, dns;
  // Keys are collected in file order and compared as lists, so moving a key in the default fails
  // the test just as dropping one does.
  for (auto& e : *v->as_mapping()) top.push_back(*e.key().as_string());
  for (auto& e : *v->get("dns")->as_mapping()) dns.push_back(*e.key().as_string());
  EXPECT_EQ(top, (std::vector<std::string>{"dns", "hosts"}));
  EXPECT_EQ(dns, (std::vector<std::string>{
                     "enable", "ipv6", "listen", "enhanced-mode", "fake-ip-range", "fake-ip-range6",
                     "fake-ip-filter-mode", "prefer-h3", "respect-rules", "use-hosts", "use-system-hosts",
                     "fake-ip-filter", "default-nameserver", "nameserver", "fallback", "nameserver-policy",
                     "proxy-server-nameserver", "direct-nameserver", "direct-nameserver-follow-policy",
                     "fallback-filter"}));
  const auto& d = *v->get("dns");
  const auto* filter = d.get("fake-ip-filter")->as_sequence();
  ASSERT_EQ(filter->size(), 10u);
  // The same pattern is expected at index 3 and at index 5: the repeated entry belongs to the ten
  // and is not merged.
  EXPECT_EQ(*(*filter)[3].as_string(), "time.*.com");
  EXPECT_EQ(*(*filter)[5].as_string(), "time.*.com");
  // Reading these back as strings shows that they were written quoted, since a plain `*.` item
  // would not parse as text.
  EXPECT_TRUE((*filter)[6].as_string()->starts_with("+."));
  EXPECT_TRUE((*filter)[8].as_string()->starts_with("*."));
  // Empty collections are written as such, not as null.
  for (const char* k : {"fallback", "proxy-server-nameserver", "direct-nameserver"})
    EXPECT_TRUE(d.get(k)->is_sequence()) << k;
  EXPECT_TRUE(d.get("nameserver-policy")->is_mapping());
  EXPECT_TRUE(v->get("hosts")->is_mapping() && v->get("hosts")->as_mapping()->empty());
  // The empty string stands in when the value is not a string, so the check fails instead of
  // dereferencing null.
  EXPECT_EQ(d.get("enhanced-mode")->as_string() ? *d.get("enhanced-mode")->as_string() : "", "fake-ip");
  const auto* ns = d.get("nameserver")->as_sequence();
  ASSERT_EQ(ns->size(), 3u);
  // Starts at 1: the first name server is not held to this ending.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE((*ns)[i].as_string()->ends_with("/dns-query"));
  EXPECT_TRUE(yaml::to_string(*d.get("fallback-filter")).starts_with("geoip: true\ngeoip-code: CN\nipcidr:\n- 240.0.0.0/4\n- 0.0.0.0/32\ndomain:\n- +."));
}

TEST_F(DnsConfigTest, AnExistingFileIsLeftByteForByteAndADeletedOneComesBack) {
  // Presence alone decides: an empty file, one that does not parse and one without a dns key are
  // all kept, and nothing is logged.
  for (const std::string& text : {std::string(""), std::string("dns: [not a mapping\n"), std::string("hosts: {}\n")}) {
    put(file(), text);
    logging::ScopedCapture capture;
    ASSERT_TRUE(run(init_dns_config()));
    EXPECT_EQ(slurp(file()), text);
    EXPECT_TRUE(capture->lines().empty());
  }
  fs::remove(file());
  logging::ScopedCapture capture;
  ASSERT_TRUE(run(init_dns_config()));
  EXPECT_TRUE(capture->contains("[Setup] Creating default DNS config file"));
  EXPECT_TRUE(slurp(file()).starts_with("# Clash Zelto DNS Config\n\n"));
}

TEST_F(DnsConfigTest, CopyResourceFileReplacesAndLogsAFailure) {
  put(home_ / "src.dat", "new");
  put(home_ / "dst.dat", "old");
  logging::ScopedCapture capture;
  EXPECT_TRUE(run(copy_resource_file(home_ / "src.dat", home_ / "dst.dat", "dst.dat")));
  EXPECT_EQ(slurp(home_ / "dst.dat"), "new");
  EXPECT_TRUE(capture->contains("resources copied 'dst.dat'"));
  // A missing source does not fail the task; the failure shows only in the log.
  EXPECT_TRUE(run(copy_resource_file(home_ / "missing.dat", home_ / "x.dat", "x.dat")));
  EXPECT_TRUE(capture->contains("failed to copy resource " + (home_ / "missing.dat").string()));
}

// The copy's job owns both paths: it copies after its awaiter was aborted.
TEST_F(DnsConfigTest, ReviewCancelledSaveCopyOwnsItsPaths) {
  put(home_ / "src.dat", "new");
  test_support::HeldPool pool;
  // The awaiter gets Cancelled although the copy still takes place. The target is read straight
  // afterwards, so the job must have run by the time abandon returns.
  Error seen = pool.abandon(test_support::Abandon::Abort, copy_resource_file(home_ / "src.dat", home_ / "dst.dat", "dst.dat"));
  EXPECT_TRUE(seen.is(ErrorKind::Cancelled)) << seen.full();
  EXPECT_EQ(slurp(home_ / "dst.dat"), "new");
}

// Start-up removes what killed savers left in the home and the profiles folder, and nothing else.
TEST_F(HomeInitTest, ReviewStaleTemporariesGoAtStart) {
  // The child exits at once and is reaped, which leaves a pid that no longer belongs to a running
  // process. Without the waitpid it would remain as a zombie and its pid would still count as
  // existing.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  const std::string id = "0123456789abcdefghijk";
  const fs::path stale[] = {home_ / ("zelto.tmp-" + std::to_string(pid) + "-" + id),
                            home_ / "profiles" / ("Rabc.tmp-" + std::to_string(pid) + "-" + id)};
  // Differs from the stale names in its pid, which is that of this running process, and it is held
  // open below as a writer would hold it.
  const fs::path live = home_ / ("profiles.tmp-" + std::to_string(::getpid()) + "-" + id);
  for (const auto& p : stale) put(p, "half a save");
  put(live, "a save in progress");
  const test_support::HeldFile writer(live);
  ASSERT_TRUE(writer.held());
  logging::ScopedCapture capture;
  ASSERT_TRUE(init());
  for (const auto& p : stale) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(capture->contains("[Setup] Removed the stale temporary file " + p.string())) << p;
  }
  EXPECT_EQ(slurp(live), "a save in progress");
}

// A restore killed mid-way leaves its staging folder, with old copies of the settings and of the
// profile list (subscription addresses and all): start-up puts the moved-aside list back in its
// place and removes the folder. A link of that name and a look-alike folder stay, and what a link
// points to is never touched.
TEST_F(HomeInitTest, AuditRestoreStagingFoldersGoAtStart) {
  const fs::path staging = home_ / ".backup-restore-Ab12Cd";
  // The home has no profiles.yaml of its own, so the copy set aside is the only list there is.
  put(staging / "aside" / "profiles.yaml", "items:\n- url: https://sub.example/token\n");
  put(staging / "incoming" / "profiles" / "r1.yaml", "proxies: []\n");
  const fs::path outside = root_ / "kept";
  put(outside / "keep.txt", "kept");
  fs::create_directory_symlink(outside, home_ / ".backup-restore-link");
  // Lacks the leading dot, so it is not a staging folder despite the similar name.
  put(home_ / "backup-restore-Xy" / "a", "not ours");
  logging::ScopedCapture capture;
  ASSERT_TRUE(init());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(capture->contains(staging.string()));
  // The list is back without the header of a newly created file, so it was restored before
  // start-up could write an empty one in its place.
  EXPECT_EQ(slurp(home_ / "profiles.yaml"), "items:\n- url: https://sub.example/token\n");
  EXPECT_TRUE(fs::is_symlink(home_ / ".backup-restore-link"));
  EXPECT_EQ(slurp(outside / "keep.txt"), "kept");
  EXPECT_TRUE(fs::exists(home_ / "backup-restore-Xy" / "a"));
}

}  // namespace
}  // namespace tolvane::config
