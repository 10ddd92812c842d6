// The backup feature over a private home and store: local and WebDAV backups and restores, the
// restore's steps over a double of the running program, and the local folder's file work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "libs/logging/capture.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/config-root.h"
#include "src/config/config.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/backup/backup-archive.h"
#include "src/core/manager/core-manager.h"
#include "src/feat/executor.h"
#include "src/feat/backup/backup-files.h"
#include "src/feat/backup/restore.h"
#include "src/utils/sysproxy-error.h"
#include "src/utils/webdav/tests/dav-server.h"

namespace tolvane::feat::backup {
namespace {

namespace fs = std::filesystem;

// Records what the restore asked of the running program; failures are the test's to choose.
class RestoreDouble : public RestoreServices {
 public:
  // Each step of the double answers with its failure if one is set and with success if not, so a
  // test picks one step to break by filling one field.
  std::optional<Error> proxy_failure, patch_failure, dns_failure;
  // Steps in the order they were called. A step is recorded before its failure is decided, so a
  // step that fails still shows up here, and nothing clears the list between restores.
  std::vector<std::string> calls;
  std::optional<config::IZelto> patched;

  // The restore only has to own the returned pointer, so a plain shared int stands for the held
  // slot. CoreRestoreServices has a real one, tried in
  // BackupRestoreHoldsTheCoreOperationsOnceTheyAreFree.
  runtime::Task<std::shared_ptr<void>> hold_core_operations() override {
    calls.push_back("hold");
    co_return std::make_shared<int>(0);
  }
  runtime::Task<Status> apply_system_proxy() override {
    calls.push_back("proxy");
    // The settings are installed before the proxy is turned off.
    auto store = co_await config::Config::global();
    // Read through the global store at the moment of the call, so the value shows which settings
    // were committed by then, not those left once the restore is over.
    proxy_saw_webdav = store->settings()->committed()->webdav_url;
    if (proxy_failure) co_return std::unexpected(*proxy_failure);
    co_return Status{};
  }
  runtime::Task<Status> refresh_proxy_guard() override {
    calls.push_back("guard");
    co_return Status{};
  }
  runtime::Task<Status> patch_zelto(config::IZelto patch) override {
    calls.push_back("patch");
    // Kept before the failure is answered, so the patch can be examined even when the step is told
    // to fail.
    patched = std::move(patch);
    if (patch_failure) co_return std::unexpected(*patch_failure);
    co_return Status{};
  }
  runtime::Task<Status> sync_profile_dns() override {
    calls.push_back("dns");
    if (dns_failure) co_return std::unexpected(*dns_failure);
    co_return Status{};
  }
  // Stays empty if the proxy step was not reached.
  std::optional<std::string> proxy_saw_webdav;
};

class BackupTest : public config::testing::StoreTest {
 protected:
  // TMPDIR is pointed into the test's own root so that temporary archives do not mix with those of
  // other processes. The home gets one file of each kind the tests look at: a profile, the base,
  // the profile list and the settings.
  BackupTest() {
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    put(home_ / "profiles" / "rOld.yaml", "proxies: [old]\n");
    put(home_ / "config.yaml", "mixed-port: 7000\n");
    put(home_ / "profiles.yaml", "current: rOld\nitems:\n- uid: rOld\n  type: local\n  file: rOld.yaml\n");
    // The script path here ends up in the backups made from this home. The restore tests search
    // for "evil" afterwards to prove that it was not taken over.
    put(home_ / "zelto.yaml", "theme_mode: dark\nstartup_script: /tmp/evil.sh\n");
  }
  // The environment belongs to the whole process, so without this a later test would inherit a
  // TMPDIR inside the root of a finished one.
  ~BackupTest() override { ::unsetenv("TMPDIR"); }

