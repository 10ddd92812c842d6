/*
 * Runs the core through the privileged service: it starts and stops it, stages new configurations,
 * passes on proxy and log settings, and watches that this owner keeps its session. Requests carry
 * the owner's credentials and, after a start, the session held in the shared slot. A successful
 * start fills that slot; a new start, a successful stop or the loss of ownership empties it. The
 * shared monitor generation decides which background monitor is current, and raising it retires
 * the older ones. Recovery after a loss clears the local proxy, the slot and the running mode.
 */
#include "src/core/manager/service-mode.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core-controller/client/mihomo.h"
#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "platform/pipe/pipe-path.h"
#include "platform/security/private-file.h"
#include "service-client/queries.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/provider-cache-sync.h"
#include "src/core/manager/runtime-bundle.h"
#include "src/core/manager/service-probe.h"
#include "src/core/manager/sidecar.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"
#include "src/utils/core-name.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;
namespace records = service_client::records;
using service_client::ServiceIpcEndpoint;
using service_client::ServiceIpcMethod;

namespace {

// The folder inside the service's socket folder where the cores it runs serve their controller
// sockets: root's and writable by nobody else; each socket admits only the owner it serves.
constexpr std::string_view kServiceCoreFolder = "cores";

// Puts one outer text around the cause, so a failed connection and an unreadable reply look alike
// to the user while the cause stays in the error.
Error unreachable(Error cause) { return std::move(cause).context(std::string(kServiceUnreachable)); }

// The service's client, or the connection failure of a machine without one.
Result<std::shared_ptr<const service_client::ServiceIpc>> client_of(CoreServices& services) {
  // A null client becomes an error here, so callers can dereference the pointer they get back
  // without a check of their own.
  if (!services.service_ipc) return fail("Failed to connect to IPC server: service is not installed");
  return services.service_ipc;
}

// Nothing here keeps the credentials between calls: each request and each monitor sample goes
// through the load again.
Result<OwnerCredentials> credentials_of(CoreServices& services) {
  auto home = TVN_TRY(services.home_dir());
  return load_or_create_owner_token(home);
}

// One owner-bound exchange: the body's reply text, or the failure to get one.
runtime::Task<Result<std::string>> exchange(CoreServices& services, ServiceIpcMethod method, ServiceIpcEndpoint endpoint,
                                            records::ServiceRequest body) {
  auto ipc = client_of(services);
  if (!ipc) co_return fail(std::move(ipc).error());
  // This shared pointer keeps the client alive while the request is suspended, even if the
  // services' own pointer changes meanwhile.
  auto client = *ipc;
  auto op = service_client::send_service_request(*client, method, endpoint, std::move(body), kServiceRequestLimit);
  co_return co_await std::move(op);
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("No such file or directory (os error 2)").context(fmt::format("failed to read runtime config {}", path.string())));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file is no read failure: copying zero characters sets failbit on the output stream,
  // not badbit on the input. The empty text goes on to the parser.
  if (in.bad()) return fail(Error("read failed").context(fmt::format("failed to read runtime config {}", path.string())));
  return out.str();
}

// The pure part of the bundle: the text parsed, its providers staged, written again.
Result<records::RuntimeRequest> bundle_from_text(const std::string& text, const fs::path& config_path,
                                                 std::string core_path) {
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(Error(parsed.error().text()).context(fmt::format("failed to parse runtime config {}", config_path.string())));
  // untagged() looks through a YAML tag, so a mapping that carries one is accepted too, while a
  // list or scalar at the top is refused.
  if (!parsed->untagged().is_mapping())
    return fail(Error("the document is not a mapping").context(fmt::format("failed to parse runtime config {}", config_path.string())));
  // The config file's folder serves as the root for provider paths. A bare "config.yaml" has no
  // parent and is refused instead of being taken relative to the working directory.
  if (!config_path.has_parent_path()) return fail("runtime config has no parent directory");
  auto staged = TVN_TRY(stage_runtime_providers(std::move(*parsed), config_path.parent_path()));
  records::RuntimeRequest bundle;
  // The text is written from the staged config, not copied from the file, so the service gets the
  // rewritten provider paths that match the assets listed below.
  bundle.yaml = yaml::to_string(staged.config);
  for (auto& a : staged.assets) bundle.assets.push_back({std::move(a.source), std::move(a.destination)});
  // Only the destination and URL travel to the service; the provider's name and section stay
  // behind.
  for (auto& r : staged.remote_providers) bundle.remote_providers.push_back({std::move(r.destination), std::move(r.url)});
  bundle.core_path = std::move(core_path);
  return bundle;
}

// The two codes that end a start at once instead of being retried. Staging uses the same test to
// keep the running core.
bool is_final_code(std::uint16_t code) { return code == 1003 || code == 1004; }

std::string service_start_error_text(const std::string& at, std::uint16_t code, const std::string& message) {
  return fmt::format("failed to start Service core at {} (code {}): {}", at, code, message);
}

}  // namespace

