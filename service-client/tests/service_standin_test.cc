#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/runtime/task.h"
#include "platform/service-manager/service-manager.h"
#include "service-client/core-execution-lock.h"
#include "service-client/installer.h"
#include "service-client/queries.h"
#include "service-client/records/service-replies.h"
#include "service-client/tests/service-fixture.h"

namespace tolvane::service_client {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::service_manager;
using testing::ServiceMachine;

// Tests call start_service themselves. The two installer tests do not: in one the installer brings
// the service up, in the other it is refused.
class ServiceStandInTest : public ::testing::Test {
 protected:
  ServiceMachine machine;

  // An owner-bound request: the reply's code, message and data as the service sent them.
  nlohmann::json call(ServiceIpcEndpoint endpoint, records::ServiceRequest body,
                      ServiceIpcMethod method = ServiceIpcMethod::Get) {
    auto reply = runtime::block_on(machine.rt(), send_service_request(*machine.ipc, method, endpoint, std::move(body),
                                                                      std::chrono::seconds(10)));
    // A failed exchange comes back as an object with an error key and no code. Reading "code" from
    // it yields null, so a comparison with a number fails the test instead of throwing.
    if (!reply) return {{"error", reply.error().full()}};
    return nlohmann::json::parse(*reply);
  }
  // Without arguments this is the plain valid request, with credentials and neither session nor
  // payload. Tests take it and spoil one field.
  records::ServiceRequest request(records::ServicePayload payload = std::monostate{},
                                  std::optional<records::OwnerSession> session = std::nullopt) {
    return {machine.owner(), std::move(session), std::move(payload)};
  }
  // The token is only a proposal. Once the start is accepted, it forms the session together with
  // the generation in the reply, so different letters within a test tell its sessions apart.
  records::StartClashRequest start_payload(const std::string& token) {
    records::StartClashRequest start;
    start.runtime.yaml = "mixed-port: 0\n";
    start.runtime.core_path = ServiceMachine::binary("zelto-mihomo").string();
    start.proposed_session_token = token;
    return start;
  }
  // Uses the service's own lock folder, so that test and service compete for one lock, while
  // proc_dir is an empty folder in which no process of the host shows up. One test calls this
  // twice, which works because create_directories accepts a folder that is already there.
  CoreExecutionSettings lock_settings() {
    CoreExecutionSettings s;
    s.dirs.lock_dir = machine.lock_dir;
    s.dirs.temp_dir = machine.temp_dir;
    s.proc_dir = machine.root.path / "no-processes";
    fs::create_directories(s.proc_dir);
    return s;
  }
};

TEST_F(ServiceStandInTest, CallersAreCheckedByTheirUidFolderAndTokenNotByThePhrase) {
  machine.start_service();
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, request())["code"], 0);

  auto other_sid = request();
  // A SID of the form S-1-22-1 followed by a uid names a Unix user, here 65534. The claim is held
  // against the uid of the connecting process, so the valid token in the same request does not
  // help.
  other_sid.credentials.identity = records::WindowsIdentity{"S-1-22-1-65534"};
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, other_sid)["code"], 1011) << "the kernel says uid 0";

  auto wrong_token = request();
  wrong_token.credentials.token = std::string(64, '0');
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, wrong_token)["code"], 1001);
  auto no_token = request();
  // An absent token gets the same 1001 as a wrong one, so the code does not tell the two apart.
  no_token.credentials.token.reset();
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, no_token)["code"], 1001);

  auto foreign = machine.root.path / "foreign";
  fs::create_directory(foreign);
  // The valid token file is copied in, so that the folder's owner is the only thing wrong with
  // this request. The chown below covers the folder alone, not the file inside it.
  fs::copy_file(machine.app_data / ".clash-zelto-service-owner-token", foreign / ".clash-zelto-service-owner-token");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto foreign_dir = request();
  foreign_dir.credentials.app_data_dir = foreign.string();
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, foreign_dir)["code"], 1012);

  // A token file that is a link is not followed, whatever it points at.
  fs::rename(machine.app_data / ".clash-zelto-service-owner-token", machine.app_data / "real-token");
  fs::create_symlink(machine.app_data / "real-token", machine.app_data / ".clash-zelto-service-owner-token");
  // The link leads to the right token, so the 1001 comes from the link itself. Valid requests no
  // longer pass after this step, so it has to stay last.
  EXPECT_EQ(call(ServiceIpcEndpoint::Status, request())["code"], 1001);
}

