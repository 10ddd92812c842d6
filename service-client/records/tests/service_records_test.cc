/*
 * Pins the JSON that the reply readers accept or refuse and the exact text that the request
 * writers produce. Reader cases go through verdict, which reduces results of different types to
 * one string, so that tables can mix accepted and refused bodies. Refusals are compared by prefix,
 * because the error text goes on to give a position. Writer cases compare literal text, so a
 * changed key order or a null in place of a missing key fails the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "service-client/records/service-replies.h"
#include "service-client/records/service-requests.h"

namespace tolvane::service_client::records {
namespace {

// A reader's verdict on one body: "ok" or the error's text.
template <class F>
std::string verdict(F read, std::string_view body) {
  // The value itself is dropped here: "ok" proves only that the body was accepted, so the tests
  // read again where the fields matter.
  auto r = read(body);
  return r ? "ok" : r.error().full();
}

// No body here carries data other than null, so these cases exercise the envelope alone and say
// nothing of the version record inside it.
TEST(ServiceProtocolRecords, TheEnvelopeAndItsIntegers) {
  auto version = [](std::string_view b) { return read_version_response(b); };
  struct Case {
    std::string body;
    std::string expected;  // "ok", or the start of the error
  } cases[] = {
      {R"({"code":65535,"message":"m"})", "ok"},
      {R"({"code":65536,"message":"m"})", "invalid value: integer `65536`, expected u16"},
      {R"({"code":-1,"message":"m"})", "invalid value: integer `-1`, expected u16"},
      {R"({"code":0.0,"message":"m"})", "invalid type: floating point `0.0`, expected u16"},
      {R"({"message":"m"})", "missing field `code`"},
      {R"({})", "missing field `code`"},
      {R"({"code":0})", "missing field `message`"},
      {R"({"code":0,"code":1,"message":"m"})", "duplicate field `code`"},
      {R"({"code":0,"message":"m","extra":{"x":[1,2]},"data":null})", "ok"},
      {"{\"code\":0,\"message\":\"m\"}\r\n\n", "ok"},
      {R"({"code":0,"message":"m"} {"code":0})", "trailing characters"},
      {R"({"code":0,"message":"m"}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[]", "invalid type: sequence, expected struct Response"},
  };
  // The table walks the edges of a 16-bit code: 65535 passes, 65536 and -1 are refused by value,
  // and 0.0 is refused by type although it equals a whole number. An empty object lacks both
  // members, and the error names code because it is declared first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(verdict(version, c.body).starts_with(c.expected)) << verdict(version, c.body);
  }
  // A nonzero code with null data is still a successful read, so a caller has to look at both the
  // code and the optional before using the data.
  auto read = read_version_response(R"({"code":7,"message":"busy","data":null})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->code, 7);
  EXPECT_FALSE(read->data.has_value());
}

TEST(ServiceProtocolRecords, StatusMembersRequiredOptionalAndTheirWidths) {
  auto status = [](std::string_view b) { return read_status_response(b); };
  const std::string head = R"({"code":0,"message":"","data":{"is_active":true,"service_state":)";
  const std::string tail = R"(,"restart_count":2,"desired_core_should_be_running":true,"desired_generation":3,"desired_updated_at":4}})";
  // The state is spliced in as raw JSON, so callers bring their own quotes, and a bare 1 can stand
  // in for a wrong type. Extra members must start with a comma; the tail starts with one too and
  // closes both the data object and the envelope.
  auto body = [&](std::string state, std::string more = "") { return head + state + more + tail; };
  // Nothing extra is passed, so all five optional members are absent and the body must still read.
  EXPECT_EQ(verdict(status, body(R"("RecoveringIpc")")), "ok");
  // 4294967295 is 2^32 - 1, the largest value the field can hold; one more must be refused, not
  // wrapped to 0.
  EXPECT_EQ(verdict(status, body(R"("Running")", R"(,"core_pid":4294967295)")), "ok");
  EXPECT_TRUE(verdict(status, body(R"("Running")", R"(,"core_pid":4294967296)")).starts_with("invalid value: integer `4294967296`, expected u32"));
  // State names match by exact case: "running" is not "Running".
  EXPECT_TRUE(verdict(status, body(R"("running")")).starts_with(
      "unknown variant `running`, expected one of `Starting`, `Running`, `RecoveringCore`, `RecoveringIpc`, `Fatal`"));
  EXPECT_TRUE(verdict(status, body("1")).starts_with("invalid type: integer `1`"));
  // Written out in full because the shared tail always supplies restart_count, the one required
  // member left out here.
  EXPECT_TRUE(verdict(status, R"({"code":0,"message":"","data":{"is_active":true,"service_state":"Running","desired_core_should_be_running":true,"desired_generation":3,"desired_updated_at":4}})")
                  .starts_with("missing field `restart_count`"));

  // The generation is an explicit null and the other four optional members are absent; the single
  // check below expects both forms to read as empty.
  auto read = read_status_response(body(R"("Fatal")", R"(,"active_generation":null)"));
  // The streamed text is evaluated only when the assertion fails, so error() is never called on a
  // result that holds a value.
  ASSERT_TRUE(read.has_value()) << read.error().full();
  const auto& s = *read->data;
  EXPECT_EQ(s.service_state, ServiceState::Fatal);
  EXPECT_FALSE(s.active_generation || s.core_pid || s.core_started_at || s.last_core_exit_reason || s.last_recovery_at);
  EXPECT_EQ(s.restart_count, 2u);
  EXPECT_EQ(s.desired_updated_at, 4u);
}

TEST(ServiceProtocolRecords, InstallationAndCoreVerdictsTaggedAnywhereInTheirObject) {
  // Core a puts its reason before the state tag, and the reason must survive until the tag shows
  // that it is needed. Core b carries a reason that its state has no use for, which is dropped
  // without an error.
  auto read = read_installation_response(
      R"({"code":0,"message":"","data":{"service_sha256":"ab","protocol":{"build_version":"2.7.6","protocol":{"epoch":2,"revision":5},"min_client_revision":5},"core_busy":false,"cores":[
        {"name":"a","availability":{"reason":"unsigned","state":"rejected"}},
        {"name":"b","availability":{"state":"ready","reason":"ignored"}},
        {"name":"c","availability":{"state":"missing"}},
        {"name":"d","availability":{"state":"digest_mismatch"}}]}})");
  ASSERT_TRUE(read.has_value()) << read.error().full();
  const auto& cores = read->data->cores;
  // A fatal assertion, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(cores.size(), 4u);
  EXPECT_EQ(cores[0].availability, CoreAvailability(CoreRejected{"unsigned"}));
  EXPECT_EQ(cores[1].availability, CoreAvailability(CoreReady{}));
  EXPECT_EQ(cores[2].availability, CoreAvailability(CoreMissing{}));
  EXPECT_EQ(cores[3].availability, CoreAvailability(CoreDigestMismatch{}));
  EXPECT_EQ(read->data->protocol.protocol, (ProtocolVersion{2, 5}));

  auto installation = [](std::string_view b) { return read_installation_response(b); };
  // The availability is inserted as raw JSON; the closing text ends the core, the list, the data
  // and the envelope, in that order.
  auto with_core = [](std::string availability) {
    return R"({"code":0,"message":"","data":{"service_sha256":"ab","protocol":{"build_version":"x","protocol":{"epoch":2,"revision":5},"min_client_revision":5},"core_busy":true,"cores":[{"name":"a","availability":)" +
           availability + "}]}}";
  };
  // The reason is required by the rejected state alone: core c above reads without one. When the
  // tag itself is missing, the error names the tag, even though a reason was found.
  EXPECT_TRUE(verdict(installation, with_core(R"({"state":"rejected"})")).starts_with("missing field `reason`"));
  EXPECT_TRUE(verdict(installation, with_core(R"({"reason":"x"})")).starts_with("missing field `state`"));
  EXPECT_TRUE(verdict(installation, with_core(R"({"state":"ready","state":"ready"})")).starts_with("duplicate field `state`"));
  EXPECT_TRUE(verdict(installation, with_core(R"({"state":"gone"})"))
                  .starts_with("unknown variant `gone`, expected one of `ready`, `missing`, `rejected`, `digest_mismatch`"));
  // A bare string is refused even when it spells a valid state, since the tag has to sit inside an
  // object.
  EXPECT_TRUE(verdict(installation, with_core(R"("ready")")).starts_with("invalid type: string \"ready\", expected internally tagged enum CoreAvailability"));
  EXPECT_EQ(verdict(installation, R"({"code":0,"message":"","data":{"service_sha256":"","protocol":{"build_version":"x","protocol":{"epoch":2,"revision":5},"min_client_revision":5},"cores":[],"core_busy":false}})"), "ok");
}

TEST(ServiceProtocolRecords, OutcomesOfStagingRuntimeFilesAndTheSystemProxy) {
  auto stage = [](std::string_view b) { return read_stage_runtime_response(b); };
  auto file = [](std::string_view b) { return read_runtime_file_response(b); };
  auto proxy = [](std::string_view b) { return read_system_proxy_response(b); };
  auto data = [](std::string d) { return R"({"code":0,"message":"","data":)" + d + "}"; };
  // The readers return different result types, so each case wraps its reader in a function from
  // body to verdict text, which lets one table hold them all.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string data;
    std::string expected;
  } cases[] = {
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"staged","config_path":"/r/c.yaml"})", "ok"},
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"restart_required","reason":{"reason":"core_path_changed"}})", "ok"},
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"restart_required","reason":"core_not_running"})",
       "invalid type: string \"core_not_running\", expected internally tagged enum StageRejection"},
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"restart_required","reason":{"reason":2}})",
       "invalid type: integer `2`, expected variant identifier"},
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"restart_required","reason":{"reason":"runtime_unwritable"}})",
       "missing field `detail`"},
      {[&](auto b) { return verdict(stage, b); }, R"({"outcome":"staged","outcome":"staged","config_path":"x"})",
       "duplicate field `outcome`"},
      // A nested rejection is held to the same rule: a repeated tag or detail is refused, not read
      // as its later value.
      {[&](auto b) { return verdict(stage, b); },
       R"({"outcome":"restart_required","reason":{"reason":"core_not_running","reason":"runtime_unwritable","detail":"d"}})",
       "duplicate field `reason`"},
      {[&](auto b) { return verdict(stage, b); },
       R"({"outcome":"restart_required","reason":{"reason":"runtime_unwritable","detail":"a","detail":"b"}})",
       "duplicate field `detail`"},
      {[&](auto b) { return verdict(stage, b); }, "null", "ok"},
      {[&](auto b) { return verdict(file, b); }, R"({"outcome":"chunk","hex":"","len":0,"mtime_ns":0})", "ok"},
      {[&](auto b) { return verdict(file, b); }, R"({"outcome":"chunk","hex":"","len":-1,"mtime_ns":0})",
       "invalid value: integer `-1`, expected u64"},
      {[&](auto b) { return verdict(file, b); }, R"({"outcome":"chunk","hex":"","len":1,"mtime_ns":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {[&](auto b) { return verdict(file, b); }, R"({"outcome":"chunk","len":1})", "missing field `hex`"},
      {[&](auto b) { return verdict(file, b); }, R"({"outcome":"absent","hex":"00"})", "ok"},
      {[&](auto b) { return verdict(proxy, b); }, R"({"status":"applied","message":"x"})", "ok"},
      {[&](auto b) { return verdict(proxy, b); }, R"({"status":"Applied"})",
       "unknown variant `Applied`, expected one of `not_requested`, `applied`, `direct_fallback`"},
      {[&](auto b) { return verdict(proxy, b); }, R"({"status":"direct_fallback"})", "missing field `message`"},
  };
  // In the restart cases the name "reason" occurs at two levels: as a member of the outcome, and
  // inside it as the tag of the rejection. A plain string at the outer level is therefore a type
  // error. Members that belong to another alternative are skipped, as with hex on an absent file
  // or message on an applied proxy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The body is a temporary that lives until the end of this statement; the verdict is a string
    // of its own, so it outlasts the body.
    auto got = c.read(data(c.data));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // Null passes as envelope data because that member is optional; read alone, the outcome has no
  // empty form to take it.
  EXPECT_FALSE(deserialize_apply_outcome("null").has_value()) << "the proxy outcome itself is never null";
  // 18446744073709551615 is 2^64 - 1, which a detour through a double would round and a signed
  // 64-bit integer could not hold. The tag comes second here, so mtime_ns has to be kept until it
  // is seen.
  auto chunk = read_runtime_file_response(data(R"({"mtime_ns":18446744073709551615,"outcome":"chunk","hex":"0aff","len":2})"));
  ASSERT_TRUE(chunk.has_value()) << chunk.error().full();
  // Comparing whole variants checks the alternative and its three fields at once; the hex stays as
  // text, four digits for a len of 2.
  EXPECT_EQ(*chunk->data, RuntimeFileOutcome(RuntimeFileChunk{"0aff", 2, 18446744073709551615ull}));
}

TEST(ServiceProtocolRecords, ControlRepliesCarryNoData) {
  // The second body shows that a nonzero code does not make the read fail.
  for (std::string body : {R"({"code":0,"message":"ok"})", R"({"code":1002,"message":"lost","data":null})"})
    EXPECT_TRUE(read_control_response(body).has_value()) << body;
  for (std::string body : {R"({"code":0,"message":"ok","data":{}})", R"({"code":0,"message":"ok","data":true})"})
    EXPECT_FALSE(read_control_response(body).has_value()) << body;
  auto logs = read_logs_response(R"({"code":0,"message":"","data":["a","b"]})");
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs->data, (std::vector<std::string>{"a", "b"}));
}

TEST(ServiceProtocolRecords, BodiesListEveryKeyInByteOrder) {
  OwnerCredentials credentials{WindowsIdentity{"S-1-22-1-1000"}, "/home/u/.local/share/x", std::string(64, 'a')};
  ServiceRequest status{credentials, std::nullopt, std::monostate{}};
  // The whole text is compared, which also proves that a missing session leaves no key behind,
  // while the empty payload is written as null.
  EXPECT_EQ(write_service_request(status),
            R"({"credentials":{"app_data_dir":"/home/u/.local/share/x","identity":{"Windows":{"sid":"S-1-22-1-1000"}},"token":")" +
                std::string(64, 'a') + R"("},"payload":null})");

  StartClashRequest start{RuntimeRequest{"mixed-port: 1\n", {}, {}, "/opt/zelto-mihomo"}, std::string(64, 'b'), std::nullopt};
  ServiceRequest started{credentials, OwnerSession{7, "t"}, start};
  auto text = write_service_request(started);
  // The fragment runs from the payload to the last brace, so it fixes session after payload as
  // well as the keys inside. Empty lists must appear as [], and the newline in the YAML as an
  // escape.
  EXPECT_NE(text.find(R"("payload":{"macos_proxy":null,"proposed_session_token":")" + std::string(64, 'b') +
                      R"(","runtime":{"assets":[],"core_path":"/opt/zelto-mihomo","remote_providers":[],"yaml":"mixed-port: 1\n"}},"session":{"generation":7,"token":"t"}})"),
            std::string::npos)
      << text;

  // Covers what the Windows case cannot: gid sorts before uid, a missing token is null, and
  // max_log_files precedes max_log_size although the record declares them the other way round.
  ServiceRequest unix_owner{OwnerCredentials{UnixIdentity{1000, 100}, "/d", std::nullopt},
                            std::nullopt, WriterConfig{"", 10 * 1024, 3}};
  EXPECT_EQ(write_service_request(unix_owner),
            R"({"credentials":{"app_data_dir":"/d","identity":{"Unix":{"gid":100,"uid":1000}},"token":null},"payload":{"directory":"","max_log_files":3,"max_log_size":10240}})");

  auto proxy = [&](SystemProxyRequest p) {
    auto t = write_service_request(ServiceRequest{credentials, std::nullopt, p});
    // Cuts off the credentials, which are the same each time. With no session the payload comes
    // last, so the expected texts end in two braces: the payload's and the envelope's.
    return t.substr(t.find("\"payload\":"));
  };
  EXPECT_EQ(proxy(ProxyDisabled{}), R"("payload":{"mode":"disabled"}})");
  // The builder sets mode first, yet bypass leads on the wire; the port is the 16-bit maximum and
  // is written as a number.
  EXPECT_EQ(proxy(ProxyGlobal{"127.0.0.1", 65535, "localhost"}),
            R"("payload":{"bypass":"localhost","host":"127.0.0.1","mode":"global","port":65535}})");
  EXPECT_EQ(proxy(ProxyPac{"http://127.0.0.1:1/pac"}), R"("payload":{"mode":"pac","url":"http://127.0.0.1:1/pac"}})");

  EXPECT_EQ(write_expected_cores({}), "[]");
  // Keys are sorted inside each object, but the list keeps the caller's order of cores.
  EXPECT_EQ(write_expected_cores({{"zelto-mihomo", std::nullopt}, {"zelto-mihomo-alpha", "ab"}}),
            R"([{"name":"zelto-mihomo","sha256":null},{"name":"zelto-mihomo-alpha","sha256":"ab"}])");
}

}  // namespace
}  // namespace tolvane::service_client::records
