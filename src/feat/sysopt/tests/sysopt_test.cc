// The system-proxy state over the stand-in proxy calls and a temporary key store, in virtual time:
// the pending-failure rules, apply in each mode with the guard, its failures and the forced off,
// the clear with its retries, the slow guard and two clears at once, the guard refresh, and the
// wait for a write to end.
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "libs/test-support/clock-waits.h"
#include "platform/internet-settings/standin-proxy-api.h"
#include "platform/registry/key-store.h"
#include "src/feat/sysopt/proxy-control.h"
#include "src/feat/sysopt/sysopt.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::feat::sysopt {
namespace {

namespace is = platform::internet_settings;
namespace reg = platform::registry;
using namespace std::chrono_literals;
using Op = SysproxyOperation;

// The stand-in's calls with two faults of its own: reads that wait until released (a guard whose
// check is slow while writers go on) and writes that throw (a failure that is no system call).
class GatedApi final : public ProxyApi {
 public:
  // Tests set call failures, hold writes and read the call list on this inner object directly.
  std::shared_ptr<is::StandInProxyApi> inner = std::make_shared<is::StandInProxyApi>();

  void hold_reads(bool hold) {
    std::lock_guard lock(mu_);
    hold_reads_ = hold;
    // `wait_read_held` and the parked reads share one condition variable, so every waiter has to
    // be woken to test its own condition.
    cv_.notify_all();
  }
  // The 10 s are real time, not the manual clock, so a guard that never reads fails the test and
  // does not hang it. The counter also rises for a read passing straight through, so ask this
  // after `hold_reads(true)`.
  bool wait_read_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reads_held_ > 0; });
  }
  // Atomic because the test thread sets it while writes run on the blocking pool.
  std::atomic<bool> throw_on_write{false};

  // Holding at the open parks a check before it has read any value. The mutex is released before
  // the inner call.
  std::uint32_t open_internet_settings(KeyHandle& key) override {
    {
      std::unique_lock lock(mu_);
      ++reads_held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_reads_; });
      --reads_held_;
    }
    return inner->open_internet_settings(key);
  }
  std::optional<is::RegistryValue> query_value(KeyHandle key, std::string_view name) override {
    return inner->query_value(key, name);
  }
  void close_key(KeyHandle key) override { inner->close_key(key); }
  // The inner call goes first, so a write that throws still appears in the call list; tests count
  // on this to see how many writes were tried.
  std::uint32_t set_per_connection(const is::PerConnectionOptions& options) override {
    auto code = inner->set_per_connection(options);
    if (throw_on_write) throw std::runtime_error("Input/output error (os error 5)");
    return code;
  }
  std::uint32_t set_notification(std::uint32_t option) override { return inner->set_notification(option); }
  std::uint32_t ras_enum_entries(is::RasEntryName* e, std::uint32_t& bytes, std::uint32_t& count) override {
    return inner->ras_enum_entries(e, bytes, count);
  }
  bool process_heap(std::uint32_t& error) override { return inner->process_heap(error); }
  void* heap_alloc(std::size_t bytes) override { return inner->heap_alloc(bytes); }
  bool heap_free(void* memory, std::uint32_t& error) override { return inner->heap_free(memory, error); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_reads_ = false;
  int reads_held_ = 0;
};

// Settings and ports the test can change while tasks read them on the runtime's threads.
class TestServices : public SysoptServices {
 public:
  runtime::Task<ProxySettings> latest_settings() override {
    ProxySettings copy;
    {
      // The copy is made in its own scope so that the mutex is free before the coroutine returns.
      std::lock_guard lock(mu);
      copy = settings;
    }
    co_return copy;
  }
  runtime::Task<std::uint16_t> effective_mixed_port() override { co_return mixed_port.load(); }
  Result<std::uint16_t> embedded_server_port() override {
    if (server_port == 0) return fail("embedded server port is not initialized");
    return server_port.load();
  }
  void set(bool enable, bool pac, bool guard, std::string host = "127.0.0.1") {
    std::lock_guard lock(mu);
    settings.apply.enable_system_proxy = enable;
    settings.apply.proxy_auto_config = pac;
    settings.apply.enable_proxy_guard = guard;
    settings.apply.proxy_host = std::move(host);
  }

  std::mutex mu;
  ProxySettings settings;
  std::atomic<std::uint16_t> mixed_port{7897};
  std::atomic<std::uint16_t> server_port{33331};
};