runtime::Task<Result<records::RuntimeRequest>> build_service_runtime_bundle(CoreServices& services,
                                                                             fs::path config_path) {
  // Only the two cores are ever named to the service; anything else fails before a byte is sent.
  auto core = utils::checked_core_name(services.clash_core());
  if (!core) co_return fail(std::move(core).error());
  auto dir = services.executable_dir();
  if (!dir)
    co_return fail(fmt::format("failed to locate the current executable while resolving Service core {}: {}", *core,
                               dir.error().full()));
  std::string core_path = (*dir / *core).string();
  // Reading, parsing and staging touch the disk, so they run on a blocking worker. The job has its
  // own copies of both paths and holds nothing that belongs to the services.
  auto job = [config_path, core_path = std::move(core_path)]() -> Result<records::RuntimeRequest> {
    auto text = TVN_TRY(read_text(config_path));
    return bundle_from_text(text, config_path, core_path);
  };
  auto op = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

namespace {

// Failure is no error for the caller: an unreachable service, a non-zero code or a reply without
// data gives default capabilities.
runtime::Task<ServiceCapabilities> probe_capabilities(CoreServices& services, trace_sink::Span& span) {
  // Recorded first, so that the early returns below leave the span with "supported" set to false.
  span.record("supported", false);
  auto ipc = client_of(services);
  if (!ipc) {
    LOG_WARN(LogType::Service, "无法查询服务协议版本: {}；配置变更将走重启路径", ipc.error().full());
    co_return ServiceCapabilities{};
  }
  auto client = *ipc;
  auto op = service_client::get_service_version(*client);
  auto version = co_await std::move(op);
  if (!version) {
    LOG_WARN(LogType::Service, "无法查询服务协议版本: {}；配置变更将走重启路径", version.error().full());
    co_return ServiceCapabilities{};
  }
  if (version->code != 0) {
    LOG_WARN(LogType::Service, "服务协议查询返回 {}: {}；配置变更将走重启路径", version->code, version->message);
    co_return ServiceCapabilities{};
  }
  if (!version->data) co_return ServiceCapabilities{};
  const auto& p = version->data->protocol;
  // Both flags need epoch 2 exactly; the first asks for revision 2 or later, the second for 3 or
  // later. Epoch 2 revision 2 gives true and false, and epoch 3 gives false for both at any
  // revision.
  ServiceCapabilities found{p.epoch == 2 && p.revision >= 2, p.epoch == 2 && p.revision >= 3};
  span.record("supported", found.runtime_staging_supported);
  co_return found;
}

}  // namespace

runtime::Task<ServiceCapabilities> probe_service_capabilities(CoreServices& services) {
  trace_sink::Span span("probe_service_capabilities", {{"supported", std::nullopt}});
  // The inner coroutine holds a reference to the span, which lives in this frame; awaiting it here
  // keeps that reference valid until it ends.
  co_return co_await trace_sink::in_span(span, probe_capabilities(services, span));
}

namespace {

runtime::Task<Status> start_with_existing_service_in(std::shared_ptr<CoreManager> manager, fs::path config_path,
                                                     trace_sink::Span& span) {
  CoreServices& services = manager->services();
  ServiceSessionState& session = manager->service_session();
  // The old session is dropped before anything can fail. After a failed start, staging and
  // stopping then find no active session instead of using an outdated generation.
  session.slot.clear();
  auto credentials = credentials_of(services);
  if (!credentials) co_return fail(std::move(credentials).error());
  auto bundle_op = build_service_runtime_bundle(services, config_path);
  auto bundle = co_await std::move(bundle_op);
  if (!bundle) co_return fail(std::move(bundle).error());
  // A new token is made for each start. It goes out with the request and is stored later beside
  // the generation the service returns; together they form the owner session.
  auto token = generate_owner_session_token();
  if (!token) co_return fail(std::move(token).error());
  // Copied now because the bundle is moved into the request on the next step, and the refusal text
  // still needs the path.
  const std::string core_path = bundle->core_path;

  // The session field is empty: this request is what creates the session.
  records::ServiceRequest body{*credentials, std::nullopt, records::StartClashRequest{std::move(*bundle), *token, std::nullopt}};
  auto send = exchange(services, ServiceIpcMethod::Post, ServiceIpcEndpoint::ClashStart, std::move(body));
  auto text = co_await std::move(send);
  // A failed exchange and a reply that cannot be read are folded into one result, so both take the
  // unreachable path below.
  Result<records::Response<records::StartClashResult>> reply =
      text ? records::read_start_clash_response(*text) : Result<records::Response<records::StartClashResult>>(fail(std::move(text).error()));
  if (!reply) {
    span.record("outcome", std::string("ipc-unreachable"));
    // The failure paths after sending start a monitor as well. It ends at its first wake-up unless
    // the run state says the core runs in Service mode.
    spawn_owner_monitor(manager);
    co_return fail(unreachable(std::move(reply).error()));
  }
  if (reply->code != 0) {
    span.record("code", std::int64_t{reply->code});
    span.record("outcome", std::string("refused"));
    LOG_ERROR(LogType::Service, "启动核心失败 (code {}): {}", reply->code, reply->message);
    // 1003 also raises the repair flag, which stays up until a later start succeeds and lowers it.
    if (reply->code == 1003) {
      session.repair_pending.store(true);
      notify::notice_message(notify::NoticeStatus::ServiceCoreRepairRequired, "");
    } else if (reply->code == 1012) {
      session.clear_owner_notice();
      notify::notice_message(notify::NoticeStatus::ServiceCoreAppDataNotOwned, "");
    }
    spawn_owner_monitor(manager);
    std::string refusal = service_start_error_text(core_path, reply->code, reply->message);
    // A refused start is stored as the service's health only if nothing is running. With a core
    // still running, or with code 1010, the stored health is left alone.
    if (manager->run_state().capture().mode == RunningMode::NotRunning && reply->code != 1010)
      manager->run_state().set_unavailable(ServiceHealth::unavailable(refusal));
    // The reply code rides on the error, so the retry driver can tell a final refusal.
    co_return fail(Error(ErrorKind::Other, std::move(refusal), reply->code));
  }
  // Without data there is no generation and so no session to store; the start counts as failed
  // although the code was 0.
  if (!reply->data) co_return fail("Clash Zelto Service 未返回会话信息");
  const std::uint64_t generation = reply->data->session.generation;
  span.record("generation", generation);
  auto capabilities_op = probe_service_capabilities(services);
  ServiceCapabilities capabilities = co_await std::move(capabilities_op);
  span.record("staging", capabilities.runtime_staging_supported);
  // The slot is filled before the monitor is spawned, because a sample compares the service's
  // active generation with the slot and reads an empty slot as a lost session. The capabilities
  // are probed first so that both are stored together.
  session.slot.store(OwnerSession{generation, std::move(*token)}, capabilities);
  spawn_owner_monitor(manager);
  span.record("outcome", std::string("started"));
  // A successful start settles what earlier refusals left behind: the fallback notice, the repair
  // flag set by 1003 and the owner notice.
  session.clear_fallback_notice();
  session.repair_pending.store(false, std::memory_order_release);
  session.clear_owner_notice();
  LOG_INFO(LogType::Service, "服务成功启动核心 (session generation {})", generation);
  co_return Status{};
}

}  // namespace

runtime::Task<Status> start_with_existing_service(std::shared_ptr<CoreManager> manager, fs::path config_path) {
  trace_sink::Span span("start_with_existing_service",
                        {{"generation", std::nullopt}, {"staging", std::nullopt}, {"code", std::nullopt}, {"outcome", std::nullopt}});
  co_return co_await trace_sink::in_span(span, start_with_existing_service_in(std::move(manager), std::move(config_path), span));
}

// One attempt: probe the service, require a Ready verdict, then start. Failures before the start
// are marked not final, so the retry loop may try again after, say, a busy operation slot.
runtime::Task<std::expected<void, ServiceStartFailure>> start_core_with_existing_service(
    std::shared_ptr<CoreManager> manager, fs::path config_path) {
  Result<RuntimeState> probed = fail("");
  {
    // The operation covers the probe alone; it is over before the tray update, the verdict and the
    // start.
    auto operation = manager->run_state().begin_operation();
    if (!operation) co_return std::unexpected(ServiceStartFailure{std::move(operation).error(), false});
    auto probe_op = probe_service_readiness(manager);
    probed = co_await std::move(probe_op);
  }  // the operation ends here, whatever the probe gave
  if (!probed) co_return std::unexpected(ServiceStartFailure{std::move(probed).error(), false});
  if (Status tray = co_await manager->services().update_tray_menu(); !tray)
    LOG_WARN(LogType::Service, "failed to refresh tray after service operation: {}", tray.error().full());
  auto idle_op = await_service_idle(manager);
  ServiceReadiness verdict = co_await std::move(idle_op);
  // The probe can succeed and still leave a verdict other than Ready, so the verdict decides
  // whether a start request is sent.
  if (verdict.kind != ServiceReading::Kind::Ready)
    co_return std::unexpected(
        ServiceStartFailure{Error("service is not ready after refresh: " + verdict.debug_form()), false});
  LOG_INFO(LogType::Service, "服务已运行且版本匹配，直接使用");
  auto start_op = start_with_existing_service(manager, std::move(config_path));
  Status started = co_await std::move(start_op);
  if (!started) {
    Error e = std::move(started).error();
    // A code of 0 means the error carries no reply code. A refusal with 1003 is final, while 1010
    // may be retried.
    const bool final = e.code() != 0 && is_final_code(static_cast<std::uint16_t>(e.code()));
    co_return std::unexpected(ServiceStartFailure{std::move(e), final});
  }
  co_return std::expected<void, ServiceStartFailure>{};
}

runtime::Task<Status> start_core_by_service_with_config(std::shared_ptr<CoreManager> manager, fs::path config_path) {
  LOG_INFO(LogType::Core, "starting the core through the service with {}", config_path.string());
  // Holds the latest attempt's failure and is empty after a success, so it alone decides the
  // result once the loop ends.
  std::optional<Error> last;
  for (std::size_t i = 0; i < kServiceStartAttempts; ++i) {
    // The manager and path are passed as copies, since a later attempt needs them again.
    auto attempt_op = start_core_with_existing_service(manager, config_path);
    auto attempt = co_await std::move(attempt_op);
    if (attempt) {
      last.reset();
      break;
    }
    LOG_WARN(LogType::Core, "service start attempt {}/{} failed: {}", i + 1, kServiceStartAttempts,
             attempt.error().error.full());
    last = std::move(attempt.error().error);
    // A final refusal leaves before the pause. The pause is also skipped after the last attempt,
    // so n attempts have at most n - 1 pauses between them.
    if (attempt.error().final) break;
    if (i + 1 < kServiceStartAttempts) co_await runtime::sleep(kServiceStartPause);
  }
  if (last) co_return fail(std::move(*last));
  (void)manager->set_readiness_bit();
  // The mode is set as soon as the start returns: the monitor it spawned quits at its next wake-up
  // if the mode is not Service by then.
  manager->mark_running(RunningMode::Service);
  // Callers can set kDeferSelectedNodes to take over the node selection themselves; an unset value
  // counts as false, and the start then waits for the activation.
  if (!kDeferSelectedNodes.get().value_or(false)) co_await manager->services().activate_selected_nodes_and_wait();
  schedule_provider_cache_sync(manager, kProviderSyncAfterStart);
  co_return Status{};
}

runtime::Task<Status> start_core_by_service(std::shared_ptr<CoreManager> manager) {
  CoreServices& services = manager->services();
  // Marked unavailable before the first step that can fail, so an early return leaves it that way.
  services.set_core_available(false);
  auto sid = platform::security::current_process_sid();
  if (!sid) co_return fail(std::move(sid).error());
  // The socket name is derived from the current user's identity, which gives each owner a separate
  // socket in the shared folder.
  const std::string pipe = service_client::owner_scope_key(*sid);
  auto file_op = services.generate_runtime_file();
  auto file = co_await std::move(file_op);
  if (!file) co_return fail(std::move(file).error());
  // The service core's controller socket lives in the service's machine-wide folder.
  auto ipc = client_of(services);
  if (!ipc) co_return fail(std::move(ipc).error());
  auto socket = platform::pipe::pipe_path_in((*ipc)->settings().pipe_folder() / kServiceCoreFolder, pipe);
  if (!socket) co_return fail(std::move(socket).error());
  // The controller client is pointed at the service's socket before the start, so that calls made
  // once the core runs reach the right one. With no client there is nothing to redirect and the
  // start goes on.
  if (auto mihomo = services.mihomo()) {
    if (auto pointed = mihomo->update_socket_path(socket->string()); !pointed) co_return fail(std::move(pointed).error());
  }
  co_return co_await start_core_by_service_with_config(std::move(manager), std::move(*file));
}

// Failures come back as an alternative of StageAttempt, not as an error, because staging_decision
// needs to tell them apart to choose between keeping and replacing the core.
runtime::Task<StageAttempt> stage_runtime_by_service(std::shared_ptr<CoreManager> manager, fs::path config_path) {
  CoreServices& services = manager->services();
  // Checked first: without an active session no bundle is built and nothing is sent.
  auto session = manager->service_session().slot.require_active();
  if (!session) co_return StageAttempt{StageAttempt::Failed{session.error().full()}};
  auto credentials = credentials_of(services);
  if (!credentials) co_return StageAttempt{StageAttempt::Failed{credentials.error().full()}};
  auto bundle_op = build_service_runtime_bundle(services, std::move(config_path));
  auto bundle = co_await std::move(bundle_op);
  if (!bundle) co_return StageAttempt{StageAttempt::Failed{bundle.error().full()}};
  records::ServiceRequest body{*credentials, *session, std::move(*bundle)};
  auto send = exchange(services, ServiceIpcMethod::Put, ServiceIpcEndpoint::ClashStageRuntime, std::move(body));
  auto text = co_await std::move(send);
  if (!text) co_return StageAttempt{StageAttempt::Failed{unreachable(std::move(text).error()).full()}};
  auto reply = records::read_stage_runtime_response(*text);
  if (!reply) co_return StageAttempt{StageAttempt::Failed{unreachable(std::move(reply).error()).full()}};
  if (reply->code != 0) {
    // These codes keep the running core and fail the update; the Refused case below leads to a
    // replacement of the core.
    if (is_final_code(reply->code)) co_return StageAttempt{StageAttempt::RefusedKeepCore{reply->message}};
    co_return StageAttempt{StageAttempt::Refused{reply->message}};
  }
  if (!reply->data) co_return StageAttempt{StageAttempt::Failed{"Clash Zelto Service 未返回运行时暂存结果"}};
  if (auto* staged = std::get_if<records::Staged>(&*reply->data))
    co_return StageAttempt{StageAttempt::Staged{staged->config_path}};
  // The reply data is either a staged path or a restart request. With the first ruled out above,
  // std::get relies on the second being held.
  const auto& reason = std::get<records::RestartRequired>(*reply->data).reason;
  // CoreNotRunning is the starting value and stands when none of the three tests below matches.
  StageRejection rejection{StageRejection::Kind::CoreNotRunning, {}};
  if (std::holds_alternative<records::CorePathChanged>(reason)) rejection.kind = StageRejection::Kind::CorePathChanged;
  if (std::holds_alternative<records::CoreRestarted>(reason)) rejection.kind = StageRejection::Kind::CoreRestarted;
  if (const auto* unwritable = std::get_if<records::RuntimeUnwritable>(&reason))
    rejection = {StageRejection::Kind::RuntimeUnwritable, unwritable->detail};
  co_return StageAttempt{StageAttempt::RestartRequired{std::move(rejection)}};
}

namespace {

runtime::Task<Status> stop_core_by_service_in(std::shared_ptr<CoreManager> manager, trace_sink::Span& span) {
  CoreServices& services = manager->services();
  ServiceSessionState& state = manager->service_session();
  // Retires the current monitor first, so it does not take the requested stop for a lost core. A
  // path that leaves the session in place has to spawn a new monitor, or nobody would watch the
  // core any longer.
  ++state.monitor_generation;
  auto credentials = credentials_of(services);
  if (!credentials) {
    spawn_owner_monitor(manager);
    co_return fail(std::move(credentials).error());
  }
  auto session = state.slot.require_active();
  if (!session) {
    spawn_owner_monitor(manager);
    co_return fail(std::move(session).error());
  }
  records::ServiceRequest body{*credentials, *session, std::monostate{}};
  auto send = exchange(services, ServiceIpcMethod::Delete, ServiceIpcEndpoint::ClashStop, std::move(body));
  auto text = co_await std::move(send);
  Result<records::ControlResponse> reply =
      text ? records::read_control_response(*text) : Result<records::ControlResponse>(fail(std::move(text).error()));
  if (!reply) {
    spawn_owner_monitor(manager);
    co_return fail(unreachable(std::move(reply).error()));
  }
  if (reply->code == 0) {
    // The slot is emptied only after the service confirms the stop; on a failed exchange the
    // session is kept, so the stop can be tried again with it.
    state.slot.clear();
    span.record("outcome", std::string("stopped"));
    LOG_INFO(LogType::Service, "服务成功停止核心");
    co_return Status{};
  }
  // These two codes are handled as lost ownership: recovery clears the local proxy, the slot and
  // the running mode, and no new monitor is spawned. The stop is still reported as failed.
  if (reply->code == 1002 || reply->code == 1008) {
    co_await recover_after_owner_loss(manager, OwnerLossReason::Displaced);
  } else {
    spawn_owner_monitor(manager);
  }
  span.record("code", std::int64_t{reply->code});
  span.record("outcome", std::string("refused"));
  LOG_ERROR(LogType::Service, "停止核心失败 (code {}): {}", reply->code, reply->message);
  co_return fail(reply->message);
}

}  // namespace

runtime::Task<Status> stop_core_by_service(std::shared_ptr<CoreManager> manager) {
  trace_sink::Span span("stop_core_by_service", {{"code", std::nullopt}, {"outcome", std::nullopt}});
  co_return co_await trace_sink::in_span(span, stop_core_by_service_in(std::move(manager), span));
}

// Uses the session that is current now. apply_system_proxy_by_service takes one as an argument
// instead, so a caller can act for a session it captured earlier.
runtime::Task<Result<records::ProxyApplyOutcome>> set_system_proxy_by_service(std::shared_ptr<CoreManager> manager,
                                                                             records::SystemProxyRequest request) {
  auto session = manager->service_session().slot.require_active();
  if (!session) co_return fail(std::move(session).error());
  co_return co_await apply_system_proxy_by_service(manager->services(), std::move(request), std::move(*session));
}

runtime::Task<Result<records::ProxyApplyOutcome>> apply_system_proxy_by_service(CoreServices& services,
                                                                               records::SystemProxyRequest request,
                                                                               OwnerSession session) {
  auto credentials = credentials_of(services);
  if (!credentials) co_return fail(std::move(credentials).error());
  auto ipc = client_of(services);
  if (!ipc) co_return fail(unreachable(std::move(ipc).error()));
  auto client = *ipc;
  records::ServiceRequest body{std::move(*credentials), std::move(session), std::move(request)};
  // Sent directly and not through exchange, which would add kServiceRequestLimit to the request.
  auto op = service_client::send_service_request(*client, ServiceIpcMethod::Put, ServiceIpcEndpoint::SystemProxy,
                                                 std::move(body));
  auto text = co_await std::move(op);
  if (!text) {
    Error e = std::move(text).error();
    // Only a failed connection gets the unreachable context; other send errors keep their own
    // text. The test reads the start of the message, so rewording the client's connection error
    // would change which branch is taken.
    if (e.message().starts_with("Failed to connect to IPC server")) co_return fail(unreachable(std::move(e)));
    co_return fail(std::move(e));
  }
  auto reply = records::read_system_proxy_response(*text);
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->code != 0) {
    LOG_WARN(LogType::Service, "set system proxy rejected by service: code={}, {}", reply->code, reply->message);
    co_return fail(reply->message);
  }
  if (!reply->data) co_return fail("Clash Zelto Service 未返回系统代理结果");
  co_return std::move(*reply->data);
}

