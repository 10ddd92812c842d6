// The pure steps of the core manager: each a table of cases.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/i18n/translate.h"
#include "libs/logging/capture.h"
#include "libs/runtime/sleep.h"
#include "libs/test-support/temp-dir.h"
#include "src/core/manager/service-compat.h"
#include "src/core/manager/sidecar-prep.h"
#include "src/core/manager/tests/manager-fixture.h"
#include "src/utils/core-name.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::core::manager {
namespace {

namespace fs = std::filesystem;

// One check over one pair of names: blanks around a name are forgiven, anything else is refused
// with the setting as it was written.
TEST(CoreManagerCoreNames, CheckedCoreNameTable) {
  // A setting and the name the check must return for it. An unset, empty or blank-only setting
  // gives the default "zelto-mihomo". After trimming, the whole name has to match exactly, so a
  // different case, a suffix such as ".old" or a path in front of a valid name is refused.
  struct Row {
    std::optional<std::string_view> setting;
    std::optional<std::string> core;  // none: refused
  };
  Row rows[] = {{std::nullopt, "zelto-mihomo"},         {"", "zelto-mihomo"},
                {" \t", "zelto-mihomo"},                {"zelto-mihomo", "zelto-mihomo"},
                {" zelto-mihomo-alpha\n", "zelto-mihomo-alpha"}, {"../x", std::nullopt},
                {"zelto-mihomo.old", std::nullopt},      {"Zelto-Mihomo", std::nullopt},
                {"/usr/bin/zelto-mihomo", std::nullopt}};
  for (const auto& row : rows) {
    // An optional without a value cannot be printed, so the unset case gets a marker that sets it
    // apart from the empty string in a failure message.
    SCOPED_TRACE(row.setting.value_or("<unset>"));
    auto r = utils::checked_core_name(row.setting);
    if (row.core) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *row.core);
    } else {
      ASSERT_FALSE(r);
      // Reading the setting without a check works because each refused row has one; the unset row
      // expects a name and takes the other branch. A refused row with no setting would need a
      // different expectation here.
      EXPECT_EQ(r.error().full(), "invalid clash core: " + std::string(*row.setting));
    }
  }
}

// The result is compared as complete text, so key order, indentation and tags count as well as the
// value of enable. A change in how the YAML is written out can fail these rows even when TUN is
// still off.
TEST(SidecarCorePrep, TunIsTurnedOffWhateverShapeItHad) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  };
  // Only a mapping keeps its content: enable is overwritten where it stands, or added after the
  // last key. Null, text and a list are replaced by a mapping that holds just enable: false, in
  // the place tun already had. For example, "tun: [a, b]" before "mode: rule" becomes the new
  // mapping, still before mode.
  Row rows[] = {
      {"missing: appended last", "mixed-port: 7890\nmode: rule\n", "mixed-port: 7890\nmode: rule\ntun:\n  enable: false\n"},
      {"null", "tun: null\nmode: rule\n", "tun:\n  enable: false\nmode: rule\n"},
      {"text", "tun: yes please\nmode: rule\n", "tun:\n  enable: false\nmode: rule\n"},
      {"list", "tun: [a, b]\nmode: rule\n", "tun:\n  enable: false\nmode: rule\n"},
      {"enable true keeps its place and the other keys", "tun:\n  enable: true\n  stack: gvisor\nmode: rule\n",
       "tun:\n  enable: false\n  stack: gvisor\nmode: rule\n"},
      {"no enable: appended in the mapping", "tun:\n  stack: system\n", "tun:\n  stack: system\n  enable: false\n"},
      {"a tag on the mapping stays", "tun: !custom\n  enable: true\n", "tun: !custom\n  enable: false\n"},
      {"a tag on a text goes with it", "tun: !custom on\n", "tun:\n  enable: false\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check_sidecar_tun_config(row.in);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, row.out);
  }
  // Text that does not parse gives an error, so a caller never gets a configuration in which TUN
  // was left undecided.
  EXPECT_FALSE(check_sidecar_tun_config("a: [unclosed\n"));
}