// A failing call: every field that is set must match.
is::CallFailure failing(std::optional<std::string> connection, std::optional<std::size_t> index) {
  is::CallFailure f;
  f.connection = std::move(connection);
  f.index = index;
  return f;
}

// An error as the clear's retry sees it: a failed system call of the setter.
Error system_call_failure() {
  return utils::sysproxy_error_over(Error("Windows system call failed: Access is denied. (os error 5)"),
                                    utils::SysproxyError::SystemCallFailed);
}

class SystemProxyControl : public ::testing::Test {
 protected:
  // Held reads and writes are released first, since a thread still parked in one could keep the
  // runtime's shutdown from ending. The previous shared runtime is put back before this one shuts
  // down.
  ~SystemProxyControl() override {
    gated->hold_reads(false);
    gated->inner->hold_writes(false);
    sysopt.reset();
    runtime::install_shared(previous);
    rt->shutdown();
  }

  // Declaration order matters in this fixture: `config_home` needs `dir`, `previous` needs `rt`,
  // `api` needs `gated`, and `sysopt` needs the three objects above it.
  test_support::TempDir dir{"tvn-sysopt"};
  // The key store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path / "config").string()};
  logging::ScopedCapture log;
  runtime::ScopedManualClock manual;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(3));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  std::shared_ptr<GatedApi> gated = std::make_shared<GatedApi>();
  // Refers into `gated->inner`, so a test must not replace that pointer.
  is::StandInProxyApi& api = *gated->inner;
  std::shared_ptr<PendingFailures> failures = std::make_shared<PendingFailures>();
  std::shared_ptr<TestServices> services = std::make_shared<TestServices>();
  std::shared_ptr<Sysopt> sysopt = std::make_shared<Sysopt>(gated, failures, services);

  template <class T>
  auto run(runtime::Task<T> task) {
    // Blocks the test thread until the task ends. A task that will park on the manual clock has to
    // be spawned instead, because this thread is the one that advances the time.
    return runtime::block_on(*rt, std::move(task));
  }
  Status apply() { return run(proxy_control::apply(*sysopt)); }
  // The scope decides under which operation failures are recorded and settled; the plain `apply`
  // above has no scope and counts as a restore.
  Status apply_as(Op op) { return run(notify::with_notification_scope(op, proxy_control::apply(*sysopt))); }
  // A failed assertion returns from this helper alone; the calling test goes on.
  void refresh() { ASSERT_TRUE(run(sysopt->refresh_guard())); }

  // The default connection's per-connection flags, in the order written.
  std::vector<std::uint32_t> default_flags(std::size_t from = 0) {
    // `from` is an index into the whole call list, not into the default connection's writes. Take
    // `api.calls().size()` before a step to see just the flags that step wrote.
    std::vector<std::uint32_t> out;
    auto calls = api.calls();
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].call == "per_connection" && !calls[i].connection) out.push_back(calls[i].flags);
    return out;
  }
  std::optional<reg::Value> value(std::string_view name) {
    // The outer result says whether the read worked, the inner optional whether the value exists.
    // A failed read marks the test as failed and then looks like an absent value.
    auto v = reg::get_value(reg::Hive::CurrentUser, is::kInternetSettingsKey, name);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  std::optional<std::string> text(std::string_view name) {
    auto v = value(name);
    if (!v) return std::nullopt;
    return reg::text_of_utf16(v->bytes);
  }
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    // Gives strings such as "SYSPROXY_SYSTEM_CALL_FAILED/systemProxyEnable", so one comparison
    // checks code, operation and number of entries.
    for (const auto& f : failures->list()) out.push_back(f.code + "/" + std::string(notify::system_proxy_operation_name(f.operation)));
    return out;
  }
  std::size_t count_log(std::string_view text) {
    std::size_t n = 0;
    // Adds 1 for each line that holds the text, however often it occurs in that line.
    for (const auto& l : log->lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }
  // Starts the guard over a fixed record and holds its first check inside its read.
  void start_slow_guard() {
    // The apply comes before the hold, as it must finish and give the guard a record to watch.
    // `refresh` still returns while the check is parked, because the guard leaves `Pending` before
    // its read ends.
    services->set(true, false, true);
    ASSERT_TRUE(apply());
    gated->hold_reads(true);
    refresh();
    ASSERT_TRUE(gated->wait_read_held());
  }
};