// A successful result means a reply was read, not that the service agreed: the response is
// returned whatever its code, and the caller has to check it.
runtime::Task<Result<records::ControlResponse>> update_service_writer(std::shared_ptr<CoreManager> manager,
                                                                     std::uint64_t max_log_size,
                                                                     std::uint64_t max_log_files) {
  CoreServices& services = manager->services();
  auto credentials = credentials_of(services);
  if (!credentials) co_return fail(std::move(credentials).error());
  auto session = manager->service_session().slot.require_active();
  if (!session) co_return fail(std::move(session).error());
  records::ServiceRequest body{std::move(*credentials), std::move(*session),
                               records::WriterConfig{"", max_log_size, max_log_files}};
  auto send = exchange(services, ServiceIpcMethod::Put, ServiceIpcEndpoint::Writer, std::move(body));
  auto text = co_await std::move(send);
  if (!text) co_return fail(unreachable(std::move(text).error()));
  auto reply = records::read_control_response(*text);
  if (!reply) co_return fail(unreachable(std::move(reply).error()));
  co_return std::move(*reply);
}

// ---- the owner monitor ---------------------------------------------------------------------------

std::string_view owner_loss_name(OwnerLossReason reason) {
  switch (reason) {
    case OwnerLossReason::Displaced: return "Displaced";
    case OwnerLossReason::SameOwnerFailure: return "SameOwnerFailure";
    case OwnerLossReason::TransportFailure: return "TransportFailure";
  }
  return "Displaced";
}