TEST_F(ServiceStandInTest, TheHandshakePhraseAloneOpensNothing) {
  machine.start_service();
  // Works on the bare connection because send_service_request takes a body with credentials. The
  // request built here carries the phrase in its header and nothing that says who is calling.
  auto connected = runtime::block_on(machine.rt(), connect_service_ipc(*machine.ipc));
  ASSERT_TRUE(connected.has_value()) << connected.error().full();
  transport::Request bare;
  bare.method = "GET";
  bare.target = "/clash/logs";
  bare.fields.add(std::string(kMagicHeader), std::string(kIpcMagic));
  auto reply = runtime::block_on(machine.rt(), (*connected)->send(std::move(bare)));
  // The refusal arrives as an ordinary reply: the exchange itself succeeds, and the envelope's
  // code is what shows it.
  ASSERT_TRUE(reply.has_value()) << reply.error().full();
  EXPECT_EQ(nlohmann::json::parse(reply->body)["code"], 1000);
}

TEST_F(ServiceStandInTest, AStartRunsTheApprovedCoreUnderTheLockAndANewStartDisplacesTheSession) {
  machine.start_service();
  auto unapproved = call(ServiceIpcEndpoint::ClashStart, request(start_payload(std::string(64, 'a'))), ServiceIpcMethod::Post);
  EXPECT_EQ(unapproved["code"], 1003) << unapproved.dump();

  // The start below repeats the refused one unchanged, so the approval alone turns 1003 into 0.
  machine.approve_core("zelto-mihomo");
  auto first = call(ServiceIpcEndpoint::ClashStart, request(start_payload(std::string(64, 'a'))), ServiceIpcMethod::Post);
  ASSERT_EQ(first["code"], 0) << first.dump();
  auto started = records::read_start_clash_response(first.dump());
  ASSERT_TRUE(started.has_value()) << started.error().full();
  records::OwnerSession session{started->data->session.generation, std::string(64, 'a')};
  // Still 1 although a start was refused before, so a refusal does not use up a generation.
  EXPECT_EQ(session.generation, 1u);

  auto status = records::read_status_response(call(ServiceIpcEndpoint::Status, request()).dump());
  ASSERT_TRUE(status.has_value()) << status.error().full();
  EXPECT_TRUE(status->data->is_active);
  EXPECT_EQ(status->data->active_generation, 1u);
  ASSERT_TRUE(status->data->core_pid.has_value());

  // Meanwhile no Sidecar may run, and the takeover check hears that the service is busy.
  ServiceQueries none;
  auto sidecar = acquire_core_execution_lock(lock_settings(), none);
  ASSERT_FALSE(sidecar.has_value());
  EXPECT_EQ(sidecar.error().full(), "another Service or Sidecar owns core execution");
  // No digest is given for the core, so its approval is enough for CoreReady. The busy flag stands
  // apart from this: a core in use is still reported as available.
  auto installation = runtime::block_on(machine.rt(), inspect_installation(*machine.ipc, {{"zelto-mihomo", std::nullopt}}));
  ASSERT_TRUE(installation.has_value()) << installation.error().full();
  EXPECT_TRUE(installation->core_busy);
  EXPECT_EQ(installation->cores.at(0).availability, records::CoreAvailability(records::CoreReady{}));

  // The first session is not stopped beforehand. The accepted start ends it and moves the
  // generation from 1 to 2.
  auto second = call(ServiceIpcEndpoint::ClashStart, request(start_payload(std::string(64, 'b'))), ServiceIpcMethod::Post);
  ASSERT_EQ(second["code"], 0) << second.dump();
  EXPECT_EQ(second["data"]["session"]["generation"], 2);
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashLogs, request(std::monostate{}, session))["code"], 1002)
      << "the first session is no longer the active one";
  // A displaced session gets 1008 for a stop where it got 1002 for the logs. Its stop must not
  // touch the newer session, which still answers with code 0 below.
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashStop, request(std::monostate{}, session), ServiceIpcMethod::Delete)["code"], 1008);
  records::OwnerSession current{2, std::string(64, 'b')};
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashLogs, request(std::monostate{}, current))["code"], 0);
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashStop, request(std::monostate{}, current), ServiceIpcMethod::Delete)["code"], 0);
  // Follows the stop's reply without a pause, so the lock has to be free by the time the service
  // answers. The streamed message is built only when the check fails, which is when there is an
  // error to read.
  auto after = acquire_core_execution_lock(lock_settings(), none);
  EXPECT_TRUE(after.has_value()) << "the stop let the lock go: " << after.error().full();
}

