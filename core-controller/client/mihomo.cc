/*
 * Turns calls on the controller client into HTTP requests, and the replies into records or errors.
 * A REST method fills a `Shape`, and `send` builds the request from the settings snapshot of that
 * moment. The reply is then judged in one of three main ways: the read macro decodes a record,
 * `send_without_result` keeps only success or failure, and `probe` turns a refusal into a zero
 * delay. The update methods replace the shared snapshot without touching the one a running request
 * holds. The plugin setup at the end creates the client, starts its logging task and hands it to
 * the application.
 */
#include "core-controller/client/mihomo.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core-controller/client/client-log.h"
#include "core-controller/client/mihomo-error.h"
#include "libs/base/ascii.h"
#include "platform/shell/runtime-slot.h"

namespace tolvane::core_controller {
namespace {

using namespace std::chrono_literals;

// Builds the body through the JSON library so that quotes and backslashes in `text` are escaped:
// key `name` with text `a"b` gives `{"name":"a\"b"}`. The `replace` handler matters for bytes that
// are not valid UTF-8: they become the replacement character, where the default handler would
// throw.
std::string json_object_of(std::string_view key, const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  body[std::string(key)] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The client's limit is five seconds longer than the timeout the core is told in the query, so an
// answer sent just as the core's own test runs out can still arrive. A `timeout_ms` of 3000 gives
// 8 s. Even the largest 32-bit value, about 50 days, fits in nanoseconds.
std::chrono::nanoseconds probe_limit(std::uint32_t timeout_ms) {
  return std::chrono::milliseconds(timeout_ms) + 5s;
}

// Decodes a successful reply's body; an undecodable body is the HTTP client's decode failure.
template <class T, class Decode>
Result<T> decode_success(const ControllerReply& reply, Decode decode) {
  // The decoder gets the URL along with the body. Its error is rewrapped here so that callers see
  // a 2xx reply with a bad body as a client error, not as a failed response.
  auto record = decode(reply.body, reply.url);
  if (!record) return std::unexpected(http_client_error(std::move(record).error()));
  return record;
}

Error failure_of(const ControllerReply& reply, std::string_view phrase) {
  return failed_response(failed_reply_text(phrase, read_json_response(reply.body, reply.url)));
}

// Gives a record type a plain two-argument decoder that can be passed by name to `decode_success`.
// `Proxy` and `ProxyDelay` replies use their own readers instead.
template <class T>
Result<T> decode_as(std::string_view body, std::string_view url) {
  return decode_reply_body<T>(body, url);
}

}  // namespace

Mihomo::Mihomo(MihomoSettings settings)
    : settings_(std::make_shared<const MihomoSettings>(std::move(settings))),
      connections_(std::make_shared<ConnectionManager>()) {}

// The id-log task loops forever and owns a share of the connection manager, so it would outlive
// the client if it were not aborted here.
Mihomo::~Mihomo() { upkeep_.abort(); }

std::shared_ptr<Mihomo> Mihomo::create(MihomoSettings settings) {
  // The constructor is private, so `std::make_shared` could not call it; the object is created
  // with `new` and owned by the shared pointer at once.
  return std::shared_ptr<Mihomo>(new Mihomo(std::move(settings)));
}

// Copies the current snapshot, changes the copy and publishes it only if no other update came
// first. A failed exchange, which the weak form may also report spuriously, reloads `current`, and
// the change is applied again to that newer snapshot. `change` can therefore run more than once
// and must give the same result each time.
template <class F>
void Mihomo::update(F&& change) {
  auto current = settings_.load();
  for (;;) {
    auto next = std::make_shared<MihomoSettings>(*current);
    change(*next);
    std::shared_ptr<const MihomoSettings> published = std::move(next);
    if (settings_.compare_exchange_weak(current, published)) return;
  }
}

void Mihomo::update_secret(std::optional<std::string> secret) {
  // The captured value is copied, not moved: a retry runs this lambda again and would otherwise
  // store an emptied string.
  update([&](MihomoSettings& s) { s.secret = secret; });
}

void Mihomo::update_controller(std::optional<std::string> host, std::optional<std::uint16_t> port) {
  update([&](MihomoSettings& s) { s.external_host = host; });
  update([&](MihomoSettings& s) { s.external_port = port; });
}

Status Mihomo::update_socket_path(std::string path) {
  auto current = settings_.load();
  for (;;) {
    // The client is built inside the loop because it depends on the snapshot's protocol, which may
    // differ after a lost exchange. Path and client are published together, so no reader sees one
    // without the other. If the build fails, the settings stay as they were.
    auto client = build_controller_client(current->protocol, path);
    if (!client) return std::unexpected(std::move(client).error());
    auto next = std::make_shared<MihomoSettings>(*current);
    next->socket_path = path;
    next->client = std::move(*client);
    std::shared_ptr<const MihomoSettings> published = std::move(next);
    if (settings_.compare_exchange_weak(current, published)) return {};
  }
}

// The snapshot lives in the coroutine frame until the reply is in, so a settings update meanwhile
// cannot release the client this request was built from. The status is not judged here: an error
// reply from the core is still a value, and callers must check it.
runtime::Task<Result<ControllerReply>> Mihomo::send(Shape shape) const {
  auto snapshot = settings();
  auto request = build_controller_request(*snapshot, shape.method, shape.path);
  if (!request) co_return std::unexpected(std::move(request).error());
  // Without a timeout in the shape, the limit that came with the built request stays in force.
  if (shape.timeout) request->timeout(*shape.timeout);
  // A shape that leaves out its last member gets `kSmallReplyBytes`, so an operation that expects
  // a long list must name its own limit.
  request->reply_limit(shape.reply_limit);
  request->query(shape.query);
  if (shape.body) request->json_body(std::move(*shape.body));
  auto op = request->send();
  co_return co_await std::move(op);
}

// A transport error passes through unchanged, while a reply outside 200 to 299 becomes an error
// that opens with `phrase`. The body of a successful reply is ignored, so an empty one is fine.
runtime::Task<Status> Mihomo::send_without_result(Shape shape, std::string phrase) const {
  auto op = send(std::move(shape));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!is_success_status(reply->status)) co_return std::unexpected(failure_of(*reply, phrase));
  co_return Status{};
}

// Has three outcomes besides a transport error: a 2xx reply is decoded, an error reply with a
// readable message counts as a delay of 0, and an error reply without one is a failure. Callers
// must therefore read 0 as timed out, not as a very fast proxy.
runtime::Task<Result<ProxyDelay>> Mihomo::probe(Shape shape, std::string phrase, std::string log_prefix) const {
  auto op = send(std::move(shape));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (is_success_status(reply->status)) co_return decode_success<ProxyDelay>(*reply, read_json_delay);
  auto message = read_json_response(reply->body, reply->url);
  if (!message) co_return std::unexpected(failed_response(failed_reply_text(phrase, message)));
  // The core answers a probe it could not complete with an error body: that is a timed-out probe.
  CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "{}{}", log_prefix, *message);
  co_return ProxyDelay{0};
}