  // The settings in force, as the store and the file hold them.
  void set_settings(const config::IZelto& z) {
    auto layer = store()->settings();
    // The whole draft is replaced, not merged: a field that z leaves empty is empty afterwards,
    // which is how a test drops the script or the WebDAV address again. Nothing is committed until
    // apply.
    layer->edit_draft([&](config::IZelto& v) { v = z; });
    layer->apply();
  }
  // User and password follow the address: with no url all three are unset. The theme is "light"
  // where the fixture's settings file says "dark", so a restore of that file shows in the theme.
  config::IZelto with_webdav(std::optional<std::string> url, std::optional<std::string> script) {
    config::IZelto z;
    z.theme_mode = "light";
    z.webdav_url = url;
    z.webdav_username = url ? std::optional<std::string>(testing_support::ApacheDav::kUser) : std::nullopt;
    z.webdav_password = url ? std::optional<std::string>(testing_support::ApacheDav::kPassword) : std::nullopt;
    z.startup_script = std::move(script);
    return z;
  }
  // Every file of the home with its bytes.
  std::map<std::string, std::string> home_files() {
    // Keys are paths relative to the home. Only regular files are listed, so an empty folder left
    // behind does not appear; a test that cares about one has to look for it itself.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file()) out[fs::relative(e.path(), home_).string()] = slurp(e.path());
    return out;
  }
  fs::path backup_dir() { return home_ / "clash-zelto-tam-backup"; }
  std::string make_local_backup() {
    // The namer hands back the proposed name unchanged, so the backup carries the default name.
    auto name = run(create_local_backup_with_namer([](const std::string& n) { return n; }));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value. After a failure the caller goes on with an empty name, which
    // the restore refuses.
    EXPECT_TRUE(name) << name.error().full();
    return name ? *name : "";
  }
  // The home after a backup: other files in place of the backed-up ones.
  void change_home() {
    put(home_ / "profiles" / "rOld.yaml", "proxies: [changed]\n");
    put(home_ / "config.yaml", "mixed-port: 9999\n");
  }

