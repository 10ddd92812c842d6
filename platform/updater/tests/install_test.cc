/*
 * Tests run install() against a private temporary folder, then the release-answer parser, the
 * configuration reader and endpoint templates, and last a check over HTTPS against a local server
 * process. Each install test builds a Release whose launcher records starts and whose exit hook
 * records codes and returns, so install() comes back to the test. The test then compares the
 * recorded start, the exit code and the files on disk. The parsing tests feed literal JSON and
 * compare messages word for word, so a reworded error in the updater breaks them.
 */
#include "platform/updater/install.h"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"
#include "libs/runtime/task.h"
#include "platform/updater/tests/update-endpoint.h"
#include "platform/updater/updater.h"

namespace tolvane::platform::updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The length 8 is passed explicitly, so the leading mark does not depend on finding a terminator.
// Plain text after it is enough, because the package kind is told by the first bytes alone.
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi body";

// A release as a check makes it, with the installer language argument, for a program started with
// `args` after its path.
struct Release {
  // Declared first and so destroyed last: the folder outlives the launcher and the update that
  // name paths inside it.
  TempDir dir{"tvn-installer"};
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::vector<int> exits;
  AvailableUpdate update;

  explicit Release(std::vector<std::string> args = {}) {
    auto h = std::make_shared<ReleaseHandling>();
    h->app_name = "TolvaneVPN";
    h->program_args = {"/opt/tolvanevpn/tolvanevpn"};
    h->program_args.insert(h->program_args.end(), args.begin(), args.end());
    // The folder is not created here. install() has to make it, and a test that wants it in a
    // wrong state creates it beforehand.
    h->installer_dir = dir.path / "private";
    h->launcher = launcher;
    // The hook captures this object's address, so a Release must stay where it was built, neither
    // copied nor moved. Because it returns instead of ending the process, install() returns too.
    h->exit_process = [this](int code) { exits.push_back(code); };
    update.version = "2.0.3";
    update.installer_args = {"/LANG=2052"};
    update.handling = h;
  }
  // The path install() is expected to write: for ".exe" it ends in
  // private/TolvaneVPN-2.0.3-installer.exe, made of the application name, the release version and
  // the kind's extension.
  fs::path installer(std::string_view ext) const { return dir.path / "private" / ("TolvaneVPN-2.0.3-installer" + std::string(ext)); }
};