TEST_F(ServiceStandInTest, StartAssetsStayInsideTheRuntimeFolder) {
  machine.start_service();
  machine.approve_core("zelto-mihomo");
  auto asset = machine.app_data / "rules.yaml";
  // The unnamed stream is closed at the end of the statement, so the content is written out before
  // the service is asked to read it.
  std::ofstream(asset) << "payload: []\n";
  auto start = start_payload(std::string(64, 'c'));
  // The source is a proper file in the data folder, so only the target is wrong. Counted from the
  // runtime folder, which is runtime/<uid> under state_dir, two steps up lead to state_dir itself,
  // and that is where the last check looks for the file.
  start.runtime.assets = {{asset.string(), "../../escape.yaml"}};
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashStart, request(start), ServiceIpcMethod::Post)["code"], 1005);
  EXPECT_FALSE(fs::exists(machine.state_dir / "escape.yaml"));
}

// Start assets are read only from inside the owner's data folder, however the path gets there, and
// a runtime the service cannot write is refused rather than run or staged half-written.
TEST_F(ServiceStandInTest, AuditAssetsComeFromTheOwnersDataFolderAndWritesAreChecked) {
  machine.start_service();
  machine.approve_core("zelto-mihomo");
  const fs::path outside = machine.root.path / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "rules.yaml") << "payload: []\n";
  fs::create_directory_symlink(outside, machine.app_data / "linked");
  // The three paths reach the same file: directly, through a linked folder, and by stepping out
  // with two dots. The last two begin with the data folder's own path, so comparing the text of
  // the path would let them through.
  for (const fs::path& source : {outside / "rules.yaml", machine.app_data / "linked" / "rules.yaml",
                                 machine.app_data / ".." / "outside" / "rules.yaml"}) {
    auto start = start_payload(std::string(64, 'd'));
    start.runtime.assets = {{source.string(), "rules.yaml"}};
    auto refused = call(ServiceIpcEndpoint::ClashStart, request(start), ServiceIpcMethod::Post);
    EXPECT_EQ(refused["code"], 1006) << source;
    // The message quotes the path as the caller sent it, not the place it resolves to.
    EXPECT_EQ(refused["message"], "asset is not inside the owner's data folder: " + source.string());
  }

  // The runtime folder's configuration cannot be written: no core is started.
  const fs::path runtime = machine.state_dir / "runtime" / std::to_string(::geteuid());
  // A folder in the file's place makes the write fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(runtime / "config.yaml");
  auto unwritable = call(ServiceIpcEndpoint::ClashStart, request(start_payload(std::string(64, 'e'))), ServiceIpcMethod::Post);
  EXPECT_EQ(unwritable["code"], 1007) << unwritable.dump();
  EXPECT_TRUE(unwritable["message"].get<std::string>().starts_with("could not write the runtime configuration: "));
  // fs::remove takes an empty folder as well as a file. The next start must be able to write its
  // configuration here.
  fs::remove(runtime / "config.yaml");

  // A started core whose staged copy cannot be written: the staging says so and the core keeps its file.
  auto first = call(ServiceIpcEndpoint::ClashStart, request(start_payload(std::string(64, 'f'))), ServiceIpcMethod::Post);
  ASSERT_EQ(first["code"], 0) << first.dump();
  records::OwnerSession session{first["data"]["session"]["generation"].get<std::uint64_t>(), std::string(64, 'f')};
  // The accepted start left a regular file here, which has to go before a folder can take its
  // name.
  fs::remove(runtime / "config.yaml");
  fs::create_directories(runtime / "config.yaml");
  records::RuntimeRequest staged;
  staged.yaml = "mixed-port: 0\n";
  auto stage = call(ServiceIpcEndpoint::ClashStageRuntime, request(staged, session), ServiceIpcMethod::Put);
  // Staging reports the failed write as an outcome in the reply's data, with the reason beside it,
  // so a caller has to read the outcome as well as the code.
  EXPECT_EQ(stage["data"]["outcome"], "restart_required") << stage.dump();
  EXPECT_EQ(stage["data"]["reason"]["reason"], "runtime_unwritable");
  // The session outlives the failed staging: its stop is still accepted.
  EXPECT_EQ(call(ServiceIpcEndpoint::ClashStop, request(std::monostate{}, session), ServiceIpcMethod::Delete)["code"], 0);
}

