/*
 * Answers a page's command by looking its name up in a static table that pairs each name with its
 * argument keys and a handler body. invoke_handler finds the row, read_args turns the raw call
 * into an Args, and the body named by the row receives it. Sync rows run to the end on the calling
 * thread, while async rows run in run_async on the shared runtime and joined turns the task's end
 * into an answer. Arguments are read before the body is looked at, so a bad argument is reported
 * ahead of an unavailable command. Rows have static storage, which lets tasks and Args keep
 * pointers and views into them.
 */
#include "src/cmd/command-table.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <source_location>

#include <fmt/format.h>

#include "libs/json/reader.h"
#include "libs/runtime/task.h"
#include "platform/shell/arg-reader.h"
#include "src/cmd/command-error.h"
#include "src/cmd/handlers.h"
#include "trace-sink/sink.h"

namespace tolvane::cmd {
namespace {

using enum ArgType;
// The letter sets which field invoke_handler reads: an A row needs its async body and an S row its
// sync one.
constexpr CommandKind A = CommandKind::Async;
constexpr CommandKind S = CommandKind::Sync;

// Builds a row with no body yet. A row takes at most three keys, the size of CommandRow::args. For
// test_delay, args[0] becomes the "url" key and arg_count 1; the two unused slots stay empty and
// arg_keys() leaves them out. The name and keys are views, so they must be string literals or
// otherwise outlive the table.
constexpr CommandRow row(std::string_view name, CommandKind kind, std::initializer_list<ArgKey> args = {}) {
  CommandRow r{name, kind};
  for (const ArgKey& a : args) r.args[r.arg_count++] = a;
  return r;
}
// The overload is picked by the body's signature, not by the row's kind. If an A row is given a
// sync body it still compiles, but its async field stays null and every call with good arguments
// answers "not available yet".
constexpr CommandRow with(CommandRow r, SyncBody body) {
  r.sync = body;
  return r;
}
constexpr CommandRow with(CommandRow r, AsyncBody body) {
  r.async = body;
  return r;
}

// By name length, as the matcher reads them.
const CommandRow kRows[] = {
    with(row("exit_app", A), &body::exit_app),
    with(row("test_delay", A, {{"url", Text}}), &body::test_delay),
    with(row("restart_app", A), &body::restart_app),
    with(row("get_app_dir", S), &body::get_app_dir),
    with(row("open_app_dir", A), &body::open_app_dir),
    with(row("restart_core", A), &body::restart_core),
    with(row("get_profiles", A), &body::get_profiles),
    with(row("view_profile", A, {{"index", Text}}), &body::view_profile),
    with(row("get_sys_proxy", A), &body::get_sys_proxy),
    with(row("open_logs_dir", A), &body::open_logs_dir),
    with(row("open_core_dir", A), &body::open_core_dir),
    with(row("open_devtools", S), &body::open_devtools),
    with(row("patch_profile", A, {{"index", Text}, {"profile", Value, &body::check_prf_item}}), &body::patch_profile),
    with(row("get_app_uptime", S), &body::get_app_uptime),
    with(row("probe_listener", A, {{"request", Value, &body::check_listener_probe}}), &body::probe_listener),
    with(row("get_auto_proxy", A), &body::get_auto_proxy),
    with(row("install_update", A, {{"version", Text}, {"onEvent", Channel}}), &body::install_update),
    with(row("repair_service", A), &body::repair_service),
    with(row("get_clash_info", A), &body::get_clash_info),
    with(row("get_clash_mode", A), &body::get_clash_mode),
    with(row("get_proxy_view", A), &body::get_proxy_view),
    with(row("copy_clash_env", A), &body::copy_clash_env),
    with(row("get_clash_logs", A), &body::get_clash_logs),
    with(row("copy_icon_file", A, {{"path", Text}, {"iconInfo", Value, &body::check_icon_info}}), &body::copy_icon_file),
    with(row("create_profile", A, {{"item", Value, &body::check_prf_item}, {"fileData", OptionalText}}),
         &body::create_profile),
    with(row("import_profile", A, {{"url", Text}, {"option", OptionalValue, &body::check_prf_option}}),
         &body::import_profile),
    with(row("update_profile", A, {{"index", Text}, {"option", OptionalValue, &body::check_prf_option}}),
         &body::update_profile),
    with(row("delete_profile", A, {{"index", Text}}), &body::delete_profile),
    with(row("get_system_info", S), &body::get_system_info),
    with(row("install_service", A), &body::install_service),
    with(row("invoke_uwp_tool", A), &body::invoke_uwp_tool),
    with(row("save_dns_config", A, {{"dnsConfig", Value, &body::check_mapping}}), &body::save_dns_config),
    with(row("reorder_profile", A, {{"activeId", Text}, {"overId", Text}}), &body::reorder_profile),
    with(row("save_proxy_ports", A, {{"settings", Value, &body::check_proxy_port_settings}}), &body::save_proxy_ports),
    with(row("patch_clash_mode", A, {{"payload", Text}}), &body::patch_clash_mode),
    with(row("get_runtime_yaml", A), &body::get_runtime_yaml),
    with(row("get_runtime_logs", A), &body::get_runtime_logs),
    with(row("apply_dns_config", A, {{"apply", Flag}}), &body::apply_dns_config),
    with(row("set_dns_override", A, {{"profileUid", Text}, {"enabled", Flag}, {"confirmation", OptionalText}}), &body::set_dns_override),
    with(row("get_zelto_config", A), &body::get_zelto_config),
    with(row("enhance_profiles", A), &body::enhance_profiles),
    with(row("get_unlock_items", S), &body::get_unlock_items),
    with(row("get_runtime_state", A), &body::get_runtime_state),
    with(row("uninstall_service", A), &body::uninstall_service),
    with(row("reinstall_service", A), &body::reinstall_service),
    with(row("change_clash_core", A, {{"clashCore", Text}}), &body::change_clash_core),
    with(row("read_profile_file", A, {{"index", Text}}), &body::read_profile_file),
    with(row("save_profile_file", A, {{"index", Text}, {"fileData", OptionalText}}), &body::save_profile_file),
    with(row("list_local_backup", A), &body::list_local_backup),
    with(row("upgrade_clash_core", A, {{"force", Flag}}), &body::upgrade_clash_core),
    with(row("patch_clash_config", A, {{"payload", Value, &body::check_mapping}}), &body::patch_clash_config),
    with(row("get_runtime_config", A), &body::get_runtime_config),
    with(row("patch_zelto_config", A, {{"payload", Value, &body::check_zelto_patch}}), &body::patch_zelto_config),
    with(row("save_webdav_config", A, {{"url", Text}, {"username", Text}, {"password", Text}}), &body::save_webdav_config),
    with(row("list_webdav_backup", A), &body::list_webdav_backup),
    with(row("check_media_unlock", A, {{"onComplete", Channel}}), &body::check_media_unlock),
    with(row("get_system_hostname", S), &body::get_system_hostname),
    with(row("get_sidecar_failure", S), &body::get_sidecar_failure),
    with(row("validate_dns_config", A), &body::validate_dns_config),
    with(row("download_icon_cache", A, {{"url", Text}, {"name", Text}}), &body::download_icon_cache),
    with(row("create_local_backup", A), &body::create_local_backup),
    with(row("delete_local_backup", A, {{"filename", Text}}), &body::delete_local_backup),
    with(row("import_local_backup", A, {{"source", Text}}), &body::import_local_backup),
    with(row("export_local_backup", A, {{"filename", Text}, {"destination", Text}}), &body::export_local_backup),
    with(row("get_pending_failures", A), &body::get_pending_failures),
    with(row("record_selected_node", A, {{"groupName", Text}, {"node", Text}}), &body::record_selected_node),
    with(row("forget_selected_node", A, {{"groupName", Text}}), &body::forget_selected_node),
    with(row("get_next_update_time", A, {{"uid", Text}}), &body::get_next_update_time),
    with(row("restore_local_backup", A, {{"filename", Text}}), &body::restore_local_backup),
    with(row("create_webdav_backup", A), &body::create_webdav_backup),
    with(row("delete_webdav_backup", A, {{"filename", Text}}), &body::delete_webdav_backup),
    with(row("continue_with_sidecar", A), &body::continue_with_sidecar),
    with(row("patch_profiles_config", A, {{"profiles", Value, &body::check_profiles}}), &body::patch_profiles_config),
    with(row("restore_webdav_backup", A, {{"filename", Text}}), &body::restore_webdav_backup),
    with(row("export_diagnostic_info", S), &body::export_diagnostic_info),
    with(row("get_network_interfaces", S), &body::get_network_interfaces),
    with(row("cancel_update_download", S), &body::cancel_update_download),
    with(row("entry_lightweight_mode", A), &body::entry_lightweight_mode),
    with(row("sync_runtime_providers", S), &body::sync_runtime_providers),
    with(row("get_core_startup_error", S), &body::get_core_startup_error),
    with(row("get_dns_config_content", A), &body::get_dns_config_content),
    with(row("check_media_unlock_item", A, {{"name", Text}}), &body::check_media_unlock_item),
    with(row("get_embedded_server_port", S), &body::get_embedded_server_port),
    with(row("take_dns_override_notice", S), &body::take_dns_override_notice),
    with(row("sync_tray_proxy_selection", A), &body::sync_tray_proxy_selection),
    with(row("take_service_owner_notice", S), &body::take_service_owner_notice),
    with(row("take_service_repair_notice", S), &body::take_service_repair_notice),
    with(row("take_discarded_keys_notice", S), &body::take_discarded_keys_notice),
    with(row("take_webdav_account_notice", S), &body::take_webdav_account_notice),
    with(row("get_network_interfaces_info", S), &body::get_network_interfaces_info),
    with(row("take_service_fallback_notice", S), &body::take_service_fallback_notice),
    with(row("get_runtime_proxy_chain_config", A, {{"proxyChainExitNode", Text}}), &body::get_runtime_proxy_chain_config),
    with(row("update_proxy_chain_config_in_runtime", A, {{"proxyChainConfig", OptionalValue}}),
         &body::update_proxy_chain_config_in_runtime),
};
// Adding or removing a row stops the build until this number is changed with it. A new row may
// also bring a new name length, which find_command's guard must then let through.
static_assert(std::size(kRows) == 93);

// The rows whose subsystem is not built or not wired yet; each later stage takes its names off.
// A row named here answers "not available yet" even when a body is written against an interface
// whose real part has not landed. Every row has its subsystem now.
constexpr std::array<std::string_view, 0> kNotAvailable{};

// Byte length of update_proxy_chain_config_in_runtime. A longer command name must raise it, or
// find_command turns that name away before it looks at the table.
constexpr std::size_t kLongest = 36;

// With the list empty this is false for every name, so a missing body pointer is then the one
// cause of the "not available yet" answer.
bool is_not_available(std::string_view name) {
  return std::find(std::begin(kNotAvailable), std::end(kNotAvailable), name) != std::end(kNotAvailable);
}

// The record argument after its reader took it; null when refused (the reader keeps the refusal).
Json checked_record(platform::shell::ArgReader& reader, const ArgKey& arg) {
  // Needs a non-null arg.check, which both calls in read_args test first. What the check decodes
  // is dropped: the body gets plain Json and decodes it again, as patch_zelto_config does with its
  // payload.
  auto checked = reader.with<Json>(arg.key, [check = arg.check](const json::Value& v) -> Result<Json> {
    if (Status ok = check(v); !ok) return std::unexpected(ok.error());
    return json::to_nlohmann(v);
  });
  // A null here does not tell a refused record from a value, so the caller must ask
  // reader.refusal() before it uses the arguments.
  return checked ? std::move(*checked) : Json();
}

// Reads the row's arguments in order; the first refusal is the call's answer.
std::expected<Args, Json> read_args(const CommandRow& row, const CommandCall& call) {
  // One reader serves all keys of the call, so a refusal met at any of them is still there to be
  // tested after the loop.
  platform::shell::ArgReader reader(call, row.name);
  Args args;
  // The loop does not stop at a refusal. Later keys are still read and added, and the whole Args
  // is thrown away at the test below.
  for (const ArgKey& arg : row.arg_keys()) {
    switch (arg.type) {
      case Text:
        args.add(arg.key, Json(reader.text(arg.key)));
        break;
      case OptionalText: {
        auto text = reader.optional_text(arg.key);
        // A missing text is stored as JSON null, which Args::optional_text turns back into
        // nullopt. An empty string stays a string, so the body can tell the two apart.
        args.add(arg.key, text ? Json(*text) : Json());
        break;
      }
      case Flag:
        args.add(arg.key, Json(reader.flag(arg.key)));
        break;
      case Value:
        // Without a check the value goes to the body in whatever JSON shape it came, and the body
        // has to test the shape itself.
        args.add(arg.key, arg.check ? checked_record(reader, arg) : reader.any(arg.key));
        break;
      case OptionalValue: {
        // A missing or null value skips the check and reaches the body as null, so the body must
        // accept null. For import_profile, a call without "option" passes with null, while one
        // with an object there is read a second time through check_prf_option.
        Json value = reader.optional_any(arg.key);
        // An optional record present is read by its reader as a required one is.
        if (arg.check && !value.is_null()) value = checked_record(reader, arg);
        args.add(arg.key, std::move(value));
        break;
      }
      case Channel: {
        auto channel = reader.channel(arg.key);
        // The entry's JSON part stays null; the channel is reachable through Args::channel alone.
        // The shared pointer moves along with Args into the body.
        args.add(arg.key, Json(), std::move(channel));
        break;
      }
    }
  }
  if (reader.refusal()) return std::unexpected(*reader.refusal());
  return args;
}

// Wraps an answer that is already computed, so that sync and async rows return the same type. The
// result is taken by value because the coroutine frame must own it after invoke_handler has
// returned.
runtime::Task<CommandResult> ready(CommandResult result) { co_return result; }

// The two nested spans a call is recorded in while trace-level events of the dispatcher are on.
struct CallSpans {
  CallSpans(const CommandRow& row, std::source_location where)
      : handler("ipc::request::handler",
                {{"cmd", std::string(row.name)},
                 {"kind", std::string(row.kind == CommandKind::Sync ? "sync" : "async")},
                 {"loc.line", std::uint64_t{where.line()}},
                 {"loc.col", std::uint64_t{where.column()}},
                 {"is_internal", false}},
                logging::Level::Trace),
        run(inside(handler)) {}

