/*
 * Serves front-end calls by finding the command's name in a constant table and running that row's
 * handler. Inline rows are answered before the dispatcher returns; task rows are coroutines
 * spawned on the shared runtime and awaited through `joined`. A typical handler reads its
 * arguments, stops on a refusal, awaits one operation of `Mihomo` and gives the result to
 * `answer`, which passes errors to `failure`. `get_proxies` instead sends its own request and
 * rewrites the reply proxy by proxy, and `delay_group` can surround its test with a read and a
 * restore of the selection.
 */
#include "core-controller/client/mihomo-commands.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "core-controller/client/client-log.h"
#include "core-controller/client/controller-http.h"
#include "core-controller/client/controller-request.h"
#include "core-controller/client/mihomo-error.h"
#include "core-controller/client/mihomo.h"
#include "core-controller/records/json-out.h"
#include "core-controller/records/reply-decoding.h"
#include "libs/json/cursor.h"
#include "libs/base/utf8.h"
#include "libs/json/decode.h"
#include "libs/runtime/task.h"
#include "platform/shell/arg-reader.h"

namespace tolvane::core_controller {
namespace {

using platform::shell::ArgReader;
using platform::shell::CommandCall;
using platform::shell::CommandResult;
using platform::shell::Json;
using TaskResult = runtime::Task<CommandResult>;

// The error's own text; an HTTP client failure also says why it failed (the refused connection, the
// reply over its limit), which its own text alone leaves out.
CommandResult failure(const Error& e) {
  if (mihomo_error_kind(e) == MihomoErrorKind::HttpClient) return std::unexpected(Json(e.full()));
  // A time-out is answered as "IPC send timeout" here; the elapsed time stays in its cause and is
  // not shown.
  return std::unexpected(Json(e.message()));
}

// A record's own writer gives the answer's text, which the bridge sends as it stands. The record goes
// as soon as its text is written: a large one takes several times its text.
template <class T>
CommandResult answer(Result<T> r) {
  if (!r) return failure(r.error());
  std::string text;
  {
    // Moved, not copied: `r` lives until the function returns, so a copy would leave the whole
    // record in memory beside its text.
    T record = std::move(*r);
    text = record.to_json();
  }
  // Since the text is passed on already encoded, invalid UTF-8 is turned into an error before it
  // is handed over.
  if (!valid_utf8(text)) return std::unexpected(Json("JSON error: the answer could not be written"));
  return platform::shell::encoded_answer(text);
}
// Success without a value is answered as JSON null, which is what a default-built Json holds.
CommandResult answer(const Status& s) { return s ? CommandResult(Json()) : failure(s.error()); }
// Being no template, this overload wins over the one above for a string result, which has no
// `to_json`. Json adds the quotes and escapes.
CommandResult answer(const Result<std::string>& id) { return id ? CommandResult(Json(*id)) : failure(id.error()); }

// A key as a template argument, so that one handler template serves every command of one shape.
template <std::size_t N>
struct Key {
  // The members must stay public, since only a structural type can be a template argument. N
  // counts the ending NUL: "groupName" gives N = 10 and a view of 9 characters.
  char text[N];
  constexpr Key(const char (&k)[N]) { std::copy_n(k, N, text); }  // NOLINT: implicit by design
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// A macro because the co_return has to stand in the handler's own body. It belongs after the last
// argument read and before the first use of a value.
#define TVN_REFUSE_BAD_ARGS(reader) \
  if ((reader).refusal()) co_return std::unexpected(*(reader).refusal())

// ---- the three inline commands ----

CommandResult update_controller(Mihomo& m, const CommandCall& call) {
  // Both arguments are read before the check, so a bad port leaves the host unchanged as well. An
  // absent argument is no refusal and is passed on as absent.
  ArgReader args(call, call.name);
  auto host = args.optional_text("host");
  auto port = args.optional_whole<std::uint16_t>("port");
  if (args.refusal()) return std::unexpected(*args.refusal());
  m.update_controller(std::move(host), port);
  return Json();
}

CommandResult update_secret(Mihomo& m, const CommandCall& call) {
  ArgReader args(call, call.name);
  auto secret = args.optional_text("secret");
  if (args.refusal()) return std::unexpected(*args.refusal());
  m.update_secret(std::move(secret));
  return Json();
}

CommandResult clear_all_ws_connections(Mihomo& m, const CommandCall&) {
  return answer(clear_ws_connections(*m.connection_manager()));
}

// ---- task commands by shape ----

template <auto Op>
TaskResult without_args(std::shared_ptr<Mihomo> m, CommandCall) {
  // The coroutine owns its `shared_ptr`, which keeps the client alive while the operation is
  // suspended. `get()` is needed because `shared_ptr` has no `->*` operator.
  auto op = (m.get()->*Op)();
  co_return answer(co_await std::move(op));
}

// K is the argument's name in the call, so one body serves "groupName", "providerName" and
// "proxyName", and a refusal can name the right one.
template <auto Op, Key K>
TaskResult by_name(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto name = args.text(K.view());
  TVN_REFUSE_BAD_ARGS(args);
  auto op = (m.get()->*Op)(std::move(name));
  co_return answer(co_await std::move(op));
}

// For operations that take a message channel. The command's own answer is the result of starting
// the stream operation, separate from what goes through the channel.
template <auto Op>
TaskResult stream(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto channel = args.channel("onMessage");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = (m.get()->*Op)(std::move(channel));
  co_return answer(co_await std::move(op));
}

// The answer to "/proxies" written straight from the reply, one proxy read and written at a time:
// the whole record of a large reply takes many times its text. None when the reply is not the plain
// object of proxies by distinct names; the record then reads it, with its errors and its rule that
// a name met twice holds the later proxy.
std::optional<std::string> proxies_answer_text(std::string_view body) {
  auto text = json::Cursor::run<std::optional<std::string>>(body, [](json::Cursor& c) -> std::optional<std::string> {
    // Anything but an object, such as an array or null, is left to the record, which words the
    // error.
    if (c.peek() != '{') return std::nullopt;
    std::string out = "{\"proxies\":{";
    bool seen = false;
    c.begin_object("struct Proxies");
    std::string_view key;
    while (c.next_key(key)) {
      // Unknown members are skipped but must still be consumed, or the next key would be looked
      // for inside their value.
      if (key != "proxies") {
        c.skip_value();
        continue;
      }
      // A second "proxies" member would need merging or replacing, but the first is already
      // written to `out`. Giving up lets the record decide.
      if (seen) return std::nullopt;
      seen = true;
      // Holds copies of the names, because `key` is a view that the next `next_key` call
      // reassigns.
      std::unordered_set<std::string> names;
      bool first = true;
      c.begin_object("a map");
      while (c.next_key(key)) {
        // For {"A":…,"B":…,"A":…} the third insert fails and the partly written text is dropped:
        // the first A is already in it, while the later one has to win.
        if (!names.emplace(key).second) return std::nullopt;
        json_out::key(out, key, first);
        first = false;
        // The record of one proxy is a temporary that dies with this statement, so memory grows
        // with the output text and not with the number of records.
        serialize_core_proxy_json(out, deserialize_core_proxy_json(c));
      }
      c.end_object();
    }
    c.end_object();
    out += "}}";
    return out;
  });
  // A failed read and a reply given up above both come out as none. The caller then decodes the
  // same body again, so a malformed reply gets its error there.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Builds the request itself instead of calling an operation of `Mihomo`, because it needs the raw
// body: a finished record would already have cost the memory this path saves.
TaskResult get_proxies(std::shared_ptr<Mihomo> m, CommandCall) {
  auto request = build_controller_request(*m->settings(), "GET", "/proxies");
  if (!request) co_return failure(request.error());
  // Has to be set before `send`, so that the limit applies while the body is being received.
  request->reply_limit(kProxiesReplyBytes);
  auto op = request->send();
  auto reply = co_await std::move(op);
  if (!reply) co_return failure(reply.error());
  // An HTTP error status still arrives as a successful `reply`, so it is checked apart from the
  // transport error above. The body then supplies the failure text.
  if (!is_success_status(reply->status))
    co_return failure(failed_response(
        failed_reply_text("get all proxies failed, ", read_json_response(reply->body, reply->url))));
  auto text = proxies_answer_text(reply->body);
  if (!text) {
    auto record = decode_reply_body<Proxies>(reply->body, reply->url);
    // Swapping with an empty string releases the buffer, where `clear` could keep its capacity.
    // The record has been decoded by now, and writing it out needs memory of its own.
    std::string().swap(reply->body);
    // Marking the error as an HTTP client failure makes `failure` answer with its full text,
    // causes included.
    if (!record) co_return failure(http_client_error(std::move(record).error()));
    co_return answer(std::move(record));
  }
  // `text` is a string of its own and holds no view into the body, so the body can go before the
  // answer is encoded.
  std::string().swap(reply->body);
  if (!valid_utf8(*text)) co_return std::unexpected(Json("JSON error: the answer could not be written"));
  co_return platform::shell::encoded_answer(*text);
}

TaskResult ws_logs(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto level = args.with<LogLevel>("level", read_log_level_argument);
  auto channel = args.channel("onMessage");
  TVN_REFUSE_BAD_ARGS(args);
  // `level` is dereferenced only after the refusal check, since a refused argument may leave it
  // without a value.
  auto op = m->ws_logs(*level, std::move(channel));
  co_return answer(co_await std::move(op));
}

TaskResult ws_disconnect(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  // Read as a UUID, so malformed ids are refused with the other arguments. `close_connection`
  // takes plain text and needs a check of its own.
  auto id = args.uuid("id");
  auto force_timeout = args.optional_whole<std::uint64_t>("forceTimeout");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->disconnect_ws(std::move(id), force_timeout);
  co_return answer(co_await std::move(op));
}

TaskResult close_connection(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto id = args.text("connectionId");
  TVN_REFUSE_BAD_ARGS(args);
  // The id becomes part of the request path. "../proxies", for instance, is refused at its slash,
  // the third character, before a request is made.
  if (auto why = connection_id_refusal(id))
    co_return std::unexpected(Json(fmt::format("invalid args `connectionId` for command `{}`: {}", call.name, *why)));
  auto op = m->close_connection(std::move(id));
  co_return answer(co_await std::move(op));
}

TaskResult delay_group(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto group = args.text("groupName");
  auto url = args.text("testUrl");
  auto timeout = args.whole<std::uint32_t>("timeout");
  auto keep_fixed = args.flag("keepFixed");
  TVN_REFUSE_BAD_ARGS(args);
  // The delay test may move a fixed group to another member; the selection is put back afterwards.
  std::optional<std::string> fixed;
  // The selection must be read before the test, which may change it. If the read fails, no test is
  // started.
  if (keep_fixed) {
    auto read = m->get_group_by_name(group);
    auto read_group = co_await std::move(read);
    if (!read_group) co_return failure(read_group.error());
    fixed = read_group->fixed;
  }
  CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "delay group, fixed: {}",
             fixed ? "Some(" + json::debug_quote(*fixed) + ")" : std::string("None"));
  // `group` is copied here because putting the selection back still needs it; it is moved only in
  // that last use.
  auto test = m->delay_group(group, std::move(url), timeout);
  auto delays = co_await std::move(test);
  if (!delays) co_return failure(delays.error());
  // With `keepFixed` and a group fixed to "A", the test is followed by selecting "A" again. An
  // absent or empty `fixed` means no member was pinned, so nothing is selected.
  if (keep_fixed && fixed && !fixed->empty()) {
    auto put_back = m->select_node_for_group(std::move(group), *fixed);
    auto put = co_await std::move(put_back);
    // A failed restore is answered as the command's failure, even though the delays were measured.
    if (!put) co_return failure(put.error());
  }
  co_return answer(std::move(delays));
}

TaskResult healthcheck_node_in_provider(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  // Arguments are read in statements of their own because the order of evaluation inside a call's
  // parentheses is unspecified, which would leave the order of the reads open.
  auto provider = args.text("providerName");
  auto proxy = args.text("proxyName");
  auto url = args.text("testUrl");
  auto timeout = args.whole<std::uint32_t>("timeout");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->healthcheck_node_in_provider(std::move(provider), std::move(proxy), std::move(url), timeout);
  co_return answer(co_await std::move(op));
}

TaskResult select_node_for_group(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto group = args.text("groupName");
  auto node = args.text("node");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->select_node_for_group(std::move(group), std::move(node));
  co_return answer(co_await std::move(op));
}

TaskResult delay_proxy_by_name(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto proxy = args.text("proxyName");
  auto url = args.text("testUrl");
  auto timeout = args.whole<std::uint32_t>("timeout");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->delay_proxy_by_name(std::move(proxy), std::move(url), timeout);
  co_return answer(co_await std::move(op));
}

TaskResult reload_config(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto force = args.flag("force");
  auto path = args.text("configPath");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->reload_config(force, std::move(path));
  co_return answer(co_await std::move(op));
}

TaskResult patch_base_config(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto data = args.any("data");
  TVN_REFUSE_BAD_ARGS(args);
  // Compact output with non-ASCII text left unescaped. The `replace` handler turns invalid UTF-8
  // into U+FFFD, where the default handler would throw.
  auto op = m->patch_base_config(data.dump(-1, ' ', false, Json::error_handler_t::replace));
  co_return answer(co_await std::move(op));
}

TaskResult upgrade_core(std::shared_ptr<Mihomo> m, CommandCall call) {
  ArgReader args(call, call.name);
  auto channel = args.with<CoreUpdateChannel>("channel", read_update_channel);
  auto force = args.flag("force");
  TVN_REFUSE_BAD_ARGS(args);
  auto op = m->upgrade_core(*channel, force);
  co_return answer(co_await std::move(op));
}

#undef TVN_REFUSE_BAD_ARGS

// Exactly one of the two pointers is set, and `head.mode` says which. The dispatcher calls by mode
// without testing for null, so rows should be built with the two helpers below.
struct Row {
  MihomoCommandRow head;
  CommandResult (*inline_run)(Mihomo&, const CommandCall&) = nullptr;
  TaskResult (*task_run)(std::shared_ptr<Mihomo>, CommandCall) = nullptr;
};

constexpr Row inline_row(std::string_view name, CommandResult (*run)(Mihomo&, const CommandCall&)) {
  return Row{{name, CommandMode::Inline}, run, nullptr};
}
constexpr Row task_row(std::string_view name, TaskResult (*run)(std::shared_ptr<Mihomo>, CommandCall)) {
  return Row{{name, CommandMode::Task}, nullptr, run};
}

// The order is visible to callers through `mihomo_command_table`. Names must be distinct, since
// the lookup stops at the first match. A new command also changes the count asserted below.
const Row kRows[] = {
    inline_row("update_controller", &update_controller),
    inline_row("update_secret", &update_secret),
    task_row("get_version", &without_args<&Mihomo::get_version>),
    task_row("flush_fakeip", &without_args<&Mihomo::flush_fakeip>),
    task_row("flush_dns", &without_args<&Mihomo::flush_dns>),
    task_row("get_connections", &without_args<&Mihomo::get_connections>),
    task_row("close_all_connections", &without_args<&Mihomo::close_all_connections>),
    task_row("close_connection", &close_connection),
    task_row("get_groups", &without_args<&Mihomo::get_groups>),
    task_row("get_group_by_name", &by_name<&Mihomo::get_group_by_name, "groupName">),
    task_row("delay_group", &delay_group),
    task_row("get_proxy_providers", &without_args<&Mihomo::get_proxy_providers>),
    task_row("get_proxy_provider_by_name", &by_name<&Mihomo::get_proxy_provider_by_name, "providerName">),
    task_row("update_proxy_provider", &by_name<&Mihomo::update_proxy_provider, "providerName">),
    task_row("healthcheck_proxy_provider", &by_name<&Mihomo::healthcheck_proxy_provider, "providerName">),
    task_row("healthcheck_node_in_provider", &healthcheck_node_in_provider),
    task_row("get_proxies", &get_proxies),
    task_row("get_proxy_by_name", &by_name<&Mihomo::get_proxy_by_name, "proxyName">),
    task_row("select_node_for_group", &select_node_for_group),
    task_row("unfixed_proxy", &by_name<&Mihomo::unfixed_proxy, "groupName">),
    task_row("delay_proxy_by_name", &delay_proxy_by_name),
    task_row("get_rules", &without_args<&Mihomo::get_rules>),
    task_row("get_rule_providers", &without_args<&Mihomo::get_rule_providers>),
    task_row("update_rule_provider", &by_name<&Mihomo::update_rule_provider, "providerName">),
    task_row("get_base_config", &without_args<&Mihomo::get_base_config>),
    task_row("reload_config", &reload_config),
    task_row("patch_base_config", &patch_base_config),
    task_row("update_geo", &without_args<&Mihomo::update_geo>),
    task_row("restart", &without_args<&Mihomo::restart>),
    task_row("upgrade_core", &upgrade_core),
    task_row("upgrade_ui", &without_args<&Mihomo::upgrade_ui>),
    task_row("upgrade_geo", &without_args<&Mihomo::upgrade_geo>),
    task_row("ws_traffic", &stream<&Mihomo::ws_traffic>),
    task_row("ws_memory", &stream<&Mihomo::ws_memory>),
    task_row("ws_connections", &stream<&Mihomo::ws_connections>),
    task_row("ws_connections_count", &stream<&Mihomo::ws_connections_count>),
    task_row("ws_logs", &ws_logs),
    task_row("ws_disconnect", &ws_disconnect),
    inline_row("clear_all_ws_connections", &clear_all_ws_connections),
};
static_assert(std::size(kRows) == 39);

// A span needs the heads side by side, but in `kRows` they are separated by the handler pointers.
// This copy keeps the order and, being static, outlives the spans handed out.
const std::array<MihomoCommandRow, std::size(kRows)> kHeads = [] {
  std::array<MihomoCommandRow, std::size(kRows)> heads{};
  for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = kRows[i].head;
  return heads;
}();

// Gives an answer that already exists the same task type as a spawned command. An inline handler
// has finished before this is called.
TaskResult ready(CommandResult result) { co_return result; }

// The task's answer; a task that ended by a panic answers its join error's text.
TaskResult joined(runtime::JoinHandle<CommandResult> task) {
  auto join = task.join();
  auto result = co_await std::move(join);
  // Two layers of result: this one says whether the task ended normally, the inner one is the
  // command's own answer, which may itself be an error.
  if (!result) co_return failure(result.error());
  co_return std::move(*result);
}

}  // namespace

std::span<const MihomoCommandRow> mihomo_command_table() { return kHeads; }

std::optional<std::string> connection_id_refusal(std::string_view id) {
  // An empty id names the collection itself, and dot segments are normalised away on the way.
  if (id.empty()) return "a connection id may not be empty";
  // Only the whole id counts: "a.b" and "..." pass.
  if (id == "." || id == "..") return fmt::format("a connection id may not be the path segment \"{}\"", id);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Where `char` is signed, byte C2 would be negative and pass for a control character below
    // 0x20.
    const auto c = static_cast<unsigned char>(id[i]);
    // C1 controls are U+0080 to U+009F: in UTF-8 the byte C2 and one of 80 to 9F.
    const auto next = i + 1 < id.size() ? static_cast<unsigned char>(id[i + 1]) : 0u;
    // U+0085 is C2 85 and is reported by its second byte, which equals the code point. U+00A0 is
    // C2 A0 and passes, as does "é", which is C3 A9.
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return fmt::format("a connection id may not hold the control character U+{:04X}", c1 ? next : c);
    // The core's ids are UUIDs: a percent sign only ever starts an escape, which a router may decode
    // into a slash or a dot segment.
    if (c == ' ' || c == '?' || c == '#' || c == '/' || c == '%')
      return fmt::format("a connection id may not hold the character \"{}\" (U+{:04X})", id[i], c);
  }
  return std::nullopt;
}

std::optional<TaskResult> mihomo_invoke_handler(std::shared_ptr<Mihomo> state, CommandCall call) {
  // The name is looked up before `state` is tested, so an unknown name gives nothing even when the
  // client is missing.
  const auto row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.head.name == call.name; });
  if (row == std::end(kRows)) return std::nullopt;
  if (!state)
    return ready(std::unexpected(Json(fmt::format(
        "invalid args `state` for command `{}`: the core controller client is not registered", call.name))));
  if (row->head.mode == CommandMode::Inline) return ready(row->inline_run(*state, call));
  // The client and the call move into the task, which may outlive this function. `row` points into
  // the static table.
  return joined(runtime::spawn(runtime::shared(), row->task_run(std::move(state), std::move(call))));
}

}  // namespace tolvane::core_controller