void spawn_owner_monitor(std::shared_ptr<CoreManager> manager) {
  // Raising the counter makes this monitor the current one; an older monitor sees the mismatch at
  // its next wake-up and leaves. The task holds the manager by shared pointer, so the manager
  // lives as long as the monitor runs.
  const std::uint64_t generation = ++manager->service_session().monitor_generation;
  auto monitor = runtime::spawn(run_owner_monitor(std::move(manager), generation));  // dropped: detached
  (void)monitor;
}

namespace {

// Active means the service confirms this very session, Lost that it denies it, and Unavailable
// that this sample could not tell.
enum class Sample { Active, Unavailable, Lost };

std::string_view state_text(records::ServiceState state) { return records::service_state_name(state); }

}  // namespace

// Samples the service's status at a fixed interval. It returns quietly when superseded or when
// Service mode has ended; otherwise it runs until a loss breaks the loop and hands the reason to
// handle_owner_status_change.
runtime::Task<void> run_owner_monitor(std::shared_ptr<CoreManager> manager, std::uint64_t generation) {
  using records::ServiceState;
  LOG_DEBUG(LogType::Service, "owner monitor started (generation {})", generation);
  ServiceSessionState& state = manager->service_session();
  std::optional<records::ServiceStatusSnapshot> last;
  // Empty until the first active sample, so restarts that happened before this monitor began are
  // not logged as new.
  std::optional<std::uint32_t> restarts;
  unsigned unavailable = 0, no_core = 0;
  OwnerLossReason reason = OwnerLossReason::Displaced;
  for (;;) {
    co_await runtime::sleep(kOwnerMonitorInterval);
    // Tested right after the sleep, before any request, so a superseded monitor does not judge a
    // session that belongs to its successor.
    if (state.monitor_generation.load() != generation) {
      LOG_DEBUG(LogType::Service, "owner monitor superseded (generation {})", generation);
      co_return;
    }
    if (manager->run_state().running_mode() != RunningMode::Service) {
      LOG_DEBUG(LogType::Service, "owner monitor stopped; core no longer in service mode (generation {})", generation);
      co_return;
    }
    // Unavailable is the starting value and stays for a failed read, a missing reply body or an
    // error code other than 1002.
    Sample sample = Sample::Unavailable;
    std::optional<records::ServiceStatusSnapshot> snapshot;
    auto credentials = credentials_of(manager->services());
    auto ipc = client_of(manager->services());
    if (!credentials || !ipc) {
      LOG_DEBUG(LogType::Service, "service owner status was unreadable: {}",
                (!credentials ? credentials.error() : ipc.error()).full());
    } else {
      auto client = *ipc;
      auto status_op = service_client::get_service_status(*client, *credentials);
      auto status = co_await std::move(status_op);
      if (!status) {
        LOG_DEBUG(LogType::Service, "service owner status was unreadable: {}", status.error().full());
      } else if (status->code == 1002) {
        sample = Sample::Lost;
      } else if (status->code != 0) {
        LOG_DEBUG(LogType::Service, "service owner status returned error {}: {}", status->code, status->message);
      } else if (!status->data) {
        LOG_DEBUG(LogType::Service, "service owner status omitted data");
      } else {
        auto session = state.slot.session();
        const auto& s = *status->data;
        // All three must hold: a session in the slot, an active service session and equal
        // generations. If the slot holds generation 4 and the service reports 5, another start has
        // taken over and the sample is Lost.
        sample = session && s.is_active && s.active_generation == session->generation ? Sample::Active : Sample::Lost;
        snapshot = *status->data;
      }
    }
    if (sample == Sample::Lost) {
      last.reset();
      reason = OwnerLossReason::Displaced;
      break;
    }
    if (sample == Sample::Unavailable) {
      last.reset();
      if (unavailable < 255) ++unavailable;
      // The first two failed samples in a row are only counted. From the third on, the core's own
      // endpoint is asked before anything is torn down.
      if (unavailable < 3) continue;
      if (unavailable == 3)
        LOG_WARN(LogType::Service,
                 "service owner status unavailable for {} samples (generation {}); preserving local proxy state while "
                 "the core endpoint still answers",
                 3, generation);
      auto mihomo = manager->services().mihomo();
      bool answers = false;
      if (mihomo) {
        auto version_op = mihomo->get_version();
        answers = static_cast<bool>(co_await std::move(version_op));
      }
      // An answering core proves that traffic can still flow, so the proxy stays and the count
      // starts over; three more failed samples are needed before the core is asked again. No
      // answer, or no client to ask with, counts as a transport failure.
      if (answers) {
        unavailable = 0;
        continue;
      }
      reason = OwnerLossReason::TransportFailure;
      break;
    }
    const auto& s = *snapshot;
    last = s;
    // Compares with the previous active sample: a count going from 2 to 3 is logged once, and an
    // unchanged 3 is not logged again.
    if (restarts && s.restart_count > *restarts)
      LOG_WARN(LogType::Service, "service restarted the core ({} restarts so far); last exit: {}", s.restart_count,
               s.last_core_exit_reason.value_or("unknown"));
    restarts = s.restart_count;
    unavailable = 0;
    bool lost = false;
    // With a process present, the session is lost only if the service calls its state Fatal or no
    // longer wants the core running.
    if (s.core_pid) {
      no_core = 0;
      lost = s.service_state == ServiceState::Fatal || !s.desired_core_should_be_running;
    } else if (s.service_state == ServiceState::Starting || s.service_state == ServiceState::RecoveringCore) {
      no_core = 0;
      lost = !s.desired_core_should_be_running;
    } else {
      // In the remaining states two samples without a process are tolerated and the third ends the
      // session. An unavailable sample in between does not reset this count.
      if (no_core < 255) ++no_core;
      lost = s.service_state == ServiceState::Fatal || !s.desired_core_should_be_running || no_core >= 3;
    }
    if (lost) {
      reason = OwnerLossReason::SameOwnerFailure;
      break;
    }
  }
  // Reached only through a break. The snapshot is filled for a failure under the same owner and
  // was reset for the other reasons.
  co_await handle_owner_status_change(manager, generation, std::move(last), reason);
}