TEST_F(SystemProxyControl, FailuresAreRecordedUnderTheirCodeAndOperation) {
  // A system-proxy layer over a setter's failure is found and recorded with the whole chain.
  Error layered = system_call_failure().context("clear failed");
  EXPECT_TRUE(record_sysproxy_failure(*failures, Op::SystemProxyEnable, layered));
  ASSERT_EQ(failures->list().size(), 1u);
  EXPECT_EQ(failures->list()[0].detail, layered.full());
  // The stored entry carries the extra context "clear failed" and this error does not, yet it
  // counts as pending: differing text is no obstacle, a different code is.
  EXPECT_TRUE(is_sysproxy_failure_pending(*failures, system_call_failure()));
  EXPECT_FALSE(is_sysproxy_failure_pending(*failures, utils::sysproxy_error(utils::SysproxyError::CoreNotReady)));

  // A restore over an enable keeps the enable; the guard's replaces it; sequences run on.
  EXPECT_TRUE(record_sysproxy_failure(*failures, Op::SystemProxyRestore, system_call_failure()));
  EXPECT_EQ(codes(), std::vector<std::string>{"SYSPROXY_SYSTEM_CALL_FAILED/systemProxyEnable"});
  // Read after the restore was recorded, so the plus one below shows that the guard's entry took
  // the very next number.
  const auto first = failures->list()[0].sequence;
  EXPECT_TRUE(record_sysproxy_failure(*failures, Op::SystemProxyGuard, system_call_failure()));
  EXPECT_EQ(codes(), std::vector<std::string>{"SYSPROXY_SYSTEM_CALL_FAILED/systemProxyGuard"});
  EXPECT_EQ(failures->list()[0].sequence, first + 1);

  // A chain without one, and the partial-write marker alone, record nothing.
  EXPECT_FALSE(record_sysproxy_failure(*failures, Op::SystemProxyEnable, Error("plain")));
  EXPECT_FALSE(record_sysproxy_failure(*failures, Op::SystemProxyEnable, utils::mark_partial_write(Error("plain"))));
  EXPECT_FALSE(is_sysproxy_failure_pending(*failures, Error("plain")));
  EXPECT_EQ(failures->list().size(), 1u);

  // The task's operation comes from its notification scope.
  EXPECT_EQ(run([]() -> runtime::Task<Op> { co_return task_operation(); }()).value(), Op::SystemProxyRestore);
  EXPECT_EQ(run(notify::with_notification_scope(Op::SystemProxyDisable,
                                                      []() -> runtime::Task<Op> { co_return task_operation(); }()))
                .value(),
            Op::SystemProxyDisable);
}

// Each apply writes the default connection twice: first the flags 1, which turn the other mode
// off, then the wanted mode, which is 1 for direct, 3 for the fixed proxy and 13 for PAC.
TEST_F(SystemProxyControl, ApplyMatrix) {
  struct Case {
    bool enable, pac, guard;
    std::vector<std::uint32_t> flags;  // default connection, in write order
    std::uint32_t proxy_enable;
    bool auto_config;
    int guard_kind;  // 0 None, 1 Sysproxy, 2 Autoproxy
  };
  // The rows share one `Sysopt` and one key store, so each also tests the change from the row
  // before: the fifth must remove the `AutoConfigURL` that the fourth left. The second shows that
  // a proxy switched off overrules both the PAC and the guard switch.
  const std::vector<Case> cases = {
      {false, false, false, {1, 1}, 0, false, 0}, {false, true, true, {1, 1}, 0, false, 0},
      {true, true, false, {1, 13}, 0, true, 0},   {true, true, true, {1, 13}, 0, true, 2},
      {true, false, false, {1, 3}, 1, false, 0},  {true, false, true, {1, 3}, 1, false, 1},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("enable {} pac {} guard {}", c.enable, c.pac, c.guard);
    services->set(c.enable, c.pac, c.guard);
    const auto from = api.calls().size();
    ASSERT_TRUE(apply()) << label;
    EXPECT_EQ(default_flags(from), c.flags) << label;
    EXPECT_EQ(value("ProxyEnable"), reg::dword_value(c.proxy_enable)) << label;
    EXPECT_EQ(text("AutoConfigURL").has_value(), c.auto_config) << label;
    if (c.auto_config) {
      EXPECT_EQ(text("AutoConfigURL"), "http://127.0.0.1:33331/commands/pac") << label;
    }
    if (c.proxy_enable) {
      EXPECT_EQ(text("ProxyServer"), "127.0.0.1:7897") << label;
    }

    const ExpectedProxy e = sysopt->expected();
    // Both records are filled in every mode and differ in their `enable` alone. With the proxy and
    // PAC on, the fixed record still holds port 7897 but is off.
    EXPECT_EQ(e.sysproxy, (Sysproxy{"127.0.0.1", sysproxy::default_bypass_list(), 7897, c.enable && !c.pac})) << label;
    EXPECT_EQ(e.autoproxy, (Autoproxy{"http://127.0.0.1:33331/commands/pac", c.enable && c.pac})) << label;
    const GuardType g = sysopt->guard_type();
    // The index of the variant's alternative is compared first; the checks below then compare the
    // record inside it.
    EXPECT_EQ(static_cast<int>(g.index()), c.guard_kind) << label;
    if (c.guard_kind == 1) {
      EXPECT_EQ(g, GuardType(e.sysproxy)) << label;
    }
    if (c.guard_kind == 2) {
      EXPECT_EQ(g, GuardType(e.autoproxy)) << label;
    }
    EXPECT_EQ(sysopt->guard_state(), GuardState::Stopped) << "apply never starts the guard; " << label;
  }

  // The PAC address stays on 127.0.0.1 while the fixed record carries `proxy_host`.
  services->set(true, true, false, "192.168.1.5");
  ASSERT_TRUE(apply());
  EXPECT_EQ(text("AutoConfigURL"), "http://127.0.0.1:33331/commands/pac");
  EXPECT_EQ(sysopt->expected().sysproxy.host, "192.168.1.5");
}