// The shape and the awaitable are named locals: g++ 12 mishandles braced temporaries inside co_await.
#define TVN_READ_OP(T, METHOD, PATH, PHRASE, DECODE, LIMIT)                         \
  Shape shape{METHOD, PATH, {}, std::nullopt, std::nullopt, LIMIT};                \
  auto op = send(std::move(shape));                                                \
  auto reply = co_await std::move(op);                                             \
  if (!reply) co_return std::unexpected(std::move(reply).error());               \
  if (!is_success_status(reply->status)) co_return std::unexpected(failure_of(*reply, PHRASE)); \
  co_return decode_success<T>(*reply, DECODE)

runtime::Task<Result<Proxies>> Mihomo::get_proxies() const {
  // The macro makes up the whole body: it declares `shape`, `op` and `reply` and ends in
  // `co_return`, so it can stand only once in a function. It sends no query, body or time limit of
  // its own.
  TVN_READ_OP(Proxies, "GET", "/proxies", "get all proxies failed, ", decode_as<Proxies>, kProxiesReplyBytes);
}

runtime::Task<Result<MihomoVersion>> Mihomo::get_version() const {
  TVN_READ_OP(MihomoVersion, "GET", "/version", "get mihomo version failed, ", decode_as<MihomoVersion>, kSmallReplyBytes);
}