runtime::Task<void> handle_owner_status_change(std::shared_ptr<CoreManager> manager, std::uint64_t generation,
                                               std::optional<records::ServiceStatusSnapshot> last,
                                               OwnerLossReason reason) {
  if (manager->run_state().running_mode() != RunningMode::Service) co_return;
  std::uint64_t expected = generation;
  // Lets one caller act per generation: the monitor and the log reader may both report a loss for
  // 7, the first moves the counter to 8 and the second finds no 7 and returns. The raised counter
  // also retires a monitor still running under the old number.
  if (!manager->service_session().monitor_generation.compare_exchange_strong(expected, generation + 1)) co_return;
  // The low bit marks readiness. It is cleared before the lifecycle lock is awaited, so others
  // need not wait for the lock to see that the core is no longer ready.
  if (std::uint64_t word = manager->readiness(); (word & 1) != 0) (void)manager->clear_readiness_from(word);
  auto lifecycle = co_await manager->lock_lifecycle();
  // Waiting for the lock may have let a start or stop finish, which raises the counter or changes
  // the mode. Recovering after that would tear down the newer session.
  if (manager->service_session().monitor_generation.load() != generation + 1 ||
      manager->run_state().running_mode() != RunningMode::Service)
    co_return;
  co_await recover_after_owner_loss(manager, reason);
  // Only a core that failed under its own owner is reported as a startup error; the snapshot
  // supplies the state, restart count and exit reason for the text.
  if (reason == OwnerLossReason::SameOwnerFailure && last) {
    std::string detail = fmt::format("service state {}, {} restarts, last exit: {}", state_text(last->service_state),
                                     last->restart_count, last->last_core_exit_reason.value_or("none reported"));
    LOG_ERROR(LogType::Service, "service core stopped: {}", detail);
    // The error is recorded before the event and the notice go out, so whoever reacts to them
    // finds it in place.
    manager->record_core_startup_error({"serviceCoreStopped", std::move(detail)});
    if (auto app = notify::Handle::try_app_handle())
      notify::emit_frontend_event(*app, notify::FrontendEvent::pending_failures_changed());
    notify::notice_message(notify::NoticeStatus::CoreStartError, "");
  }
}

