// The command table and its dispatcher in-process: names, argument refusals, the not-available rows
// and the command error answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "libs/runtime/task.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/cmd/command-error.h"
#include "src/cmd/command-table.h"
#include "src/cmd/tests/services-double.h"
#include "src/notify/handle.h"
#include "src/utils/sysproxy-error.h"
#include "trace-sink/sink.h"

namespace tolvane::cmd {
namespace {

// The rows that answer "not available yet" at this stage; each later subsystem takes its names off.
const std::vector<std::string> kExpectedNotAvailable = {
};

class IpcCommandDispatch : public ::testing::Test {
 protected:
  ~IpcCommandDispatch() override {
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  // The call's answer; nullopt when no row took it.
  std::optional<CommandResult> call(std::string name, Json args = Json::object()) {
    CommandCall c{std::move(name), std::move(args), "main", nullptr};
    c.channel = [](const std::string&) -> std::shared_ptr<platform::shell::ProgressChannel> { return nullptr; };
    auto run = invoke_handler(services_, std::move(c));
    if (!run) return std::nullopt;
    return runtime::block_on(*rt_, std::move(*run)).value_or(CommandResult(std::unexpected(Json("join failed"))));
  }
  std::string refusal(std::string name, Json args = Json::object()) {
    auto r = call(std::move(name), std::move(args));
    if (!r) return "unmatched";
    if (*r) return "answered " + platform::shell::answer_text(**r);
    return r->error().is_string() ? r->error().get<std::string>() : r->error().dump();
  }

  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
  testing::CommandServicesDouble services_;
};

TEST(IpcCommandTable, RowsKindsAndTheNotAvailableList) {
  auto rows = command_table();
  ASSERT_EQ(rows.size(), 93u);
  std::set<std::string_view> names;
  int sync = 0, with_args = 0;
  for (const auto& r : rows) {
    names.insert(r.name);
    sync += r.kind == CommandKind::Sync;
    with_args += r.arg_count > 0;
  }
  EXPECT_EQ(names.size(), 93u);
  EXPECT_EQ(sync, 20);
  EXPECT_EQ(with_args, 38);

  std::vector<std::string> listed(not_available_commands().begin(), not_available_commands().end());
  EXPECT_EQ(listed, kExpectedNotAvailable);
  // Every listed name is a row, and every row without a body is listed.
  for (const auto& name : listed) EXPECT_NE(find_command(name), nullptr) << name;
  for (const auto& r : rows) {
    if (r.has_body()) continue;
    EXPECT_NE(std::find(listed.begin(), listed.end(), r.name), listed.end()) << r.name;
  }
}

TEST(IpcCommandTable, NamesMatchByLengthAndBytes) {
  EXPECT_NE(find_command("exit_app"), nullptr);
  EXPECT_NE(find_command("update_proxy_chain_config_in_runtime"), nullptr);
  for (std::string name : {"Exit_app", "exit_ap", "exit_app ", "import_profilf", "import_profil", "", "get_app_di"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  std::set<std::size_t> lengths;
  for (const auto& r : command_table()) lengths.insert(r.name.size());
  for (std::size_t n : {9u, 29u, 31u, 32u, 33u, 34u, 35u}) {
    EXPECT_FALSE(lengths.contains(n)) << n;
    EXPECT_EQ(find_command(std::string(n, 'a')), nullptr);
  }
}

// With trace-level events on, every call is recorded in "ipc::request::handler" with "ipc::request::run"
// inside it, a refused call too; below that level nothing is recorded.
TEST_F(IpcCommandDispatch, TraceLevelRecordsEachCallInTwoNestedSpans) {
  struct Seen {
    std::string name;
    std::uint64_t id, parent;
    std::vector<trace_sink::SpanField> fields;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  auto mu = std::make_shared<std::mutex>();
  auto observe = std::make_optional<trace_sink::SpanObserverScope>([seen, mu](const trace_sink::Span& s) {
    std::lock_guard lock(*mu);
    seen->push_back(Seen{s.name(), s.id(), s.parent(), s.fields()});
  });
  auto spans = [&] {
    std::lock_guard lock(*mu);
    return *seen;
  };
  ASSERT_TRUE(call("get_app_uptime"));
  EXPECT_TRUE(spans().empty()) << "no sink: fine-grained tracing is off";

  test_support::TempDir tmp("tvn-dispatch-spans");
  trace_sink::RotatingLogFile log_files;
  log_files.directory = tmp.path / "logs";
  auto sink = trace_sink::init_trace_sink(log_files, logging::LevelFilter::Trace);
  ASSERT_TRUE(sink) << sink.error().full();
  // The sink is this case's: it goes with it, so a later case (or this one repeated) installs its own.
  struct Uninstall {
    const trace_sink::TraceSinkHandle& handle;
    ~Uninstall() { EXPECT_TRUE(trace_sink::uninstall_trace_sink(handle)); }
  } uninstall{*sink};
  ASSERT_TRUE(call("get_app_uptime"));
  EXPECT_NE(refusal("test_delay"), "unmatched");
  observe.reset();

  auto got = spans();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    const Seen& run = got[i];
    const Seen& handler = got[i + 1];
    EXPECT_EQ(run.name, "ipc::request::run");
    EXPECT_EQ(handler.name, "ipc::request::handler");
    EXPECT_EQ(run.parent, handler.id) << "run closes first, inside its handler";
    ASSERT_EQ(handler.fields.size(), 5u);
    EXPECT_EQ(handler.fields[0].name, "cmd");
    EXPECT_EQ(handler.fields[3].name, "loc.col");
    EXPECT_EQ(std::get<bool>(handler.fields[4].value.value()), false) << "is_internal";
  }
  auto text = [](const Seen& s, std::size_t i) { return std::get<std::string>(s.fields[i].value.value()); };
  EXPECT_EQ(text(got[1], 0), "get_app_uptime");
  EXPECT_EQ(text(got[1], 1), "sync");
  EXPECT_EQ(text(got[3], 0), "test_delay");
  EXPECT_EQ(text(got[3], 1), "async");
}

TEST_F(IpcCommandDispatch, UnmatchedNamesAreLeftToTheCaller) {
  EXPECT_EQ(refusal("Exit_app"), "unmatched");
  EXPECT_EQ(refusal("import_profilx"), "unmatched");
  // A row still waiting for its subsystem says so.
  for (const std::string& waiting : kExpectedNotAvailable)
    EXPECT_EQ(refusal(waiting), R"({"detail":"command `)" + waiting + R"(` is not available yet"})");
  // The longest name is a row of its own.
  const CommandRow* longest = find_command("update_proxy_chain_config_in_runtime");
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->name, "update_proxy_chain_config_in_runtime");
}

// Arguments are read, in the row's order, before anything else, also for rows not built yet.
TEST_F(IpcCommandDispatch, ArgumentRefusals) {
  EXPECT_EQ(refusal("delete_local_backup"),
            "invalid args `filename` for command `delete_local_backup`: command delete_local_backup missing "
            "required key filename");
  EXPECT_EQ(refusal("delete_local_backup", Json::binary({1, 2, 3})),
            "invalid args `filename` for command `delete_local_backup`: command delete_local_backup expected a value "
            "for key filename but the IPC call used a bytes payload");
  EXPECT_EQ(refusal("check_media_unlock", Json{{"onComplete", "x"}}),
            "invalid args `onComplete` for command `check_media_unlock`: invalid channel value `x`, expected a "
            "string in the `__CHANNEL__:ID` format");
  EXPECT_TRUE(refusal("apply_dns_config", Json{{"apply", "yes"}}).starts_with("invalid args `apply` for command `apply_dns_config`: "));
  // The first key refused is the one named.
  EXPECT_EQ(refusal("reorder_profile", Json{{"overId", 3}}),
            "invalid args `activeId` for command `reorder_profile`: command reorder_profile missing required key "
            "activeId");
  // Extra keys are ignored; optional ones may be left out.
  EXPECT_EQ(refusal("upgrade_clash_core", Json{{"force", true}, {"other", 1}}),
            R"({"code":"CORE_UPGRADE_FAILED","detail":"the core upgrade is not part of this program"})");
  EXPECT_EQ(refusal("create_profile", Json{{"item", {{"type", "merge"}}}}),
            R"({"code":"PROFILE_CREATE_FAILED","detail":"invalid profile item type \"merge\""})");
}

TEST(IpcCommandError, DetailCodeAndOperation) {
  Error chained = Error("B").context("A");
  EXPECT_EQ(CommandError::with_code("PROFILE_UPDATE_FAILED", chained).detail, "A: B");
  // Without a code the answer keeps the cause all the same.
  EXPECT_EQ(CommandError::from_error(chained).detail, "A: B");
  EXPECT_EQ(CommandError::to_error_answer(CommandError::from_error(chained)).dump(), R"({"detail":"A: B"})");
  EXPECT_EQ(CommandError::to_error_answer(CommandError::with_code(codes::kClashModeUpdateFailed, Error("T"))).dump(),
            R"({"code":"CLASH_MODE_UPDATE_FAILED","detail":"T"})");
  CommandError with_op = CommandError::from_text("x");
  with_op.operation = SysproxyOperation::SystemProxyDisable;
  EXPECT_EQ(CommandError::to_error_answer(with_op).dump(), R"({"detail":"x","operation":"systemProxyDisable"})");

  // A system-proxy failure anywhere under the context gives its own code, with the full text.
  Error proxy = utils::sysproxy_error(utils::SysproxyError::CoreNotReady);
  proxy.context("core change failed");
  auto coded = error_code_of(proxy, codes::kCoreChangeFailed);
  EXPECT_EQ(coded.code, "SYSPROXY_CORE_NOT_READY");
  EXPECT_EQ(coded.detail, "core change failed: the core is not ready, so the system proxy was not enabled");
  EXPECT_EQ(error_code_of(chained, codes::kCoreChangeFailed).code, "CORE_CHANGE_FAILED");
  auto plain = sysproxy_code_or_none(chained);
  EXPECT_FALSE(plain.code);
  EXPECT_EQ(plain.detail, "A: B");
  // Text the writer refuses becomes the writer's own text as a string.
  EXPECT_TRUE(CommandError::to_error_answer(CommandError::from_text("\xff")).is_string());
}

}  // namespace
}  // namespace tolvane::cmd