runtime::Task<Result<BaseConfig>> Mihomo::get_base_config() const {
  TVN_READ_OP(BaseConfig, "GET", "/configs", "get base config failed, ", decode_as<BaseConfig>, kSmallReplyBytes);
}

runtime::Task<Result<Proxy>> Mihomo::get_group_by_name(std::string group) const {
  // `group` is taken by value because the failure phrase is put together only after the reply has
  // arrived, when a caller's string might be gone.
  TVN_READ_OP(Proxy, "GET", "/group/" + encode_path_name(group), "get group[" + group + "] failed, ",
              read_json_proxy, kProxiesReplyBytes);
}

runtime::Task<Result<RuleProviders>> Mihomo::get_rule_providers() const {
  TVN_READ_OP(RuleProviders, "GET", "/providers/rules", "get all rule providers failed, ",
              decode_as<RuleProviders>, kProvidersReplyBytes);
}

runtime::Task<Result<ProxyProviders>> Mihomo::get_proxy_providers() const {
  TVN_READ_OP(ProxyProviders, "GET", "/providers/proxies", "get all proxy providers failed, ",
              decode_as<ProxyProviders>, kProvidersReplyBytes);
}

runtime::Task<Result<Rules>> Mihomo::get_rules() const {
  TVN_READ_OP(Rules, "GET", "/rules", "get all rules failed, ", decode_as<Rules>, kRulesReplyBytes);
}

runtime::Task<Result<Proxy>> Mihomo::get_proxy_by_name(std::string proxy) const {
  TVN_READ_OP(Proxy, "GET", "/proxies/" + encode_path_name(proxy), "get proxy[" + proxy + "] failed, ",
              read_json_proxy, kProxiesReplyBytes);
}

runtime::Task<Result<ProxyProvider>> Mihomo::get_proxy_provider_by_name(std::string provider) const {
  TVN_READ_OP(ProxyProvider, "GET", "/providers/proxies/" + encode_path_name(provider),
              "get proxy provider[" + provider + "] failed, ", decode_as<ProxyProvider>, kProvidersReplyBytes);
}

runtime::Task<Result<Groups>> Mihomo::get_groups() const {
  TVN_READ_OP(Groups, "GET", "/group", "get all groups failed, ", decode_as<Groups>, kProxiesReplyBytes);
}

runtime::Task<Result<Connections>> Mihomo::get_connections() const {
  TVN_READ_OP(Connections, "GET", "/connections", "get all connections failed, ", decode_as<Connections>, kConnectionsReplyBytes);
}

runtime::Task<Result<GroupDelays>> Mihomo::delay_group(std::string group, std::string test_url,
                                                       std::uint32_t timeout_ms) const {
  // Written out because the read macro has no place for a query or a time limit. Unlike the
  // single-proxy probes, an error reply stays an error here and does not become a zero delay.
  Shape shape{"GET", "/group/" + encode_path_name(group) + "/delay",
              {{"url", test_url}, {"timeout", std::to_string(timeout_ms)}}, std::nullopt, probe_limit(timeout_ms),
              kProxiesReplyBytes};
  auto op = send(std::move(shape));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!is_success_status(reply->status))
    co_return std::unexpected(failure_of(*reply, "delay group[" + group + "] failed, "));
  co_return decode_success<GroupDelays>(*reply, decode_as<GroupDelays>);
}