TEST_F(SystemProxyControl, AnIpv6HostIsWrittenInBracketsAndTheGuardSeesNoDrift) {
  services->set(true, false, true, "::1");
  ASSERT_TRUE(apply());
  EXPECT_EQ(text("ProxyServer"), "[::1]:7897");
  auto read = sysproxy::get_system_proxy(api);
  ASSERT_TRUE(read);
  // The brackets belong to the written form only. If the read kept them, the host would differ
  // from the expected "::1" and the guard would take its own setting for drift.
  EXPECT_EQ(read->host, "::1");
  EXPECT_EQ(read->port, 7897);

  // Counted after the apply and before the guard starts, so any write by the first check would
  // raise the number.
  const auto writes = default_flags().size();
  refresh();
  ASSERT_TRUE(manual->wait_for_timers(1)) << "the guard parked after its first check";
  EXPECT_EQ(sysopt->guard_state(), GuardState::Running);
  EXPECT_EQ(default_flags().size(), writes) << "the first check found what was written";
  EXPECT_TRUE(log->contains("Updating system proxy with duration: 30 seconds"));

  // Drift is written back at the next tick.
  ASSERT_TRUE(reg::set_string(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyServer", "10.0.0.9:8080"));
  // 30 s is the interval used when the settings name none. Waiting for the timer afterwards makes
  // sure the guard has finished that check and parked again before the value is read.
  manual->advance(30s);
  ASSERT_TRUE(manual->wait_for_timers(1));
  EXPECT_EQ(text("ProxyServer"), "[::1]:7897");
}

TEST_F(SystemProxyControl, ApplyWithoutTheServerPortStoresNothing) {
  // The PAC record is filled in even for a fixed proxy, so a missing port ends the apply before it
  // stores records or makes a call.
  services->server_port = 0;
  services->set(true, false, true);  // also when no PAC is wanted
  const Status applied = apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().full(), "embedded server port is not initialized");
  EXPECT_EQ(sysopt->expected(), ExpectedProxy{});
  EXPECT_TRUE(api.calls().empty());
  EXPECT_TRUE(failures->list().empty());
}

TEST_F(SystemProxyControl, SuccessSettlesTheOperationsPendingFailures) {
  record_sysproxy_failure(*failures, Op::SystemProxyRestore, system_call_failure());
  record_sysproxy_failure(*failures, Op::SystemProxyGuard, utils::sysproxy_error(utils::SysproxyError::GuardStopped, "x"));
  services->set(false, false, false);
  // Run without a scope, so this apply settles the restore's entry.
  ASSERT_TRUE(apply());
  EXPECT_EQ(codes(), std::vector<std::string>{"SYSPROXY_GUARD_STOPPED/systemProxyGuard"}) << "the guard's stay";

  record_sysproxy_failure(*failures, Op::SystemProxyEnable, system_call_failure());
  ASSERT_TRUE(apply()) << "a restore does not settle an enable";
  EXPECT_EQ(failures->list().size(), 2u);
  // The pending entry was recorded under an enable, so this shows that a successful disable
  // settles it as well.
  ASSERT_TRUE(apply_as(Op::SystemProxyDisable));
  EXPECT_EQ(codes(), std::vector<std::string>{"SYSPROXY_GUARD_STOPPED/systemProxyGuard"});
}

TEST_F(SystemProxyControl, ASecondWriteFailureTurnsTheProxyOffAndLeavesTheGuardWatchingNothing) {
  services->set(true, false, true);
  ASSERT_TRUE(apply());
  refresh();
  ASSERT_TRUE(manual->wait_for_timers(1));

  // Fixed mode writes PAC off (calls n … n+2), then the fixed proxy (call n+3), which fails.
  const auto from = api.calls().size();
  // Matching by index hits a single call, so the forced off that follows goes through.
  api.fail_call(failing(std::nullopt, from + 3));
  const Status applied = apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), utils::kSysproxyPartialWrite);
  // The 1 turned PAC off, the 3 is the fixed write that failed but is still listed, and the last
  // two are the forced off.
  EXPECT_EQ(default_flags(from), (std::vector<std::uint32_t>{1, 3, 1, 1})) << "both turned off after the failed write";
  EXPECT_EQ(value("ProxyEnable"), reg::dword_value(0));
  EXPECT_EQ(sysopt->guard_type(), GuardType{});
  EXPECT_EQ(sysopt->guard_state(), GuardState::Stopped);
  EXPECT_TRUE(failures->list().empty()) << "no system-proxy error in the chain, nothing recorded";
}