// The notice is added as a new outer layer over the original error. message() then gives the
// translated text to show, while full() still ends with the process name and PID.
TEST(SidecarCorePrep, OnlyARefusalOfASecondCoreBecomesTheAlreadyRunningNotice) {
  std::string notice = i18n::translate("core.alreadyRunning");
  Error core("process zelto-mihomo (PID 42) is still running; refusing a second core");
  auto out = core_already_running_notice(core);
  EXPECT_EQ(out.message(), notice);
  EXPECT_EQ(out.full(), notice + ": " + core.message());
  // The second core name is recognised too, and with another PID.
  Error alpha("process zelto-mihomo-alpha (PID 7) is still running; refusing a second core");
  EXPECT_EQ(core_already_running_notice(alpha).message(), notice);
  // Three near misses: the same sentence about a process that is not one of the two cores, a core
  // name in the wrong case, and a different refusal.
  for (const char* other : {"process clash-zelto-service (PID 9) is still running; refusing a second core",
                            "process ZELTO-MIHOMO (PID 9) is still running; refusing a second core",
                            "another Service or Sidecar owns core execution"}) {
    SCOPED_TRACE(other);
    // Comparing the full text shows that no layer was added, not just that the outer message
    // differs from the notice.
    EXPECT_EQ(core_already_running_notice(Error(other)).full(), other);
  }
  // The refusal inside a chain counts by its own outermost text only.
  Error wrapped = Error("process zelto-mihomo (PID 1) is still running; refusing a second core").context("outer");
  // Here the matching sentence sits one layer down under "outer", so the error passes through
  // without the notice.
  EXPECT_EQ(core_already_running_notice(wrapped).message(), "outer");
}