// Builds a one-entry archive on disk with libzip and returns its bytes; the temporary folder goes
// away when the function returns.
std::string zip_of(const std::string& name, const std::string& content) {
  TempDir d{"tvn-zip"};
  auto path = (d.path / "p.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The source borrows the buffer of `content` without copying or freeing it, so `content` must
  // stay alive until zip_close has read it.
  zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
  zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
  // libzip writes the archive at close, so the file can be read back only after this call.
  zip_close(za);
  return test_support::read_file(path);
}

TEST(UpdaterInstall, NsisInstallerStartsWithTheReleaseCommandLineAndEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    std::string parameters;
  };
  const Case cases[] = {
      {{}, "/P /UPDATE /R /ARGS /LANG=2052"},
      {{"a b"}, "/P /UPDATE /R /ARGS \"a b\" /LANG=2052"},
      {{"--minimized", "say \"hi\"", "C:\\dir\\"}, "/P /UPDATE /R /ARGS --minimized \"say \\\"hi\\\"\" C:\\dir\\ /LANG=2052"},
  };
  for (const auto& c : cases) {
    // A fresh Release for each case keeps the launch and exit records at exactly one entry.
    Release r(c.args);
    ASSERT_TRUE(install(r.update, "MZ installer bytes"));
    auto launches = r.launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].file, r.installer(".exe").string());
    EXPECT_EQ(launches[0].parameters, c.parameters);
    EXPECT_EQ(r.exits, std::vector<int>{0});
    EXPECT_EQ(test_support::read_file(r.installer(".exe")), "MZ installer bytes");
    // The modes are compared exactly: 0600 lets just the owner read and write the installer, 0700
    // lets just the owner enter the folder.
    struct stat st{};
    ASSERT_EQ(::stat(r.installer(".exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((r.dir.path / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(UpdaterInstall, MsiPackageGoesThroughTheInstallerServiceTool) {
  ::unsetenv("SYSTEMROOT");
  Release r;
  // SYSTEMROOT is unset at this point, so the tool is named without a folder. The program had no
  // arguments, which is why LAUNCHAPPARGS carries an empty quoted value.
  ASSERT_TRUE(install(r.update, kMsi));
  auto launches = r.launcher->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].file, "msiexec.exe");
  EXPECT_EQ(launches[0].parameters,
            "/i " + r.installer(".msi").string() + " /passive /promptrestart /LANG=2052 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  ::setenv("SYSTEMROOT", "C:\\Windows", 1);
  // Calling installer_command directly checks the path built from SYSTEMROOT without writing a
  // file or recording a second start.
  auto c = installer_command(PackageKind::Msi, "x.msi", r.update);
  EXPECT_EQ(c.file, "C:\\Windows\\System32\\msiexec.exe");
  ::unsetenv("SYSTEMROOT");
}

TEST(UpdaterInstall, ZipArchiveGivesUpItsInstaller) {
  Release r;
  // The name inside the archive differs from the name written to disk: the entry is extracted
  // under the same TolvaneVPN-2.0.3-installer.exe name a bare executable gets.
  ASSERT_TRUE(install(r.update, zip_of("TolvaneVPN_2.0.3_x64-setup.exe", "MZ from the archive")));
  ASSERT_EQ(r.launcher->launches().size(), 1u);
  EXPECT_EQ(r.launcher->launches()[0].parameters, "/P /UPDATE /R /ARGS /LANG=2052");
  EXPECT_EQ(test_support::read_file(r.installer(".exe")), "MZ from the archive");

  Release empty;
  auto refused = install(empty.update, zip_of("readme.txt", "no installer"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the update archive holds no installer");
}

TEST(UpdaterInstall, UnknownBytesAndARefusedStartLeaveTheProcessRunning) {
  // One byte is too short to tell a kind, "ELF" matches none, and the empty package must be
  // refused in the same way. The kind is settled before the folder is made, so a refusal leaves no
  // trace.
  for (std::string bytes : {std::string("M"), std::string("ELF"), std::string()}) {
    Release r;
    auto refused = install(r.update, bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid updater binary format");
    EXPECT_TRUE(r.launcher->launches().empty());
    EXPECT_FALSE(fs::exists(r.dir.path / "private")) << "nothing is written";
  }
  Release r;
  // With the launcher failing, install() must return the launcher's code in its message and must
  // not reach the exit hook, or the program would end with no installer running.
  r.launcher->fail_with(5);
  auto refused = install(r.update, "MZ");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("os error 5"), std::string::npos);
  EXPECT_TRUE(r.exits.empty());
}

TEST(UpdaterInstall, InstallerFolderMustBePrivateAndTheFileIsNeverALink) {
  Release open;
  fs::create_directories(open.dir.path / "private");
  // Set explicitly so that the result does not depend on the umask: read and search rights for
  // others are enough for a refusal.
  fs::permissions(open.dir.path / "private", fs::perms(0755));
  auto refused = install(open.update, "MZ");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is not a private folder"), std::string::npos);

  Release linked;
  fs::create_directories(linked.dir.path / "elsewhere");
  fs::create_directory_symlink(linked.dir.path / "elsewhere", linked.dir.path / "private");
  EXPECT_FALSE(install(linked.update, "MZ")) << "a link in the folder's place is refused";

  // A file of an earlier attempt, or a link planted in its name, is replaced, not followed.
  Release again;
  fs::create_directories(again.dir.path / "private");
  // The folder has to pass the privacy check here, otherwise the refusal would come before the
  // link is reached.
  fs::permissions(again.dir.path / "private", fs::perms(0700));
  // The link dangles on purpose. Had the write followed it, "target" would come into being, which
  // the check after the install would catch.
  fs::create_symlink(again.dir.path / "target", again.installer(".exe"));
  ASSERT_TRUE(install(again.update, "MZ new"));
  EXPECT_FALSE(fs::exists(again.dir.path / "target"));
  EXPECT_FALSE(fs::is_symlink(again.installer(".exe")));
  EXPECT_EQ(test_support::read_file(again.installer(".exe")), "MZ new");
}

TEST(UpdaterRelease, AnswerFormsAndTheirRefusals) {
  using Json = nlohmann::json;
  // Makes a `platforms` object with a single key, so a case can offer a known or an unknown
  // platform.
  auto plat = [](const char* key, const char* url) { return Json{{key, {{"url", url}, {"signature", "sig"}}}}; };
  // Chosen entry by platform key, and the flat form.
  auto a = read_release_answer(Json{{"version", "v2.0.3"}, {"platforms", plat("windows-x86_64", "https://h/a")}});
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->version, "2.0.3");
  EXPECT_EQ(a->download_url, "https://h/a");
  // Three addresses compete: the flat one, the general key and the installer-specific key. The
  // last must win, which fixes both the order of the keys and the precedence of `platforms` over
  // the flat form.
  Json both{{"version", "2.0.3"}, {"url", "https://h/flat"}, {"signature", "s"},
            {"platforms", {{"windows-x86_64", {{"url", "https://h/b"}, {"signature", "s"}}},
                           {"windows-x86_64-nsis", {{"url", "https://h/nsis"}, {"signature", "s"}}}}}};
  EXPECT_EQ(read_release_answer(both)->download_url, "https://h/nsis");
  auto flat = read_release_answer(Json{{"version", "2.0.3"}, {"url", "https://h/f"}, {"signature", "s"},
                                       {"notes", "n"}, {"pub_date", "2025-03-04T05:06:07.5+08:00"}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->notes, "n");
  // The date is checked but kept as the text received, with its fraction and offset, not converted
  // to UTC.
  EXPECT_EQ(flat->pub_date, "2025-03-04T05:06:07.5+08:00");

  struct Bad {
    Json answer;
    std::string message;
  };
  // Each answer has one defect and is otherwise complete up to the point where reading stops, so
  // the message names that defect.
  const Bad bad[] = {
      {Json{{"version", "2.0.3"}}, "the `url` field was not set on the updater response"},
      {Json{{"version", "2.0.3"}, {"url", "https://h/f"}}, "the `signature` field was not set on the updater response"},
      {Json{{"version", "2.0.2"}, {"platforms", plat("darwin-aarch64", "https://h/m")}},
       "none of the platform keys [windows-x86_64-nsis, windows-x86_64] is in the `platforms` object of the updater response"},
      {Json{{"version", "2.0.3"}, {"url", "u"}, {"signature", "s"}, {"pub_date", "yesterday"}},
       "invalid value for `pub_date`: yesterday is not an RFC 3339 date and time"},
      {Json{{"url", "u"}, {"signature", "s"}}, "the `version` field was not set on the updater response"},
  };
  for (const auto& b : bad) {
    auto r = read_release_answer(b.answer);
    ASSERT_FALSE(r) << b.answer.dump();
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(UpdaterRelease, ConfigurationEntryAndEndpointTemplates) {
  using Json = nlohmann::json;
  auto c = UpdaterConfig::from_json(Json{{"endpoints", {"https://h/v2/update.php"}}, {"pubkey", "k"},
                                         {"windows", {{"installMode", "passive"}}}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->require_signed_version);
  EXPECT_EQ(c->install_mode, "passive");
  // The first entry lacks the public key. The next has a string where a boolean is required, and
  // "yes" must be an error instead of being taken as off.
  EXPECT_FALSE(UpdaterConfig::from_json(Json{{"endpoints", {"https://h"}}}));
  EXPECT_FALSE(UpdaterConfig::from_json(Json{{"pubkey", "k"}, {"requireSignedVersion", "yes"}}));

  FacilitySettings settings;
  settings.config = Json{{"pubkey", "k"}};
  settings.running_version = "2.0.2";
  UpdaterFacility none(std::move(settings));
  // An entry without endpoints can be read as configuration; it is build() that refuses it.
  auto built = none.builder().build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Updater does not have any endpoints set.");

  EXPECT_EQ(endpoint_url("https://h/v2/update.php", "2.0.2"), "https://h/v2/update.php");
  // Plain and percent-encoded placeholders are both filled in one address, and the "+" of the
  // version becomes %2B.
  EXPECT_EQ(endpoint_url("https://h/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D?b={{bundle_type}}", "2.0.2+7"),
            "https://h/windows/x86_64/2.0.2%2B7?b=nsis");
}

// The check's reply is a short JSON record: one of 2 MiB (valid JSON, padded with blanks) is
// refused at the limit with its error rather than held whole.
TEST(UpdaterRelease, AuditTheCheckReplyIsBounded) {
  test_support::UpdateEndpoint endpoint;
  // Leading blanks are legal JSON, so this body would parse if it were held whole. At just over
  // 2097152 bytes it must fail on size, not on syntax.
  const std::string padded = std::string(std::size_t{2} << 20, ' ') + R"({"version": "2.0.3"})";
  endpoint.route(0, "/v2/update.php",
                 {{"file", endpoint.put_file("padded.json", padded)}, {"content_type", "application/json"}});
  FacilitySettings settings;
  // The key "k" is enough because a check does not decode it; that happens when a downloaded
  // package is verified.
  settings.config = nlohmann::json{{"endpoints", {endpoint.endpoint()}}, {"pubkey", "k"}};
  settings.running_version = "2.0.2";
  settings.ca_file = endpoint.ca_file();
  UpdaterFacility facility(std::move(settings));
  auto updater = facility.builder().build();
  ASSERT_TRUE(updater) << updater.error().full();
  runtime::Runtime rt(runtime::sizing_for(1));
  auto checked = runtime::block_on(rt, updater->check());
  rt.shutdown();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().full().find("exceeded the 1048576 byte limit"), std::string::npos) << checked.error().full();
}

}  // namespace
}  // namespace tolvane::platform::updater