TEST_F(SystemProxyControl, AFirstWriteFailureRestartsAnActiveGuardWithItsType) {
  services->set(true, false, true);
  ASSERT_TRUE(apply());
  const GuardType before = sysopt->guard_type();
  refresh();
  ASSERT_TRUE(manual->wait_for_timers(1));

  // Switching to PAC makes the new guard type differ from the old one, so an apply that had
  // replaced it would show.
  services->set(true, true, true);
  // The current size is the index of the next call, so the apply's very first write fails and
  // nothing has changed yet.
  api.fail_call(failing(std::nullopt, api.calls().size()));
  const Status applied = apply();
  ASSERT_FALSE(applied);
  // `rfind` with position 0 tests the start of the text: the setter's error comes first, with no
  // partial-write marker before it.
  EXPECT_EQ(applied.error().full().rfind("Windows system call failed: ", 0), 0u) << applied.error().full();
  EXPECT_FALSE(utils::has_partial_write(applied.error()));
  EXPECT_EQ(sysopt->guard_type(), before);
  // The restarted guard may still be pending or already running here, so the test rules out
  // `Stopped` and names no exact state.
  EXPECT_NE(sysopt->guard_state(), GuardState::Stopped) << "started again";
  EXPECT_EQ(sysopt->expected().autoproxy.enable, true) << "the records stay the new ones";
}

TEST_F(SystemProxyControl, AGuardCheckPastTheLimitDoesNotStopTheWrite) {
  start_slow_guard();
  services->set(false, false, false);
  // Spawned, since the apply parks on virtual time that this thread has to advance.
  auto applying = runtime::spawn(*rt, proxy_control::apply(*sysopt));
  ASSERT_TRUE(manual->wait_for_timers(1)) << "the apply waits for the guard's check";
  EXPECT_EQ(value("ProxyEnable"), reg::dword_value(1));
  // Exactly `kGuardWaitLimit`; the check is still held, so it is the timeout that lets the apply
  // go on.
  manual->advance(10s);
  EXPECT_TRUE(run(applying.join()));
  EXPECT_EQ(value("ProxyEnable"), reg::dword_value(0)) << "written while the check still runs";
  gated->hold_reads(false);
}