TEST_F(ServiceStandInTest, TheInstallerBringsUpAServiceTheClientVerifiesAndTheUninstallerRemovesIt) {
  auto installer = ServiceMachine::binary("clash-zelto-service-install");
  // The installer and uninstaller run as child processes and get the machine's folders from the
  // environment they inherit. The variables are removed again at the end, because later tests may
  // run in this same process.
  for (const auto& [name, value] : machine.service_env()) ::setenv(name.c_str(), value.c_str(), 1);
  // An older build's protocol before the installation: the installed build answers its own after it.
  machine.write_knobs({{"protocol", {{"epoch", 3}}}, {"core_busy", true}});
  std::vector<ApprovedCore> cores = {{"zelto-mihomo", ServiceMachine::binary("zelto-mihomo")},
                                     {"zelto-mihomo-alpha", ServiceMachine::binary("zelto-mihomo-alpha")}};
  auto installed = run_service_installer(installer, cores, false, "Installing the Clash Zelto service requires administrator privileges.");
  ASSERT_TRUE(installed.has_value()) << installed.error().error.full();
  auto record = sm::query_service({machine.manager_dir}, kServiceName);
  ASSERT_TRUE(record.has_value()) << record.error().full();
  // State 4 is a running service. start_service was not called, so it was the installer that
  // started it.
  EXPECT_EQ(record->state, 4u);

  // One core for each outcome, answered in the order asked: approved with no digest to compare is
  // ready, approved but asked for with a digest of 64 times f is a mismatch, and one that was not
  // installed is missing.
  auto inspected = runtime::block_on(machine.rt(), inspect_installation(*machine.ipc, {{"zelto-mihomo", std::nullopt},
                                                                                      {"zelto-mihomo-alpha", std::string(64, 'f')},
                                                                                      {"other", std::nullopt}}));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().full();
  ASSERT_EQ(inspected->cores.size(), 3u);
  EXPECT_EQ(inspected->cores[0].availability, records::CoreAvailability(records::CoreReady{}));
  EXPECT_EQ(inspected->cores[1].availability, records::CoreAvailability(records::CoreDigestMismatch{}));
  EXPECT_EQ(inspected->cores[2].availability, records::CoreAvailability(records::CoreMissing{}));
  EXPECT_EQ(inspected->protocol.protocol, (records::ProtocolVersion{2, 5}));
  EXPECT_TRUE(inspected->core_busy) << "the other knobs stay";

  auto uninstall = runtime::block_on(machine.rt(), platform::process::output(platform::process::Command{
                                                       ServiceMachine::binary("clash-zelto-service-uninstall").string(), {}}));
  ASSERT_TRUE(uninstall.has_value());
  EXPECT_EQ(uninstall->status.code, 0);
  // This passes for a stopped service as well as a removed one, so the call after it shows
  // separately that nothing answers the client any more.
  EXPECT_TRUE(ensure_service_stopped({machine.manager_dir}).has_value());
  auto gone = runtime::block_on(machine.rt(), get_service_version(*machine.ipc));
  EXPECT_FALSE(gone.has_value());
  for (const auto& [name, value] : machine.service_env()) ::unsetenv(name.c_str());
}

TEST_F(ServiceStandInTest, TheInstallerRunByAnotherUserEndsAsADeclinedPromptDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  // setpriv switches to uid and gid 65534 and clears the extra groups before it starts the
  // installer, so the installer has no root rights from its first instruction on.
  auto r = runtime::block_on(machine.rt(), platform::process::output(platform::process::Command{
                                               "setpriv",
                                               {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                ServiceMachine::binary("clash-zelto-service-install").string(),
                                                "--prepare-install", "--prompt", "p"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 1);
  EXPECT_TRUE(r->stdout_lines.empty());
  EXPECT_EQ(r->stderr_lines, std::vector<std::string>{"administrator rights (root) are needed to install the service"});
  EXPECT_FALSE(fs::exists(machine.state_dir / "approvals.json"));
}

}  // namespace
}  // namespace tolvane::service_client
