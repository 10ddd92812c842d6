#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "platform/service-manager/service-manager.h"
#include "service-client/core-takeover.h"
#include "service-client/queries.h"
#include "service-client/registered-service.h"
#include "service-client/tests/service-fixture.h"

namespace tolvane::service_client {
namespace {

namespace sm = platform::service_manager;
using testing::ServiceMachine;

// gtest builds a new fixture object for each test, so each has its own folders, record and service
// process. Some tests loosen folder permissions or delete the service's record without restoring
// them, and rely on this.
class ServiceProtocolTest : public ::testing::Test {
 protected:
  ServiceMachine machine;

  template <class T>
  auto run(runtime::Task<T> task) {
    // Blocks this thread until the task ends. A call that waits on the manual clock must not go
    // through here, because nobody would be left to advance the clock; such tests spawn the task
    // and join it after advancing.
    return runtime::block_on(machine.rt(), std::move(task));
  }
  sm::ServiceManagerSettings manager() const { return {machine.manager_dir}; }
  // Writes a whole new record, so fields not set here go back to the defaults of ServiceRecord.
  // ASSERT_TRUE needs a void function, and its failure leaves only this helper, not the calling
  // test.
  void set_record(std::uint32_t state, std::uint32_t pid, std::optional<std::string> account = "LocalSystem") {
    sm::ServiceRecord r;
    r.state = state;
    r.pid = pid;
    r.account = std::move(account);
    ASSERT_TRUE(sm::write_service(manager(), kServiceName, r).has_value());
  }
  // Waits (in real time, bounded) until the service has seen a request for `path`: the client's own
  // limits run on the manual clock, the service's reply on the real one.
  bool service_saw(const std::string& path) {
    // Up to 5000 rounds with a pause of 1 ms each, so at least five seconds pass before it gives
    // up. Older log entries count too: a test that has already sent this path must remove the log
    // first.
    for (int i = 0; i < 5000; ++i) {
      for (const auto& r : machine.requests())
        if (r["path"] == path) return true;
      ::usleep(1000);
    }
    return false;
  }
  static std::vector<std::string> header_names(const nlohmann::json& request) {
    std::vector<std::string> names;
    // A logged header is a pair of name and value. The order of the log is kept, so tests can
    // compare order as well as names, and Host, Content-Type and Content-Length drop out for lack
    // of the X- prefix.
    for (const auto& h : request["headers"]) {
      auto name = h[0].get<std::string>();
      if (name.starts_with("X-")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(ServiceProtocolTest, EveryOperationOpensWithItsOwnHandshakeAndSendsItsHeadersInOrder) {
  machine.start_service();
  auto installation = run(inspect_installation(*machine.ipc, {}));
  ASSERT_TRUE(installation.has_value()) << installation.error().full();
  EXPECT_EQ(installation->protocol.protocol, (records::ProtocolVersion{2, 5}));
  EXPECT_TRUE(installation->cores.empty());
  EXPECT_FALSE(installation->core_busy);
  auto version = run(get_service_version(*machine.ipc));
  ASSERT_TRUE(version.has_value()) << version.error().full();
  EXPECT_EQ(version->data->build_version, "2.7.6");
  auto status = run(get_service_status(*machine.ipc, machine.owner()));
  ASSERT_TRUE(status.has_value()) << status.error().full();
  EXPECT_EQ(status->code, 0) << status->message;

  auto seen = machine.requests();
  // An ASSERT, because the indexes up to seen[5] below would run past the end of a shorter list.
  // Three operations make six requests: a handshake and the call itself for each.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> paths;
  for (const auto& r : seen) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/magic", "/installation", "/magic", "/version", "/magic", "/status"}));
  EXPECT_EQ(header_names(seen[0]), (std::vector<std::string>{"X-IPC-Magic"}));
  EXPECT_EQ(header_names(seen[1]),
            (std::vector<std::string>{"X-Clash-Zelto-Service-Protocol", "X-IPC-Magic", "X-Service-Digest"}));
  EXPECT_EQ(seen[1]["headers"][0][1], "2.5");
  EXPECT_EQ(seen[1]["body"], "[]");
  EXPECT_EQ(header_names(seen[3]), (std::vector<std::string>{"X-IPC-Magic"}));
  EXPECT_EQ(header_names(seen[5]), (std::vector<std::string>{"X-Clash-Zelto-Service-Protocol"}));
  // The log keeps the body as a string, so it has to be parsed a second time. An absent payload is
  // sent as null, while an absent session leaves its key out altogether.
  auto body = nlohmann::json::parse(seen[5]["body"].get<std::string>());
  EXPECT_TRUE(body["payload"].is_null());
  EXPECT_FALSE(body.contains("session"));
  EXPECT_EQ(seen[1]["headers"][0][0], "X-Clash-Zelto-Service-Protocol");
  EXPECT_EQ(seen[1]["headers"].size(), 6u) << seen[1].dump() << ": Host, Content-Type and Content-Length beside them";
}

TEST_F(ServiceProtocolTest, WithoutAServiceNothingIsSentAndTheFailureIsLogged) {
  // The folder exists but holds no socket, since start_service is not called here; that is where
  // os error 2 comes from.
  std::filesystem::create_directory(machine.pipe_dir);
  logging::ScopedCapture capture;
  ServiceIpc unset(machine.ipc->settings());  // nothing stored yet
  auto installation = run(inspect_installation(unset, {}));
  ASSERT_FALSE(installation.has_value());
  EXPECT_EQ(installation.error().full(), "Failed to connect to IPC server: No such file or directory (os error 2)");
  // Level, target and text must all match on the same line, and one such line among those captured
  // is enough.
  bool warned = false;
  for (const auto& line : capture->lines())
    warned |= line.level == logging::Level::Warn && line.target == kLogTarget &&
              line.message == "[Service] Failed to connect to IPC server: No such file or directory (os error 2)";
  EXPECT_TRUE(warned);
  EXPECT_TRUE(capture->contains("Using config: IpcConfig { default_timeout: 50ms, max_retries: 8, retry_delay: 150ms }"));
  (void)run(get_service_version(*machine.ipc));
  // The call's result is dropped because only the logged limits matter: 1000 ms, 20 retries and
  // 500 ms here, against 50 ms, 8 and 150 ms for the call through the fresh object above.
  EXPECT_TRUE(capture->contains("Using config: IpcConfig { default_timeout: 1000ms, max_retries: 20, retry_delay: 500ms }"));

  // A socket folder anyone may write is not trusted to hold the service's socket.
  std::filesystem::permissions(machine.pipe_dir, std::filesystem::perms(01777));
  // Mode 01777 is writable by everyone with the sticky bit set, and the sticky bit does not make
  // the folder acceptable. The mode is not put back, so this check has to come after the others.
  auto loose = run(get_service_version(*machine.ipc));
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().full(), "Failed to connect to IPC server: service pipe folder " + machine.pipe_dir.string() +
                                      " is not a folder owned and writable by root alone");
}

TEST_F(ServiceProtocolTest, AServerThatIsNotTheRegisteredServiceIsToldNothing) {
  machine.start_service();
  const std::string refused =
      "Failed to connect to IPC server: Windows named-pipe server does not match the registered LocalSystem service process";
  auto pid = static_cast<std::uint32_t>(machine.service->pid());
  // The rows expect a server to be accepted when three things hold at once: state 4, the pid of
  // the running service process, and one of two spellings of the system account, compared without
  // regard to case. Each refused row breaks one of the three and keeps the other two right.
  struct Case {
    const char* what;
    std::uint32_t state;
    std::uint32_t pid;
    std::optional<std::string> account;
    std::string expected;  // "" for accepted
  } cases[] = {
      {"another pid", 4, pid + 1, "LocalSystem", refused},
      {"starting", 2, pid, "LocalSystem", refused},
      {"stopped", 1, pid, "LocalSystem", refused},
      {"a service account", 4, pid, "NT AUTHORITY\\LocalService", refused},
      {"a machine prefix", 4, pid, ".\\LocalSystem", refused},
      {"no account", 4, pid, std::nullopt, refused},
      {"LocalSystem in any case", 4, pid, "localSYSTEM", ""},
      {"NT AUTHORITY\\SYSTEM in any case", 4, pid, "nt authority\\System", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_record(c.state, c.pid, c.account);
    // Starts the row with an empty log, so that the check for no requests speaks of this row
    // alone.
    std::filesystem::remove(machine.request_log);
    auto version = run(get_service_version(*machine.ipc));
    if (c.expected.empty()) {
      EXPECT_TRUE(version.has_value()) << version.error().full();
    } else {
      ASSERT_FALSE(version.has_value());
      EXPECT_EQ(version.error().full(), c.expected);
      EXPECT_TRUE(machine.requests().empty()) << "nothing was written to the server";
    }
  }
  // The service process is still running. With its record gone the client fails at the query
  // itself, so the error carries the service manager's code 1060 and not the mismatch text of the
  // rows above.
  ASSERT_TRUE(sm::delete_service(manager(), kServiceName).has_value());
  auto unregistered = run(get_service_version(*machine.ipc));
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().full(),
            "Failed to connect to IPC server: failed to query registered service clash_zelto_service: The specified "
            "service does not exist as an installed service. (os error 1060)");
}

TEST_F(ServiceProtocolTest, RepliesAreJudgedByTheirEnvelopeNotTheirStatus) {
  machine.start_service();
  machine.write_knobs({{"http_status", {{"/magic", 404}, {"/version", 500}}}});
  auto version = run(get_service_version(*machine.ipc));
  ASSERT_TRUE(version.has_value()) << "a 404 handshake completes, a 500 with code 0 succeeds: " << version.error().full();
  EXPECT_EQ(version->code, 0);

  // A nonzero code makes inspect_installation fail with the envelope's message followed by the
  // code in brackets: "busy" and 7 give "busy (7)".
  machine.write_knobs({{"codes", {{"/installation", 7}}}, {"messages", {{"/installation", "busy"}}}});
  auto busy = run(inspect_installation(*machine.ipc, {}));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().full(), "installation inspection rejected: busy (7)");

  // A reply without data is a separate failure for this call, since there would be no installation
  // status to hand back.
  machine.write_knobs({{"null_data", {"/installation"}}});
  auto omitted = run(inspect_installation(*machine.ipc, {}));
  ASSERT_FALSE(omitted.has_value());
  EXPECT_EQ(omitted.error().full(), "service omitted installation status");

  // The first object fills columns 1 to 23 and a blank takes column 24, so the error points at the
  // second object's brace in column 25. A valid object at the front does not rescue the reply.
  machine.write_knobs({{"bodies", {{"/version", R"({"code":0,"message":""} {"code":0})"}}}});
  auto trailing = run(get_service_version(*machine.ipc));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().full(), "trailing characters at line 1 column 25");

  machine.write_knobs({{"codes", {{"/version", 3}}}});
  auto refused = run(get_service_version(*machine.ipc));
  ASSERT_TRUE(refused.has_value()) << "the version query hands the envelope back whatever its code";
  EXPECT_EQ(refused->code, 3);
}

TEST_F(ServiceProtocolTest, AServiceThatHoldsItsReplyFailsTheRequestAtItsLimit) {
  machine.start_service();
  machine.write_knobs({{"hold_ms", {{"/version", 60000}}}});
  // Has to be in place before the task is spawned, so that the request's limit is set on this
  // clock. The hold of 60000 ms runs in the service process on real time, and the test does not
  // wait for it.
  runtime::ScopedManualClock clock;
  auto task = runtime::spawn(machine.rt(), get_service_version(*machine.ipc));
  ASSERT_TRUE(service_saw("/version"));
  // Time may move only after both waits: the request has arrived, so the handshake is over, and
  // the limit's timer is set. If the 999 ms passed before the timer started, the 1 ms that follows
  // would not bring it to 1000.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(task.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto version = runtime::block_on(machine.rt(), task.join());
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().full(), "the service did not answer within 1000 ms");
}

// A request the service has read is never sent again: a service that reads it and closes the
// connection unanswered sees it once, and the call answers the failure.
TEST_F(ServiceProtocolTest, AuditARequestTheServiceHasReadIsSentOnce) {
  machine.start_service();
  // Adds one for each logged request whose path is exactly this one.
  auto count = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : machine.requests()) n += r["path"] == path;
    return n;
  };
  struct Case {
    ServiceIpcMethod method;
    ServiceIpcEndpoint endpoint;
  } cases[] = {{ServiceIpcMethod::Post, ServiceIpcEndpoint::Installation},
               {ServiceIpcMethod::Post, ServiceIpcEndpoint::ClashStart},
               {ServiceIpcMethod::Post, ServiceIpcEndpoint::ClashStop}};
  for (const auto& c : cases) {
    const std::string path(endpoint_path(c.endpoint));
    SCOPED_TRACE(path);
    // The service reads and logs a request for the named path, then closes the connection without
    // a reply. The handshake's path is not named, so the handshake still gets its answer.
    machine.write_knobs({{"hang_up", {path}}});
    std::filesystem::remove(machine.request_log);
    records::ServiceRequest body{machine.owner(), std::nullopt, {}};
    auto sent = run(send_service_request(*machine.ipc, c.method, c.endpoint, body));
    ASSERT_FALSE(sent.has_value()) << "an unanswered request is a failure";
    EXPECT_EQ(sent.error().full(), "end of stream");
    // An operation opens with a handshake of its own, so another attempt on a new connection would
    // show as a second /magic. The log was removed for this row, so both counts are its own.
    EXPECT_EQ(count("/magic"), 1u);
    EXPECT_EQ(count(path), 1u) << "the service got the request once";
  }
}

