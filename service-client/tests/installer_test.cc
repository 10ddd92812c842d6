/*
 * Checks how a run of the service installer is started and how its result is read.
 * judge_installer_exit turns an exit code and the two output streams into success or an error,
 * with a decoded status record when the output carries one. run_service_installer is tried on a
 * small shell script that writes down the arguments it receives, and verification_text on a status
 * built by hand.
 */
#include "service-client/installer.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "libs/test-support/temp-dir.h"

namespace tolvane::service_client {
namespace {

namespace fs = std::filesystem;

// One core is ready and the other has a digest mismatch, so the text derived from this record
// names only zelto-mihomo-alpha.
const std::string kStatus =
    R"({"status":{"service_sha256":"ab","protocol":{"build_version":"2.7.6","protocol":{"epoch":2,"revision":5},"min_client_revision":5},"cores":[{"name":"zelto-mihomo","availability":{"state":"ready"}},{"name":"zelto-mihomo-alpha","availability":{"state":"digest_mismatch"}}],"core_busy":false}})";
const std::string kVerified =
    "installation finished without satisfying the requested service and cores; zelto-mihomo-alpha: digest mismatch";

// Reduces a result to "ok" or the error text so that the table can compare strings. The decoded
// record is lost here, which is why the end of the test calls the judge directly.
std::string verdict(int code, std::string_view out, std::string_view err = "") {
  auto r = judge_installer_exit(code, out, err);
  return r ? "ok" : r.error().error.full();
}

TEST(ServiceProtocolInstaller, TheFirstFailureLineThatDecodesIsTheError) {
  const std::string line = std::string(kInstallationFailurePrefix) + kStatus;
  // Without a line that decodes, the expected text is the fixed opening, standard output, one
  // blank and standard error. With both streams empty it therefore ends in two blanks. Only lines
  // of standard output that begin exactly with the prefix are candidates, and a malformed one is
  // passed over in favour of a later good one.
  struct Case {
    const char* what;
    int code;
    std::string out;
    std::string err;
    std::string expected;
  } cases[] = {
      {"exit 0 ignores the output", 0, line + "\n", "", "ok"},
      {"a line ending in CR LF", 1, "progress\r\n" + line + "\r\nmore\n", "", kVerified},
      {"the last line without a line feed", 3, "progress\n" + line, "", kVerified},
      {"a blank before the prefix hides it", 1, " " + line + "\n", "", "service installation failed:  " + line + "\n "},
      {"the first of two malformed", 1, std::string(kInstallationFailurePrefix) + "{\"status\":1}\n" + line + "\n", "",
       kVerified},
      {"a trailing comma", 1, line + ",\n", "", "service installation failed: " + line + ",\n "},
      {"the prefix alone", 1, std::string(kInstallationFailurePrefix) + "  \n", "e",
       "service installation failed: " + std::string(kInstallationFailurePrefix) + "  \n e"},
      {"a second status", 1,
       std::string(kInstallationFailurePrefix) + kStatus.substr(0, kStatus.size() - 1) + ",\"status\":{}}\n", "",
       "service installation failed: " + std::string(kInstallationFailurePrefix) + kStatus.substr(0, kStatus.size() - 1) +
           ",\"status\":{}}\n "},
      {"on standard error only", 1, "", line + "\n", "service installation failed:  " + line + "\n"},
      {"nothing at all", 1, "", "", "service installation failed:  "},
      {"invalid UTF-8 shown replaced", 1, "bad \xff byte", "", "service installation failed: bad \xEF\xBF\xBD byte "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.code, c.out, c.err), c.expected);
  }
  // The JSON is well formed and only the state "lost" is unknown; that is enough for the line not
  // to decode, so the raw output is shown instead.
  auto unknown_state = std::string(kInstallationFailurePrefix) +
                       R"({"status":{"service_sha256":"","protocol":{"build_version":"","protocol":{"epoch":2,"revision":5},"min_client_revision":5},"cores":[{"name":"a","availability":{"state":"lost"}}],"core_busy":false}})";
  EXPECT_TRUE(verdict(1, unknown_state).starts_with("service installation failed: ")) << "an unknown core state is skipped";

  auto failure = judge_installer_exit(1, line, "");
  ASSERT_FALSE(failure.has_value());
  ASSERT_TRUE(failure.error().verification.has_value()) << "the record itself reaches the caller";
  // The record keeps both cores, the ready one included; only the display text leaves that one
  // out.
  EXPECT_EQ(failure.error().verification->cores.size(), 2u);
}

TEST(ServiceProtocolInstaller, TheInstallerGetsEachArgumentWholeAndNoShell) {
  test_support::TempDir dir("tvn-installer");
  auto script = dir.path / "install";
  auto argv_file = dir.path / "argv";
  // The script puts each argument on a line of its own, so an argument split in two would show as
  // an extra line. The stream is a temporary and closes at the end of the statement; Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << argv_file.string()
                        << "'; done\necho 'out'; echo 'err' >&2; exit 4\n";
  fs::permissions(script, fs::perms(0755));

  // A shell would split this prompt at the semicolon and run the part in brackets. It has to reach
  // the script as one unchanged argument.
  auto r = run_service_installer(script, {}, false, "needs admin; $(rm -rf /)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.full(), "service installation failed: out\n err\n");
  EXPECT_EQ(test_support::read_file(argv_file), "--prepare-install\n--prompt\nneeds admin; $(rm -rf /)\n");

  // The script appends, so the arguments of the first run have to go before the second.
  fs::remove(argv_file);
  (void)run_service_installer(script, {{"zelto-mihomo", "/opt/my cores/zelto-mihomo"}}, true, "p");
  // The true flag adds --core-only, and the core follows the prompt as a name and a path in
  // separate arguments; the blank in the path does not split it.
  EXPECT_EQ(test_support::read_file(argv_file),
            "--prepare-install\n--core-only\n--prompt\np\n--core\nzelto-mihomo\n/opt/my cores/zelto-mihomo\n");

  auto missing = run_service_installer(dir.path / "absent", {}, false, "p");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.full(), "failed to launch the service installer: No such file or directory (os error 2)");
}

TEST(ServiceProtocolInstaller, TheDisplayTextNamesEveryCoreThatIsNotReady) {
  records::InstallationStatus status;
  // One core in each state: "a" is ready and must not appear, and the rejected one carries its
  // reason into the text.
  status.cores = {{"a", records::CoreReady{}}, {"b", records::CoreMissing{}}, {"c", records::CoreRejected{"unsigned"}},
                  {"d", records::CoreDigestMismatch{}}};
  EXPECT_EQ(verification_text(status),
            "installation finished without satisfying the requested service and cores; b: missing; c: rejected: "
            "unsigned; d: digest mismatch");
}

}  // namespace
}  // namespace tolvane::service_client