TEST_F(SystemProxyControl, AClearRetriesFailedSystemCallsAndRecordsTheFailure) {
  // No index is given, so the failure is not used up by one call and meets all three attempts.
  api.fail_call(failing("", std::nullopt));
  auto clearing = runtime::spawn(*rt, notify::with_notification_scope(Op::SystemProxyDisable, proxy_control::clear(*sysopt)));
  // Three attempts have two pauses between them. The writes add up to 2, then 4, and reach 6 after
  // the loop.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(manual->wait_for_timers(1)) << "the pause after attempt " << attempt;
    EXPECT_EQ(default_flags().size(), 2u * attempt) << "both off-writes of each attempt, then the pause";
    manual->advance(100ms);
  }
  const Status cleared = run(clearing.join());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(default_flags().size(), 6u);
  EXPECT_EQ(utils::sysproxy_code_of(cleared.error()), "SYSPROXY_SYSTEM_CALL_FAILED");
  EXPECT_TRUE(log->contains("clearing the system proxy failed (attempt 1/3); retrying: "));
  EXPECT_TRUE(log->contains("clearing the system proxy failed (attempt 2/3); retrying: "));
  // The last attempt has no retry to announce; its error is the clear's answer.
  EXPECT_FALSE(log->contains("(attempt 3/3)"));
  // Each attempt warns for both writes, global proxy first.
  EXPECT_EQ(count_log("failed to turn the global proxy off: Windows system call failed: "), 3u);
  EXPECT_EQ(count_log("failed to turn the PAC off: "), 3u);
  EXPECT_EQ(codes(), std::vector<std::string>{"SYSPROXY_SYSTEM_CALL_FAILED/systemProxyDisable"});
  EXPECT_FALSE(sysopt->clearing());
}

TEST_F(SystemProxyControl, AClearFailingOtherwiseTriesOnceAndRecordsNothing) {
  gated->throw_on_write = true;
  // The hook silences the report of the exception thrown on the blocking pool, and the lambda
  // limits it to this one clear.
  const Status cleared = [&] {
    ScopedPanicHook quiet([](const PanicInfo&) {});
    return run(proxy_control::clear(*sysopt));
  }();
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().full().find("Input/output error"), std::string::npos) << cleared.error().full();
  // One write, not two: the exception leaves `disable_sysproxy_blocking` before its second setter
  // runs. The failure is not marked as a system call, so no retry follows.
  EXPECT_EQ(default_flags().size(), 1u);
  EXPECT_FALSE(log->contains("retrying"));
  EXPECT_TRUE(failures->list().empty());
}

TEST_F(SystemProxyControl, AClearPastASlowGuardWritesOffTwice) {
  start_slow_guard();
  const auto from = api.calls().size();
  auto clearing = runtime::spawn(*rt, proxy_control::clear(*sysopt));
  ASSERT_TRUE(manual->wait_for_timers(1));
  // Ends the first wait. The clear then writes both settings off and waits for the guard again,
  // since a check that is still running could write the old record back.
  manual->advance(10s);
  ASSERT_TRUE(manual->wait_for_timers(1)) << "the second wait";
  EXPECT_EQ(default_flags(from), (std::vector<std::uint32_t>{1, 1}));
  manual->advance(10s);
  ASSERT_TRUE(run(clearing.join()));
  EXPECT_EQ(default_flags(from), (std::vector<std::uint32_t>{1, 1, 1, 1}));
  // The count goes by substring, so the line ending in "; disabling anyway" is counted with the
  // two from `stop_guard_and_wait`.
  EXPECT_EQ(count_log("the system proxy guard did not finish within 10s"), 3u) << "two waits and the step's own";
  EXPECT_TRUE(log->contains("the system proxy guard did not finish within 10s; disabling anyway"));
  EXPECT_FALSE(sysopt->expected().sysproxy.enable);
  gated->hold_reads(false);
}

TEST_F(SystemProxyControl, TwoClearsWriteOnceAndShareTheOutcome) {
  // Both rounds use the same `Sysopt`, so the second also shows that the first gave up the lead.
  // The loop variable hides the helper function of the same name.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the first fails" : "the first succeeds");
    ScopedPanicHook quiet([](const PanicInfo&) {});
    gated->throw_on_write = failing;
    // Holding the write keeps the first clear running for as long as the second needs to arrive
    // and join it.
    api.hold_writes(true);
    const auto from = api.calls().size();
    auto first = runtime::spawn(*rt, proxy_control::clear(*sysopt));
    ASSERT_TRUE(api.wait_held(1));
    auto second = runtime::spawn(*rt, proxy_control::clear(*sysopt));
    // Polls in real time, for at least 10 s before giving up, because a follower sets no timer
    // that the manual clock could wait for.
    for (int i = 0; i < 10000 && sysopt->clear_follower_count() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sysopt->clear_follower_count(), 1u);
    EXPECT_FALSE(second.is_finished()) << "it waits for the first";
    api.hold_writes(false);
    const Status a = run(first.join());
    const Status b = run(second.join());
    EXPECT_EQ(a.has_value(), !failing);
    // Compares the errors too, so a follower that merely failed in its own way would not pass.
    EXPECT_EQ(a, b);
    EXPECT_EQ(default_flags(from).size(), failing ? 1u : 2u) << "only the first wrote";
    EXPECT_FALSE(sysopt->clearing());
  }
}