// The protocol is judged before the core. The rows with code 1 and with no protocol also carry no
// core availability, yet they expect Mismatch and not Unusable.
TEST(CoreManagerServiceCompat, VersionTable) {
  using C = ServiceCompatibility::Kind;
  // Builds a report with code 0, varying only what a row is about. The core counts as ready unless
  // the row says otherwise, so a Mismatch in these rows can only come from the build, epoch,
  // revision or lowest client.
  auto report = [](std::string build, std::uint16_t epoch, std::uint16_t rev, std::uint16_t min,
                   std::optional<CoreAvailability> core = CoreAvailability{CoreAvailability::Kind::Ready, {}}) {
    return ServiceProbeReport{0, "ok", ServiceProtocolInfo{std::move(build), epoch, rev, min}, std::move(core)};
  };
  auto mismatch_text = [](std::string detail) {
    return "Service helper version or protocol mismatch: " + detail +
           ". Choose Reinstall to uninstall the existing service and install the required version";
  };
  // The client's side of the sentence is fixed and only the service's own values vary. The lowest
  // client revision is not part of the text: the row "lowest client 6" fails because 6 is above
  // the client's 5, but its message shows just epoch 2 revision 6.
  auto reports = [&](const char* build, int epoch, int rev) {
    return mismatch_text(fmt::format("client requires service version 2.7.6 with epoch 2 revision >= 5, service "
                                     "reports epoch {} revision {} (build {})",
                                     epoch, rev, build));
  };
  // Shared by three outcomes: a missing core, a digest that differs, and a report that does not
  // list the core at all. Only a rejected core has a text of its own, with the service's reason in
  // it.
  const std::string missing = "the selected approved core is missing or does not match; reinstall the service to repair it";
  struct Row {
    const char* name;
    ServiceProbeReport in;
    C kind;
    std::string message;
  };
  // The build must be equal as a whole string, which "2.7.60" tests against a mere prefix match
  // and "v2.7.6" against a tolerated "v". The epoch must be equal as well, while the revision may
  // be higher: 9 fits and 4 does not.
  std::vector<Row> rows = {
      {"fits", report("2.7.6", 2, 5, 5), C::Compatible, ""},
      {"newer revision, any lowest client", report("2.7.6", 2, 9, 0), C::Compatible, ""},
      {"build 2.7.60", report("2.7.60", 2, 5, 5), C::Mismatch, reports("2.7.60", 2, 5)},
      {"build v2.7.6", report("v2.7.6", 2, 5, 5), C::Mismatch, reports("v2.7.6", 2, 5)},
      {"build 2.7.7", report("2.7.7", 2, 5, 5), C::Mismatch, reports("2.7.7", 2, 5)},
      {"epoch 3", report("2.7.6", 3, 5, 5), C::Mismatch, reports("2.7.6", 3, 5)},
      {"revision 4", report("2.7.6", 2, 4, 0), C::Mismatch, reports("2.7.6", 2, 4)},
      {"lowest client 6", report("2.7.6", 2, 6, 6), C::Mismatch, reports("2.7.6", 2, 6)},
      {"code 1 whatever else", ServiceProbeReport{1, "denied", ServiceProtocolInfo{"2.7.6", 2, 5, 5}, {}}, C::Mismatch,
       mismatch_text("protocol query returned code 1 (denied) while expecting epoch 2")},
      {"no protocol", ServiceProbeReport{0, "", std::nullopt, {}}, C::Mismatch,
       mismatch_text("service did not report protocol information")},
      {"core missing", report("2.7.6", 2, 5, 5, CoreAvailability{CoreAvailability::Kind::Missing, {}}), C::Unusable, missing},
      {"core digest", report("2.7.6", 2, 5, 5, CoreAvailability{CoreAvailability::Kind::DigestMismatch, {}}), C::Unusable, missing},
      {"core not listed", report("2.7.6", 2, 5, 5, std::nullopt), C::Unusable, missing},
      {"core rejected", report("2.7.6", 2, 5, 5, CoreAvailability{CoreAvailability::Kind::Rejected, "unsigned"}), C::Unusable,
       "approved core was rejected: unsigned"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = check_service_version(row.in);
    EXPECT_EQ(v.kind, row.kind);
    EXPECT_EQ(v.message, row.message);
  }
}

// Two outcomes leave the running core in place: a staged runtime, and a refusal that asks to keep
// the core, which fails the operation. The other outcomes all fall back to replacing the core.
TEST(CoreManagerServiceCompat, StagingDecisionTable) {
  using D = StagingDecision::Kind;
  struct Row {
    StageAttempt in;
    D kind;
    // The staged path for KeepStaged and the refusal's detail for FailKeepCore. For ReplaceCore it
    // is empty, since the reason goes to the log instead.
    std::string text;
    std::string log;  // "" for none
  };
  std::vector<Row> rows = {
      {{StageAttempt::Staged{"/run/x.yaml"}}, D::KeepStaged, "/run/x.yaml", ""},
      {{StageAttempt::RestartRequired{{StageRejection::Kind::CoreRestarted, {}}}}, D::ReplaceCore, "",
       "[Core] Service declined to stage the runtime (CoreRestarted); replacing the core instead"},
      {{StageAttempt::RestartRequired{{StageRejection::Kind::RuntimeUnwritable, "disk full"}}}, D::ReplaceCore, "",
       "[Core] Service declined to stage the runtime (RuntimeUnwritable(\"disk full\")); replacing the core instead"},
      {{StageAttempt::NoOwnerSession{}}, D::ReplaceCore, "", ""},
      {{StageAttempt::RefusedKeepCore{"owner mismatch"}}, D::FailKeepCore, "owner mismatch", ""},
      {{StageAttempt::Refused{"busy"}}, D::ReplaceCore, "",
       "[Core] Service refused to stage the runtime (busy); replacing the core instead"},
      {{StageAttempt::Failed{"pipe closed"}}, D::ReplaceCore, "",
       "[Core] Failed to stage the service runtime, replacing the core instead: pipe closed"},
  };
  // The rows are not const because each attempt is moved into the decision; row.in must not be
  // read after that.
  for (auto& row : rows) {
    // A new capture for each row, so that the line count below covers this row's decision alone.
    logging::ScopedCapture logs;
    auto d = staging_decision(std::move(row.in));
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.text, row.text);
    auto lines = logs->lines();
    if (row.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, row.log);
    }
  }
}

class CoreManagerPendingFailures : public ManagerTest {};