TEST_F(ServiceProtocolTest, TheServiceManagerSaysWhetherTheServiceIsStopped) {
  // No service process is started: ensure_service_stopped works from the record. An empty expected
  // text stands for success, which a missing record and state 1 both give.
  struct Case {
    const char* what;
    std::optional<std::uint32_t> state;  // none: not registered
    bool deny = false;
    std::string expected;
  } cases[] = {
      {"not registered", std::nullopt, false, ""},
      {"stopped", 1, false, ""},
      {"paused", 7, false, "service is Paused; Sidecar fallback requires a stopped service"},
      {"stopping", 3, false, "service is StopPending; Sidecar fallback requires a stopped service"},
      {"running", 4, false, "service is Running; Sidecar fallback requires a stopped service"},
      {"an invalid state", 9, false, "invalid service status value: invalid unsigned integer for the target type: 9"},
      {"a denied query", 4, true, "cannot confirm that the service has stopped: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must succeed without a record too: the first row leaves none behind, and the second row
    // deletes again.
    ASSERT_TRUE(sm::delete_service(manager(), kServiceName).has_value());
    if (c.state) {
      sm::ServiceRecord r;
      r.state = *c.state;
      // A denied query hides the state. The last row has state 4 but expects error 5 instead of
      // the Running text, so a state that cannot be read does not count as stopped.
      r.deny_query = c.deny;
      ASSERT_TRUE(sm::write_service(manager(), kServiceName, r).has_value());
    }
    auto stopped = ensure_service_stopped(manager());
    EXPECT_EQ(stopped ? "" : stopped.error().full(), c.expected);
  }
  // A record another user could have written is not believed.
  std::filesystem::permissions(machine.manager_dir, std::filesystem::perms(0777));
  // The record left by the last row still denies queries, yet the error names the folder, so the
  // folder is checked before the record is used.
  auto loose = ensure_service_stopped(manager());
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().full(),
            "cannot confirm that the service has stopped: service manager folder is not owned and writable by root alone");
}