TEST_F(SystemProxyControl, RefreshFollowsTheSettings) {
  record_sysproxy_failure(*failures, Op::SystemProxyGuard, utils::sysproxy_error(utils::SysproxyError::GuardStopped, "x"));
  // The guard switch is on but the proxy is off, and the proxy decides: the log names the proxy,
  // not the guard.
  services->set(false, false, true);
  refresh();
  EXPECT_TRUE(log->contains("System proxy is disabled."));
  EXPECT_EQ(sysopt->guard_state(), GuardState::Stopped);
  EXPECT_TRUE(failures->list().empty()) << "the guard's failures are settled";

  services->set(true, false, false);
  refresh();
  EXPECT_TRUE(log->contains("System proxy guard is disabled."));

  services->set(true, false, true);
  {
    // `set` does not touch the duration, so it is written here directly, under the mutex that
    // `latest_settings` takes.
    std::lock_guard lock(services->mu);
    services->settings.guard_duration_secs = 5;
  }
  // The apply has to come first: it gives the guard its record, while the refresh sets the
  // interval and starts it.
  ASSERT_TRUE(apply());
  refresh();
  EXPECT_TRUE(log->contains("Updating system proxy with duration: 5 seconds"));
  ASSERT_TRUE(manual->wait_for_timers(1));
  EXPECT_EQ(sysopt->guard_state(), GuardState::Running);
  ASSERT_TRUE(reg::set_string(reg::Hive::CurrentUser, is::kInternetSettingsKey, "ProxyServer", "10.0.0.9:8080"));
  // 5 s would not reach a check at the default 30 s, so the restored value proves the new
  // interval.
  manual->advance(5s);
  ASSERT_TRUE(manual->wait_for_timers(1));
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:7897") << "checked at the new interval";
  // True because the guard is parked on its timer and not inside a check, so it ends without using
  // up the limit.
  EXPECT_TRUE(run(proxy_control::stop_guard(*sysopt)).value());
  EXPECT_EQ(sysopt->guard_state(), GuardState::Stopped);
}

TEST_F(SystemProxyControl, WaitWriteIdleReturnsAfterARunningApply) {
  services->set(true, false, false);
  api.hold_writes(true);
  auto applying = runtime::spawn(*rt, proxy_control::apply(*sysopt));
  ASSERT_TRUE(api.wait_held(1));
  // The coroutine outlives the lambda object, which is gone at the end of this statement, so
  // captures would dangle. References passed as parameters live in the coroutine's frame and point
  // at fixture members that last longer.
  auto reading = runtime::spawn(*rt, [](Sysopt& s, is::StandInProxyApi& api) -> runtime::Task<Result<Sysproxy>> {
    co_await s.wait_write_idle();
    auto read = sysproxy::get_system_proxy(api);
    if (!read) co_return fail(read.error().display());
    co_return *read;
  }(*sysopt, api));
  // A reader that did not wait would find the store still empty: it waits behind the write.
  ASSERT_TRUE(test_support::eventually([&] { return sysopt->write_waiters() == 1; }));
  EXPECT_FALSE(reading.is_finished());
  api.hold_writes(false);
  auto read = run(reading.join());
  ASSERT_TRUE(read);
  // The apply turns PAC off before it writes the fixed proxy, so a read between the two writes
  // would still find the proxy off.
  EXPECT_TRUE(read->enable) << "the read came after the whole write";
  EXPECT_EQ(read->port, 7897);
  EXPECT_TRUE(run(applying.join()));
  EXPECT_TRUE(run(sysopt->wait_write_idle())) << "nothing running: at once";
}

}  // namespace
}  // namespace tolvane::feat::sysopt