#undef TVN_READ_OP

runtime::Task<Status> Mihomo::update_rule_provider(std::string provider) const {
  // This method is not a coroutine itself: shape and phrase are built before it returns and move
  // into the task, so nothing refers to its parameters afterwards. The shape's method is only a
  // view and must point to text that lives on, such as a literal. The same holds for the methods
  // below that return `send_without_result` directly.
  return send_without_result(
      Shape{"PUT", "/providers/rules/" + encode_path_name(provider), {}, std::nullopt, 30s},
      "update rule provider[" + provider + "] failed, ");
}

runtime::Task<Status> Mihomo::unfixed_proxy(std::string group) const {
  return send_without_result(Shape{"DELETE", "/proxies/" + encode_path_name(group), {}, std::nullopt, std::nullopt},
                             "unfixed group[" + group + "] failed, ");
}

runtime::Task<Status> Mihomo::update_proxy_provider(std::string provider) const {
  return send_without_result(
      Shape{"PUT", "/providers/proxies/" + encode_path_name(provider), {}, std::nullopt, 30s},
      "update proxy provider[" + provider + "] failed, ");
}

runtime::Task<Status> Mihomo::healthcheck_proxy_provider(std::string provider) const {
  return send_without_result(
      Shape{"GET", "/providers/proxies/" + encode_path_name(provider) + "/healthcheck", {}, std::nullopt, 60s},
      "healthcheck proxy provider[" + provider + "] failed, ");
}

runtime::Task<Status> Mihomo::close_connection(std::string id) const {
  return send_without_result(Shape{"DELETE", "/connections/" + id, {}, std::nullopt, std::nullopt},
                             "close connection failed, ");
}

runtime::Task<Status> Mihomo::flush_fakeip() const {
  return send_without_result(Shape{"POST", "/cache/fakeip/flush", {}, std::nullopt, std::nullopt},
                             "flush fakeip cache failed, ");
}

runtime::Task<Status> Mihomo::flush_dns() const {
  return send_without_result(Shape{"POST", "/cache/dns/flush", {}, std::nullopt, std::nullopt},
                             "flush dns cache failed, ");
}

runtime::Task<Status> Mihomo::update_geo() const {
  return send_without_result(Shape{"POST", "/configs/geo", {}, std::nullopt, 60s}, "update geo database failed, ");
}

runtime::Task<Status> Mihomo::restart() const {
  return send_without_result(Shape{"POST", "/restart", {}, std::nullopt, std::nullopt}, "restart core failed, ");
}

runtime::Task<Status> Mihomo::upgrade_ui() const {
  return send_without_result(Shape{"POST", "/upgrade/ui", {}, std::nullopt, 90s}, "upgrade ui failed, ");
}

runtime::Task<Status> Mihomo::upgrade_geo() const {
  return send_without_result(Shape{"POST", "/upgrade/geo", {}, std::nullopt, 90s}, "upgrade geo database failed, ");
}

// Judges the reply itself, not through `send_without_result`, because the failure text has to be
// inspected before it becomes an error.
runtime::Task<Status> Mihomo::upgrade_core(CoreUpdateChannel channel, bool force) const {
  Shape shape{"POST",
              "/upgrade",
              {{"channel", std::string(core_update_channel_text(channel))}, {"force", force ? "true" : "false"}},
              std::nullopt,
              90s};
  auto op = send(std::move(shape));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (is_success_status(reply->status)) co_return Status{};
  std::string text = failed_reply_text("upgrade core failed, ", read_json_response(reply->body, reply->url));
  // The core words its "nothing newer" refusal in its own way; the front end gets one fixed text. The
  // phrase is ASCII, so ASCII lower-casing finds what full lower-casing would.
  constexpr std::string_view kLatest = "already using latest version";
  // The whole text is replaced, prefix included, so "upgrade core failed, Already using latest
  // version" and its variants all end up as the bare phrase. The result is still an error, and
  // callers have to recognise this case by its text.
  if (ascii_lower(text).find(kLatest) != std::string::npos) text = kLatest;
  co_return std::unexpected(failed_response(text));
}