TEST_F(ServiceProtocolTest, TheTakeoverCheckAsksTheRunningService) {
  machine.start_service();
  auto queries = std::make_shared<PipeServiceQueries>(machine.ipc);
  testing::Machine local;
  // The local side gets the service's own lock and temp folders, so both sides meet at the same
  // core lock.
  local.settings.dirs.lock_dir = machine.lock_dir;
  local.settings.dirs.temp_dir = machine.temp_dir;
  auto idle = run(verify_sidecar_takeover(queries, local.settings));
  EXPECT_TRUE(idle.has_value()) << "a compatible idle service that answered: " << idle.error().full();

  // Two reasons to refuse are set at once and the upgrade is the one reported, so the protocol is
  // judged before the busy flag.
  machine.write_knobs({{"protocol", {{"epoch", 3}}}, {"core_busy", true}});
  auto upgrade = run(verify_sidecar_takeover(queries, local.settings));
  ASSERT_FALSE(upgrade.has_value());
  EXPECT_EQ(upgrade.error().full(), "service upgrade is required before Sidecar handoff");

  // A write replaces the whole set of knobs. Had the epoch of 3 stayed, the upgrade error would
  // have won again.
  machine.write_knobs({{"core_busy", true}});
  auto busy = run(verify_sidecar_takeover(queries, local.settings));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().full(), "the service has an active or recovering core session");

  // Silent past its second while it is Running: the service manager's word decides.
  machine.write_knobs({{"hold_ms", {{"/installation", 60000}}}});
  runtime::ScopedManualClock clock;
  // The checks above have already logged /installation. Without the removal service_saw would find
  // one of those entries and return before the new request was sent.
  std::filesystem::remove(machine.request_log);
  auto task = runtime::spawn(machine.rt(), verify_sidecar_takeover(queries, local.settings));
  ASSERT_TRUE(service_saw("/installation"));
  ASSERT_TRUE(clock->wait_for_timers(2));  // the check's second and the request's own limit
  // Ends the check's own second. The check then turns to the service manager, whose record says
  // Running, hence the same text that ensure_service_stopped gives for state 4: a silent service
  // is not taken for a stopped one.
  clock->advance(std::chrono::seconds(1));
  auto silent = runtime::block_on(machine.rt(), task.join());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().full(), "service is Running; Sidecar fallback requires a stopped service");
}

}  // namespace
}  // namespace tolvane::service_client