  // Creates the inner span while the outer one is entered, which is what nests it. The guard ends
  // on return, so the outer span is not left entered on this thread.
  static trace_sink::Span inside(const trace_sink::Span& outer) {
    trace_sink::Span::Entered entered(outer);
    return trace_sink::Span("ipc::request::run", logging::Level::Trace);
  }

  // Must stay declared before run: members are initialized in declaration order, and run's
  // initializer reads handler. Destruction goes the other way, so the inner span ends first.
  trace_sink::Span handler;
  trace_sink::Span run;
};

// Returns null when trace events are off for this target, so no span is built then; callers must
// accept null. The target is worked out once, on the first call.
std::shared_ptr<CallSpans> call_spans(const CommandRow& row, std::source_location where) {
  static const std::string target = logging::module_path_of(__FILE__);
  if (!trace_sink::event_enabled(logging::Level::Trace, target)) return nullptr;
  return std::make_shared<CallSpans>(row, where);
}

// Runs as its own task and may outlive invoke_handler's frame, so call and spans are taken by
// value and live in the coroutine frame. The row pointer is good because the table is static;
// services rests on the caller's promise to outlive the task.
runtime::Task<CommandResult> run_async(const CommandRow* row, CommandServices* services, CommandCall call,
                                       [[maybe_unused]] std::shared_ptr<CallSpans> spans) {
  // Arguments are read inside the task, so a refusal also reaches the page through joined and not
  // directly from invoke_handler.
  auto args = read_args(*row, call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (!row->async || is_not_available(row->name))
    co_return std::unexpected(CommandError::to_error_answer(CommandError::from_text(not_available_text(row->name))));
  auto body = row->async(*services, std::move(*args));
  co_return co_await std::move(body);  // the frame keeps the call's spans until the body has answered
}

// The detached task's answer; one that ended by a panic answers its join error's text.
runtime::Task<CommandResult> joined(runtime::JoinHandle<CommandResult> task) {
  auto join = task.join();
  auto result = co_await std::move(join);
  // There are two layers of failure. This one means the task itself did not finish; a rejection by
  // the handler sits inside *result and is passed on unchanged below.
  if (!result) co_return std::unexpected(Json(result.error().full()));
  co_return std::move(*result);
}

}  // namespace

// The key is stored as a view and not copied, so it must outlive the Args; read_args passes keys
// from the static table. Duplicates are not refused, and find returns the earliest.
void Args::add(std::string_view key, Json value, std::shared_ptr<platform::shell::ProgressChannel> channel) {
  entries_.push_back(Entry{key, std::move(value), std::move(channel)});
}

// The pointer leads into the entries_ vector, so a later add may invalidate it.
const Args::Entry* Args::find(std::string_view key) const {
  for (const Entry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

// An unknown key gives a shared static null and not an error, so a key misspelled in a body reads
// as null, empty text or false. For a known key the reference is good only while this Args lives
// and nothing is added.
const Json& Args::value(std::string_view key) const {
  static const Json null;
  const Entry* e = find(key);
  return e ? e->value : null;
}

// Gives an empty string for a missing key, null or a non-string as well as for a real empty
// string. Use optional_text where the difference matters.
std::string Args::text(std::string_view key) const {
  const Json& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// For save_profile_file, a null "fileData" gives nullopt, while "" gives an engaged, empty string.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The type is tested first because get<bool> throws on a JSON value that is not a boolean.
bool Args::flag(std::string_view key) const {
  const Json& v = value(key);
  return v.is_boolean() && v.get<bool>();
}

// Null when the key is missing or its entry was not a channel. The caller shares ownership, so the
// channel may outlive the Args.
std::shared_ptr<platform::shell::ProgressChannel> Args::channel(std::string_view key) const {
  const Entry* e = find(key);
  return e ? e->channel : nullptr;
}

std::span<const CommandRow> command_table() { return kRows; }

std::span<const std::string_view> not_available_commands() { return kNotAvailable; }

std::string not_available_text(std::string_view name) { return fmt::format("command `{}` is not available yet", name); }

// The length guard drops most foreign names without a scan: "exit_apps" has 9 bytes and returns at
// once, while "exit_apq" has 8, passes, and fails on the byte comparison with exit_app. Matching
// is exact and case-sensitive.
const CommandRow* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // The lengths some command has: 8, 10 to 28, 30 and 36.
  if (n < 8 || n > kLongest || n == 9 || n == 29 || (n > 30 && n < 36)) return nullptr;
  // The scan does not depend on the rows' order; were a name listed twice, the earlier row would
  // win. The returned pointer stays good for the whole run of the program.
  for (const CommandRow& r : kRows)
    if (r.name.size() == n && r.name == name) return &r;
  return nullptr;
}

// An empty optional means only that no row has the name. Refused arguments and unavailable
// commands still give a task, one that answers with an error.
std::optional<runtime::Task<CommandResult>> invoke_handler(CommandServices& services, CommandCall call) {
  const CommandRow* row = find_command(call.name);
  if (!row) return std::nullopt;
  // The location is taken here, so loc.line and loc.col are the same for every command and do not
  // point at its body.
  auto spans = call_spans(*row, std::source_location::current());
  if (row->kind == CommandKind::Sync) {
    // Declared after spans, so the guard leaves the run span before the spans can be destroyed. It
    // covers both the argument reading and the body. The async path does not enter the span and
    // merely holds it.
    std::optional<trace_sink::Span::Entered> in_run;
    if (spans) in_run.emplace(spans->run);
    auto args = read_args(*row, call);
    if (!args) return ready(std::unexpected(std::move(args.error())));
    if (!row->sync || is_not_available(row->name))
      return ready(std::unexpected(CommandError::to_error_answer(CommandError::from_text(not_available_text(row->name)))));
    // The body has finished by the time the task is returned, so its effects do not wait for
    // anyone to await that task. It also blocks the calling thread for as long as it runs.
    return ready(row->sync(services, *args));
  }
  // The call is moved away here and must not be used afterwards. The row stays usable because its
  // name is the table's own and not a view into the call.
  return joined(runtime::spawn(runtime::shared(), run_async(row, &services, std::move(call), std::move(spans))));
}

}  // namespace tolvane::cmd