runtime::Task<Status> Mihomo::reload_config(bool force, std::string path) const {
  return send_without_result(
      Shape{"PUT", "/configs", {{"force", force ? "true" : "false"}}, json_object_of("path", path), 60s},
      "reload base config failed, ");
}

runtime::Task<Status> Mihomo::close_all_connections() const {
  return send_without_result(Shape{"DELETE", "/connections", {}, std::nullopt, std::nullopt},
                                         "close all connections failed, ");
}

runtime::Task<Status> Mihomo::select_node_for_group(std::string group, std::string node) const {
  return send_without_result(
      Shape{"PUT", "/proxies/" + encode_path_name(group), {}, json_object_of("name", node), std::nullopt},
      "select node[" + node + "] for group[" + group + "] failed, ");
}

runtime::Task<Status> Mihomo::patch_base_config(std::string patch) const {
  // The patch is sent as given, without being parsed first, so the caller must supply valid JSON.
  return send_without_result(Shape{"PATCH", "/configs", {}, std::move(patch), std::nullopt},
                                         "patch base config failed, ");
}

runtime::Task<Result<ProxyDelay>> Mihomo::delay_proxy_by_name(std::string proxy, std::string test_url,
                                                              std::uint32_t timeout_ms) const {
  // Goes through `probe`, so a proxy the core reports as failing yields a delay of 0, and the
  // core's message appears only in the debug log.
  return probe(Shape{"GET",
                                 "/proxies/" + encode_path_name(proxy) + "/delay",
                                 {{"timeout", std::to_string(timeout_ms)}, {"url", test_url}},
                                 std::nullopt,
                                 probe_limit(timeout_ms)},
                           "delay proxy[" + proxy + "] failed, ",
                           "delay proxy[" + proxy + "], mark it timeout, response error message: ");
}

runtime::Task<Result<ProxyDelay>> Mihomo::healthcheck_node_in_provider(std::string provider, std::string proxy,
                                                                       std::string test_url,
                                                                       std::uint32_t timeout_ms) const {
  // The two names are escaped separately, since the slash between them has to remain a path
  // separator.
  return probe(
      Shape{"GET",
            "/providers/proxies/" + encode_path_name(provider) + "/" + encode_path_name(proxy) + "/healthcheck",
            {{"url", test_url}, {"timeout", std::to_string(timeout_ms)}},
            std::nullopt,
            probe_limit(timeout_ms)},
      "healthcheck node[" + proxy + "] failed, ", "healthcheck node[" + proxy + "] error: ");
}

Status mihomo_plugin_setup(const MihomoConfig& config, const platform::shell::AppHandle& app) {
  auto client = build_controller_client(config.protocol, config.socket_path);
  if (!client) return std::unexpected(std::move(client).error());
  // The initialisers are positional and must follow the member order of `MihomoSettings`.
  MihomoSettings settings{config.external_host, config.secret, config.socket_path, config.timeout,
                          std::move(*client),   config.external_port, config.protocol};
  auto mihomo = Mihomo::create(std::move(settings));
  // The task gets the connection manager and not the client, so it does not keep the client alive.
  // Its handle is stored before the client is handed over: if the application already has one and
  // drops this one, the destructor stops the task.
  mihomo->keep_upkeep_task(runtime::spawn(ws_id_log_task(mihomo->connection_manager())));
  (void)app.manage(std::move(mihomo));
  return {};
}

platform::shell::Plugin mihomo_plugin(MihomoConfig config) {
  // The lambda owns the configuration because it may run after this function has returned.
  return platform::shell::Plugin{"mihomo", [config = std::move(config)](const platform::shell::AppHandle& app) {
                                   return mihomo_plugin_setup(config, app);
                                 }};
}

}  // namespace tolvane::core_controller