  // Shared by all restores of one test, so its calls add up. A test that compares the steps of
  // several restores makes a new double for each.
  RestoreDouble services_;
  logging::ScopedCapture log_;
};

// The backup holds the dark theme and a script of its own; the settings in force then get the
// light theme, a WebDAV account and another script. After the restore the theme must come from the
// backup, while the account and the script must be those in force before it.
TEST_F(BackupTest, BackupLocalRestoreBringsTheFilesBackAndKeepsWebDavAndStartupScript) {
  std::string name = make_local_backup();
  ASSERT_TRUE(fs::exists(backup_dir() / name));
  // The finished archive has left the private folder for the backup folder, with no second copy
  // remaining.
  EXPECT_TRUE(fs::is_empty(*core::backup::private_archive_dir()));
  change_home();
  put(home_ / "zelto.yaml", "theme_mode: light\n");
  set_settings(with_webdav("https://dav.example/now", "/home/u/a.sh"));

  ASSERT_TRUE(run(restore_local_backup(name, services_)));
  EXPECT_EQ(slurp(home_ / "profiles" / "rOld.yaml"), "proxies: [old]\n");
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7000\n");
  auto settings = store()->settings()->committed();
  EXPECT_EQ(settings->theme_mode, "dark");
  EXPECT_EQ(settings->webdav_url, "https://dav.example/now");
  EXPECT_EQ(settings->webdav_password, testing_support::ApacheDav::kPassword);
  // The backup named a script of its own; the one in force stays, in the store and the file.
  EXPECT_EQ(settings->startup_script, "/home/u/a.sh");
  std::string file = slurp(home_ / "zelto.yaml");
  EXPECT_NE(file.find("/home/u/a.sh"), std::string::npos) << file;
  EXPECT_EQ(file.find("evil"), std::string::npos) << file;
  EXPECT_EQ(file.find(testing_support::ApacheDav::kPassword), std::string::npos) << "stored enciphered";
  // All five steps run because the restored settings do not ask for the system proxy; settings
  // that do take a shorter path, shown at the end of BackupRestoreStepsAfterTheFiles.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"hold", "proxy", "guard", "patch", "dns"}));
  EXPECT_EQ(services_.proxy_saw_webdav, "https://dav.example/now");
  EXPECT_EQ(services_.patched->startup_script, "/home/u/a.sh");
  // The store has to reload the base as well. A restore that only replaced config.yaml on disk
  // would pass the file checks above and fail here.
  EXPECT_EQ(store()->base()->committed()->mapping().get("mixed-port")->as_u64(), 7000u);
  EXPECT_TRUE(fs::is_empty(*core::backup::private_archive_dir()));

  // Over settings without a script, none is taken from the backup either.
  set_settings(with_webdav(std::nullopt, std::nullopt));
  ASSERT_TRUE(run(restore_local_backup(name, services_)));
  EXPECT_FALSE(store()->settings()->committed()->startup_script.has_value());
  EXPECT_FALSE(store()->settings()->committed()->webdav_url.has_value());
  EXPECT_EQ(slurp(home_ / "zelto.yaml").find("evil"), std::string::npos);
}

// Each archive is wrong in one way, and after each attempt the home is compared with a snapshot in
// both directions: no file changed or gone, and no file added. The backup folder is left out of
// the comparison because the archives themselves live there.
TEST_F(BackupTest, BackupRestoreRefusesABadArchiveBeforeWritingAnything) {
  fs::create_directories(backup_dir());
  // Archives built by hand with the layout broken in one way each.
  auto build = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Python's zipfile writes stored entries with the names given, whatever they are.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    // A JSON string of this plain text is also a valid Python string literal, so dump() does the
    // quoting.
    for (const auto& [n, b] : entries) script += "z.writestr(" + nlohmann::json(n).dump() + "," + nlohmann::json(b).dump() + ")\n";
    script += "z.close()\n";
    put(root_ / "tmp" / "make.py", script);
    std::string cmd = "/usr/bin/python3 " + (root_ / "tmp" / "make.py").string() + " " + (backup_dir() / name).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  build("evil.zip", {{"config.yaml", "x"}, {"../evil", "x"}});
  build("key.zip", {{"config.yaml", "x"}, {".encryption_key", "k"}});
  {
    // A symbolic link entry: external attributes of a Unix link.
    std::string script =
        "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('profiles.yaml','x')\n"
        "i=zipfile.ZipInfo('config.yaml')\ni.external_attr=0o120777<<16\nz.writestr(i,'/etc/passwd')\nz.close()\n";
    // The Unix mode sits in the upper 16 bits of the external attributes, hence the shift:
    // 0o120000 is the type of a symbolic link and 0o777 its permissions. The entry's content is
    // then the link's target.
    put(root_ / "tmp" / "link.py", script);
    std::string cmd = "/usr/bin/python3 " + (root_ / "tmp" / "link.py").string() + " " + (backup_dir() / "link.zip").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  build("corrupt.zip", {{"config.yaml", "first"}, {"profiles.yaml", "the last entry"}});
  {
    std::string bytes = slurp(backup_dir() / "corrupt.zip");
    // The entry is stored uncompressed, so its text can be found in the raw bytes. Changing one
    // letter leaves the recorded CRC-32 wrong. The damage is in the last entry on purpose: a
    // restore that wrote files while reading would already have replaced config.yaml by then.
    bytes[bytes.find("the last entry")] = 'X';
    put(backup_dir() / "corrupt.zip", bytes);
  }
  put(backup_dir() / "zelto.yaml", "theme_mode: light\n");  // a backup named like the settings, no zip

  const auto before = home_files();
  for (const char* name : {"evil.zip", "key.zip", "link.zip", "corrupt.zip", "zelto.yaml"}) {
    auto r = run(restore_local_backup(name, services_));
    EXPECT_FALSE(r) << name;
    // A path missing from this map reads as an empty string through operator[], so a file that
    // vanished differs from the bytes it had before.
    auto after = home_files();
    for (auto& [path, bytes] : before)
      if (!path.starts_with("clash-zelto-tam-backup")) { EXPECT_EQ(after[path], bytes) << name << " " << path; }
    for (auto& [path, bytes] : after)
      if (!path.starts_with("clash-zelto-tam-backup")) { EXPECT_TRUE(before.contains(path)) << name << " " << path; }
  }
  // A refused archive does not even take hold of the core operations.
  EXPECT_TRUE(services_.calls.empty());
  // These are refused for the name alone, before a file is looked for; that is why the message
  // differs from the one for none.zip below. Separators of both kinds and a drive prefix count as
  // bad.
  for (const char* bad : {"../x", "..", ".", "", "a/b", "a\\b", "C:x"}) {
    auto r = run(restore_local_backup(bad, services_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Invalid backup file name") << bad;
  }
  auto missing = run(restore_local_backup("none.zip", services_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Backup file not found: none.zip");
}

// A well-formed archive whose files the program would refuse: each file is read as what it is
// before the home changes, so the restore fails with the home byte for byte as it was, the store
// and the running program untouched, from the local folder and from the server alike.
TEST_F(BackupTest, AuditARestoreOfUnreadableFilesLeavesTheHomeAsItWas) {
  // Every case is tried twice, from the local folder and then through the server, with the same
  // archive, and the home is compared after each attempt.
  fs::create_directories(backup_dir());
  testing_support::ApacheDav dav;
  set_settings(with_webdav(dav.url(), std::nullopt));
  core::backup::WebDavClient client;
  // Four entries that are fine together. Each case spoils or adds one file, so a refusal can only
  // be due to that file.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"config.yaml", "mixed-port: 7000\n"},
      {"profiles.yaml", "current: rOld\nitems:\n- uid: rOld\n  type: local\n  file: rOld.yaml\n"},
      {"zelto.yaml", "theme_mode: dark\n"},
      {"profiles/rOld.yaml", "proxies: [restored]\n"}};
  // Replaces the entry of that name, or appends one if there is none: "zelto.yaml" still gives
  // four entries, "dns_config.yaml" gives five.
  auto with = [&](std::string name, std::string bytes) {
    auto entries = good;
    bool replaced = false;
    for (auto& [n, b] : entries)
      if (n == name) b = bytes, replaced = true;
    if (!replaced) entries.emplace_back(std::move(name), std::move(bytes));
    return entries;
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> entries;
    // The path inside the archive that the error message has to name.
    const char* names;
  } cases[] = {
      {"settings", with("zelto.yaml", "theme_mode: [1, 2"), "zelto.yaml"},
      {"profile list", with("profiles.yaml", "items: {uid: [}\n"), "profiles.yaml"},
      {"base", with("config.yaml", "- a list, not a mapping\n"), "config.yaml"},
      {"dns", with("dns_config.yaml", "dns: [\n"), "dns_config.yaml"},
      {"item", with("profiles/rNew.yaml", "proxies: \xff\xfe\n"), "profiles/rNew.yaml"},
  };
  const auto before = home_files();
  const auto settings_before = *store()->settings()->committed();
  auto expect_home_unchanged = [&](const std::string& label) {
    auto after = home_files();
    for (auto& [path, bytes] : before)
      if (!path.starts_with("clash-zelto-tam-backup")) { EXPECT_EQ(after[path], bytes) << label << " " << path; }
    for (auto& [path, bytes] : after)
      if (!path.starts_with("clash-zelto-tam-backup")) { EXPECT_TRUE(before.contains(path)) << label << " " << path; }
    // home_files() lists regular files only, so a staging folder left empty would escape the two
    // loops above. This looks at the entries of the home directly, folders included.
    for (auto& e : fs::directory_iterator(home_))
      EXPECT_FALSE(e.path().filename().string().starts_with(".backup-restore")) << label << " " << e.path();
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bad-" + std::to_string(++n) + ".zip";
    // The archive also has an entry for the profiles folder itself, which the restore has to
    // accept as part of a well-formed layout.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('profiles/','')\n";
    for (const auto& [n, b] : c.entries) {
      // The content goes over as hex because one case holds the bytes ff fe, which are not UTF-8,
      // and the JSON dump used for the name throws on such text.
      script += "z.writestr(" + nlohmann::json(n).dump() + ",bytes.fromhex('";
      // The loop variable is unsigned so that a byte like 0xff is written as "ff" and not as a
      // negative number.
      for (unsigned char ch : b) script += fmt::format("{:02x}", ch);
      script += "'))\n";
    }
    script += "z.close()\n";
    put(root_ / "tmp" / "make.py", script);
    const std::string cmd = "/usr/bin/python3 " + (root_ / "tmp" / "make.py").string() + " " + (backup_dir() / name).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    auto local = run(restore_local_backup(name, services_));
    ASSERT_FALSE(local) << c.label;
    EXPECT_NE(local.error().full().find(std::string("the backup's ") + c.names + " cannot be read"), std::string::npos)
        << local.error().full();
    expect_home_unchanged(std::string("local ") + c.label);

    fs::create_directories(dav.served() / "clash-zelto-tam-backup");
    // copy_file refuses to overwrite, which is fine here as the counter gives each case its own
    // archive name.
    fs::copy_file(backup_dir() / name, dav.served() / "clash-zelto-tam-backup" / name);
    auto remote = run(restore_webdav_backup(name, client, services_));
    ASSERT_FALSE(remote) << c.label;
    expect_home_unchanged(std::string("webdav ") + c.label);
  }
  EXPECT_TRUE(services_.calls.empty());
  EXPECT_EQ(store()->settings()->committed()->theme_mode, settings_before.theme_mode);
}

TEST_F(BackupTest, BackupRestoreWaitsForTheProfileListLock) {
  std::string name = make_local_backup();
  change_home();
  // The test holds the lock itself, so the restore has to stop at the point where it would begin
  // to install.
  auto held = run(config::Config::acquire_profiles_lock());
  // Spawned rather than run, because waiting for it here would never end: the lock is released
  // further down by this same thread.
  auto restore = runtime::spawn(*rt_, restore_local_backup(name, services_));
  // While the lock is held the restore reads and checks the archive but installs nothing: once it
  // waits for the lock, whatever it did before is done.
  const auto& gate = config::ConfigRoot::current().profile_list_gate();
  // Waiting for the waiter to appear, and not for a fixed time, makes the two checks below
  // meaningful: the restore has arrived at the lock and cannot have passed it.
  ASSERT_TRUE(test_support::eventually([&] { return gate->wake_list().waiting() == 1; }));
  EXPECT_FALSE(restore.is_finished());
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 9999\n");
  { auto released = std::move(held); }
  ASSERT_TRUE(run(restore.join()));
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7000\n");
}

// The program's restore services wait for a service operation in flight to end, then hold the core
// manager's operation slot until the restore lets it go.
TEST_F(BackupTest, BackupRestoreHoldsTheCoreOperationsOnceTheyAreFree) {
  auto core_services = std::make_shared<core::manager::CoreServices>();
  auto manager = std::make_shared<core::manager::CoreManager>(core_services);
  executor::EffectServices effects;
  CoreRestoreServices services(*manager, effects);

  // Stands for a service operation in flight; it lasts as long as the returned value lives, and
  // moving it into a short scope below ends it.
  auto running = manager->run_state().begin_operation();
  ASSERT_TRUE(running);
  auto hold = runtime::spawn(*rt_, services.hold_core_operations());
  // It waits for the operation's end once it holds a ticket for it.
  ASSERT_TRUE(test_support::eventually([&] { return manager->run_state().idle_waiters() == 1; }));
  EXPECT_FALSE(hold.is_finished());
  { auto ended = std::move(*running); }
  // The join returns only once the slot has been handed over, so from here on the operation in
  // flight is the restore's own.
  auto held = run(hold.join());
  ASSERT_TRUE(held);
  EXPECT_TRUE(manager->run_state().op_in_flight());
  EXPECT_FALSE(manager->run_state().begin_operation()) << "no service operation while the restore holds them";
  // Dropping the last reference to the held object is what frees the slot; there is no separate
  // call for it.
  held->reset();
  EXPECT_FALSE(manager->run_state().op_in_flight());
  EXPECT_TRUE(manager->run_state().begin_operation());
}

// The rule behind the table: an ordinary failure after the files are in place is logged and the
// restore still succeeds, while a partly written system proxy stops the steps and fails the
// restore. A proxy step that failed in the ordinary way also skips the guard, but the patch and
// the DNS step follow.
TEST_F(BackupTest, BackupRestoreStepsAfterTheFiles) {
  std::string name = make_local_backup();
  struct Case {
    std::optional<Error> proxy, patch, dns;
    bool ok;
    std::vector<std::string> calls;
    std::string logged;
  };
  // The mark makes the difference between the two kinds of failure. The log then speaks of a proxy
  // left partly applied and not of "write refused".
  Error partial = utils::mark_partial_write(Error("write refused"));
  const std::vector<Case> cases = {
      {Error("no rights"), std::nullopt, std::nullopt, true, {"hold", "proxy", "patch", "dns"},
       "[Backup] Failed to turn the system proxy off: no rights"},
      {partial, std::nullopt, std::nullopt, false, {"hold", "proxy"},
       "[Backup] Failed to turn the system proxy off: the system proxy was left partly applied"},
      {std::nullopt, Error("configuration update is already running"), std::nullopt, true,
       {"hold", "proxy", "guard", "patch", "dns"},
       "[Backup] Failed to apply restored zelto config: configuration update is already running"},
      {std::nullopt, partial, std::nullopt, false, {"hold", "proxy", "guard", "patch"},
       "[Backup] Failed to apply restored zelto config: the system proxy was left partly applied"},
      {std::nullopt, std::nullopt, Error("dns broke").context("outer dns"), true,
       {"hold", "proxy", "guard", "patch", "dns"}, "[[Config]] outer dns"},
  };
  for (const auto& c : cases) {
    // Without this, a message logged by an earlier case could satisfy the check of a later one.
    log_->clear();
    RestoreDouble services;
    services.proxy_failure = c.proxy;
    services.patch_failure = c.patch;
    services.dns_failure = c.dns;
    auto r = run(restore_local_backup(name, services));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.logged;
    EXPECT_EQ(services.calls, c.calls) << c.logged;
    EXPECT_TRUE(log_->contains(c.logged)) << c.logged;
    // The update lock is free afterwards.
    EXPECT_TRUE(config::Config::try_update_lock().has_value()) << c.logged;
  }
  // Restored settings that want the system proxy leave it to the patch.
  put(home_ / "zelto.yaml", "enable_system_proxy: true\n");
  // A second backup is needed because the settings in the first do not ask for the proxy. With
  // this one the proxy is not turned off first, so neither the hold nor the guard step is asked
  // for.
  std::string on = make_local_backup();
  RestoreDouble services;
  ASSERT_TRUE(run(restore_local_backup(on, services)));
  EXPECT_EQ(services.calls, (std::vector<std::string>{"patch", "dns"}));
}

// An imported archive whose name is not text (Linux file names are bytes) is refused, and nothing
// lands in the backup folder.
TEST_F(BackupTest, AuditImportRefusesANameThatIsNotText) {
  // The bytes ff and fe do not occur in valid UTF-8, yet Linux accepts them in a file name.
  const std::string not_text = "b\xff\xfe.zip";
  put(root_ / "out" / not_text, "x");
  auto imported = run(import_local_backup((root_ / "out" / not_text).string()));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().full(), "Invalid backup file name");
  EXPECT_FALSE(fs::exists(backup_dir() / not_text));
}

TEST_F(BackupTest, BackupFilesMoveExportImport) {
  // From a temporary directory on another file system the rename fails and the copy takes over.
  test_support::TempDir shm_dir{"/dev/shm/tvn-backup"};
  // /dev/shm is a memory file system, so a rename from there into the home crosses devices and
  // fails with error 18.
  fs::path src = shm_dir.path / "a.zip";
  put(src, "archive");
  // The folder "deeper" does not exist yet; the move has to create it.
  ASSERT_TRUE(run(move_backup_file(src, backup_dir() / "deeper" / "a.zip")));
  EXPECT_EQ(slurp(backup_dir() / "deeper" / "a.zip"), "archive");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(log_->contains("[Backup] Failed to rename backup file directly, fallback to copy/remove: "
                             "Invalid cross-device link (os error 18)"));

  // The extension in capitals is accepted, and the name keeps its spelling in the backup folder.
  fs::path outside = root_ / "out" / "Backup.ZIP";
  auto made = run(core::backup::create_backup());
  ASSERT_TRUE(made) << made.error().full();
  const std::string archive = slurp(made->path);
  put(outside, archive);
  EXPECT_EQ(run(import_local_backup(outside.string())).value(), "Backup.ZIP");
  EXPECT_EQ(slurp(backup_dir() / "Backup.ZIP"), archive);
  // Importing copies: unlike the move above, the source stays where it was.
  EXPECT_TRUE(fs::exists(outside));
  auto again = run(import_local_backup(outside.string()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "Backup file already exists: Backup.ZIP");
  // A file that already lies in the backup folder is answered with its own name, not with the
  // "already exists" error that the same name from elsewhere gets.
  EXPECT_EQ(run(import_local_backup((backup_dir() / "Backup.ZIP").string())).value(), "Backup.ZIP");
  // A leading dot makes ".zip" a name without an extension, and "backup." has only the dot, so
  // both fail like a wrong type.
  for (const char* bad : {".zip", "backup.", "backup.tar", "backup"}) {
    put(root_ / "out" / bad, "x");
    auto r = run(import_local_backup((root_ / "out" / bad).string()));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().full(), "Only .zip backup files are supported") << bad;
  }
  fs::create_directories(root_ / "out" / "folder.zip");
  EXPECT_EQ(run(import_local_backup((root_ / "out" / "folder.zip").string())).error().full(),
            "Backup path is not a file: " + (root_ / "out" / "folder.zip").string());

  // Neither "new" nor "dir" exists; the export creates them.
  fs::path exported = root_ / "new" / "dir" / "copy.zip";
  ASSERT_TRUE(run(export_local_backup("Backup.ZIP", exported.string())));
  EXPECT_EQ(slurp(exported), archive);
  EXPECT_EQ(run(export_local_backup("gone.zip", exported.string())).error().full(), "Backup file not found: gone.zip");
  EXPECT_EQ(run(export_local_backup("../Backup.ZIP", exported.string())).error().full(), "Invalid backup file name");
}

TEST_F(BackupTest, WebDavBackupAndRestoreAgainstApache) {
  testing_support::ApacheDav dav;
  set_settings(with_webdav(dav.url(), "/home/u/a.sh"));
  core::backup::WebDavClient client;
  ASSERT_TRUE(run(create_webdav_backup(client)));
  std::vector<fs::path> uploaded;
  for (auto& e : fs::directory_iterator(dav.served() / "clash-zelto-tam-backup")) uploaded.push_back(e.path());
  ASSERT_EQ(uploaded.size(), 1u);
  std::string name = uploaded[0].filename().string();
  EXPECT_TRUE(name.starts_with("windows-backup-") && name.ends_with(".zip")) << name;
  // After a successful upload the local archive is removed. A failed upload keeps it, as the last
  // test shows.
  EXPECT_TRUE(fs::is_empty(*core::backup::private_archive_dir()));
  auto files = core::backup::read_backup_archive(uploaded[0]);
  ASSERT_TRUE(files) << files.error().full();

  auto listed = run(list_webdav_backup(client));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].last_modified.ends_with("Z"));

  change_home();
  ASSERT_TRUE(run(restore_webdav_backup(name, client, services_)));
  EXPECT_EQ(slurp(home_ / "config.yaml"), "mixed-port: 7000\n");
  EXPECT_EQ(store()->settings()->committed()->webdav_url, dav.url());
  EXPECT_EQ(store()->settings()->committed()->startup_script, "/home/u/a.sh");
  // Nothing of the download is left in the home.
  for (auto& e : fs::directory_iterator(home_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".backup-restore")) << e.path();

  // Counted before the bad names are tried: both calls have to refuse them without sending
  // anything to the server.
  const std::size_t requests = dav.requests().size();
  for (const char* bad : {"../x", ".."}) {
    EXPECT_EQ(run(restore_webdav_backup(bad, client, services_)).error().full(), "Invalid backup file name");
    EXPECT_EQ(run(delete_webdav_backup(client, bad)).error().full(), std::string("Invalid backup file name: ") + bad);
  }
  EXPECT_EQ(dav.requests().size(), requests);
  ASSERT_TRUE(run(delete_webdav_backup(client, name)));

  // A backup named like the settings file lands in the staging folder, never on the settings.
  put(dav.served() / "clash-zelto-tam-backup" / "zelto.yaml", "theme_mode: hacked\n");
  const std::string settings_before = slurp(home_ / "zelto.yaml");
  EXPECT_FALSE(run(restore_webdav_backup("zelto.yaml", client, services_)));
  EXPECT_EQ(slurp(home_ / "zelto.yaml"), settings_before);

  // This client's settings source answers with empty settings, so no connection can be set up. The
  // caller gets the plain configuration error, while the log adds which file was being fetched.
  core::backup::WebDavClient unset([]() -> runtime::Task<core::backup::WebDavSettings> { co_return core::backup::WebDavSettings{}; });
  auto r = run(restore_webdav_backup("a.zip", unset, services_));
  EXPECT_EQ(r.error().full(), core::backup::kNoWebDavConfig);
  EXPECT_TRUE(log_->contains("[Backup] Failed to download WebDAV backup file a.zip: Unable to create web dav client"));
}

TEST_F(BackupTest, WebDavBackupFailedUploadKeepsTheArchiveAndResetsTheClient) {
  // The scripted server answers the upload's PUT with 401, so the failure comes after the client
  // has been set up and has sent its MKCOL.
  testing_support::ScriptedDav dav(R"({"PUT": [{"status": 401}]})");
  set_settings(with_webdav(dav.url(), std::nullopt));
  core::backup::WebDavClient client;
  auto r = run(create_webdav_backup(client));
  ASSERT_FALSE(r);
  EXPECT_TRUE(log_->contains("[Backup] Failed to upload to WebDAV: WebDAV server answered 401"));
  // Exactly one entry: the archive that could not be uploaded is still there.
  EXPECT_EQ(std::distance(fs::directory_iterator(*core::backup::private_archive_dir()), fs::directory_iterator()), 1);
  ASSERT_EQ(dav.count("MKCOL"), 1u);
  discard(run(list_webdav_backup(client)), "only the MKCOL it sends matters");
  // A client kept from the failed upload would not send MKCOL again. The second one proves that
  // the failure dropped it and the listing set up a new one.
  EXPECT_EQ(dav.count("MKCOL"), 2u);
}

}  // namespace
}  // namespace tolvane::feat::backup