namespace {

runtime::Task<void> recover_after_owner_loss_while_locked(std::shared_ptr<CoreManager> manager, OwnerLossReason reason) {
  LOG_WARN(LogType::Service, "service owner recovery ({}); clearing local proxy and PAC state", owner_loss_name(reason));
  // Health is changed for a transport failure alone; in the other cases the service did answer,
  // and its stored health is left as it is.
  if (reason == OwnerLossReason::TransportFailure)
    manager->run_state().set_unavailable(
        ServiceHealth::unavailable("service control IPC unavailable after sustained transport failure"));
  (void)co_await manager->services().proxy_stop_guard();
  Status cleared = fail("");
  // Stops at the first success and gives up after three tries, with 100 ms after each failed one.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    cleared = co_await manager->services().proxy_clear();
    if (cleared) break;
    LOG_WARN(LogType::Service, "proxy clear attempt {}/3 after owner loss failed: {}", attempt, cleared.error().full());
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
  if (!cleared) LOG_ERROR(LogType::Service, "failed to clear local proxy after owner loss: {}", cleared.error().full());
  // Runs even when the proxy could not be cleared: the session is gone either way, and keeping the
  // slot or the mode would let later requests act for it.
  manager->service_session().slot.clear();
  manager->mark_not_running();
}

}  // namespace