// There is one entry per code. Recording a code again replaces its detail and gives it a new
// sequence number, but it stays at its place in the list. An "enable" operation wins over
// "restore" in whichever order the two arrive.
TEST_F(CoreManagerPendingFailures, RecordKeepsOneEntryPerCodeAndSettlesByOperation) {
  using Op = PendingOperation;
  auto& f = manager.pending_failures();
  f.record("SYSPROXY_CORE_NOT_READY", "first", Op::SystemProxyEnable);
  f.record("SYSPROXY_CORE_NOT_READY", "second", Op::SystemProxyRestore);  // keeps "enable"
  f.record("SYSPROXY_SYSTEM_CALL_FAILED", "restore", Op::SystemProxyRestore);
  f.record("SYSPROXY_SYSTEM_CALL_FAILED", "enable", Op::SystemProxyEnable);  // becomes "enable"
  f.record("SYSPROXY_GUARD_STOPPED", "guard", Op::SystemProxyGuard);
  f.record("SYSPROXY_DIRECT_FALLBACK", "restore only", Op::SystemProxyRestore);
  // The sequence counts records, not entries: six calls leave four entries. The first code was
  // recorded as 1 and again as 2, so it shows 2 with the later detail "second" and is still first
  // in the list.
  EXPECT_EQ(f.list_json().dump(),
            R"([{"code":"SYSPROXY_CORE_NOT_READY","detail":"second","operation":"systemProxyEnable","sequence":2},)"
            R"({"code":"SYSPROXY_SYSTEM_CALL_FAILED","detail":"enable","operation":"systemProxyEnable","sequence":4},)"
            R"({"code":"SYSPROXY_GUARD_STOPPED","detail":"guard","operation":"systemProxyGuard","sequence":5},)"
            R"({"code":"SYSPROXY_DIRECT_FALLBACK","detail":"restore only","operation":"systemProxyRestore","sequence":6}])");
  // Each record sends an event, including the two that only replaced an entry.
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 6u);

  f.clear(Op::SystemProxyRestore);  // only restore failures
  // Just the entry whose operation is still "restore" went. The code recorded first as restore and
  // then as enable stays, as its operation is now enable.
  ASSERT_EQ(f.list().size(), 3u);
  f.clear(Op::SystemProxyGuard);  // settles nothing: no event
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 7u);
  // Removes both enable entries in one call and sends one event, the eighth.
  f.clear(Op::SystemProxyDisable);  // all but the guard's
  ASSERT_EQ(f.list().size(), 1u);
  EXPECT_EQ(f.list()[0].code, "SYSPROXY_GUARD_STOPPED");
  // A guard entry is removed only through this call, which sends the ninth event. The repeat below
  // finds nothing to remove and sends none.
  f.clear_guard_failures();
  EXPECT_TRUE(f.list().empty());
  f.clear_guard_failures();
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 9u);
}

// A registry change is still sent while the program exits; the Sidecar failure's is not.
TEST_F(CoreManagerPendingFailures, WhileExitingOnlyTheRegistryIsAnnounced) {
  // This flag is set through a static call and not on this test's manager, so it is put back at
  // the end for the tests that run after it.
  notify::Handle::set_exiting(true);
  manager.pending_failures().record("SYSPROXY_CORE_NOT_READY", "on the way out", PendingOperation::SystemProxyRestore);
  (void)manager.sidecar_failure().record(Error("core failed"));
  // Two failures were recorded under the flag, and the one event belongs to the registry.
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 1u);
  // The failure itself is still stored and counted while exiting; only its event is held back.
  EXPECT_EQ(manager.sidecar_failure().revision(), 1u);
  notify::Handle::set_exiting(false);
}

// The revision rises by one for each change of the stored failure, and each change sends one
// event, so both counts move together here.
TEST_F(CoreManagerPendingFailures, SidecarFailureRevisions) {
  auto& f = manager.sidecar_failure();
  EXPECT_EQ(f.to_json().dump(), R"({"revision":0,"detail":null})");
  (void)f.record(Error("spawn failed").context("Sidecar start failed"));
  // The optional second argument is the reason the service core was rejected. It puts both causes
  // into one text, the service's first, and the result is returned as well as stored.
  auto wrapped = f.record(Error("readiness timed out"), std::string("digest mismatch"));
  EXPECT_EQ(wrapped.full(), "Service core rejected: digest mismatch; Sidecar fallback failed: readiness timed out");
  EXPECT_EQ(f.to_json().dump(),
            R"({"revision":2,"detail":"Service core rejected: digest mismatch; Sidecar fallback failed: readiness timed out"})");
  f.clear();
  f.clear();  // nothing stored: no change, no event
  // Two records and the first clear make 3. Clearing raises the revision and does not reset it to
  // 0, so a reader can tell a cleared failure from the initial state.
  EXPECT_EQ(f.revision(), 3u);
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 3u);

  // A system-proxy error, also under a context layer, stays out.
  (void)f.record(utils::sysproxy_error(utils::SysproxyError::CoreNotReady));
  (void)f.record(utils::sysproxy_error_over(Error("setter failed"), utils::SysproxyError::SystemCallFailed).context("clear"));
  // Neither error was stored, so the revision and the event count stay at 3. The second one shows
  // that the whole chain is searched, as its outermost layer is just "clear".
  EXPECT_EQ(f.revision(), 3u);
  EXPECT_EQ(count_events("zelto://pending-failures-changed"), 3u);
}

}  // namespace
}  // namespace tolvane::core::manager