// Takes no lock itself; handle_owner_status_change holds the lifecycle lock across this call.
runtime::Task<void> recover_after_owner_loss(std::shared_ptr<CoreManager> manager, OwnerLossReason reason) {
  trace_sink::Span span("recover_after_owner_loss_while_locked", {{"reason", std::string(owner_loss_name(reason))}});
  co_await trace_sink::in_span(span, recover_after_owner_loss_while_locked(std::move(manager), reason));
}

runtime::Task<Result<std::string>> read_service_core_log(std::shared_ptr<CoreManager> manager) {
  CoreServices& services = manager->services();
  auto home = services.home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  // Checked before the token is loaded, so a machine without a service client returns here without
  // one being created.
  if (!services.service_ipc) co_return fail(std::string(kServiceUnreachable));
  auto credentials = load_or_create_owner_token(*home);
  if (!credentials) co_return std::unexpected(std::move(credentials).error());
  auto& session = manager->service_session();
  // The generation this reader acts for, should the service say the owner's session is gone.
  const std::uint64_t generation = session.monitor_generation.load();
  // The session is optional here, unlike in the other requests that go out after a start: the log
  // can be asked for when the slot is empty, for instance after a failed start.
  service_client::records::ServiceRequest body{std::move(*credentials), session.slot.session(), std::monostate{}};
  auto client = services.service_ipc;
  auto send = service_client::send_service_request(*client, ServiceIpcMethod::Get, ServiceIpcEndpoint::ClashLogSnapshot,
                                                   std::move(body), kServiceRequestLimit);
  auto text = co_await std::move(send);
  if (!text) co_return fail(unreachable(std::move(text).error()));
  auto reply = service_client::records::read_log_snapshot_response(*text);
  if (!reply) co_return fail(unreachable(std::move(reply).error()));
  if (reply->code == 1002) {
    // Does nothing if the core has left Service mode or the monitor has already acted for this
    // generation; the caller gets the service's message in either case.
    auto check = handle_owner_status_change(manager, generation, std::nullopt, OwnerLossReason::Displaced);
    co_await std::move(check);
    co_return fail(reply->message);
  }
  if (reply->code != 0) co_return fail(reply->message);
  if (!reply->data) co_return fail("服务未返回核心日志快照");
  // The snapshot travels as hex text. A payload that does not decode is an error, while decoded
  // bytes that are not valid UTF-8 are converted leniently and do not fail the read.
  auto bytes = decode_hex_payload(*reply->data);
  if (!bytes) co_return fail(std::move(bytes).error().context("服务返回了无效的核心日志快照"));
  co_return utf8_lossy(*bytes);
}

}  // namespace tolvane::core::manager
