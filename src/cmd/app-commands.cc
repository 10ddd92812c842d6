// Application and machine facts, the folder openers and the web inspector toggle.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/runtime/task.h"
#include "platform/net-info/net-info.h"
#include "system-info/sysinfo-commands.h"
#include "platform/shell/services.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/config/desktop-utils.h"
#include "src/notify/handle.h"
#include "src/feat/icon/copy-icon-file.h"
#include "src/utils/dirs.h"
#include "src/utils/listener/listener-probe.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

namespace fs = std::filesystem;

// Bridges the openers, which yield nothing on success, to the answer a command must give: a
// default-built Json is null, so the page hears null, and a failure is moved into the rejection.
CommandResult answer(std::expected<void, CommandError> r) {
  if (!r) return reject(std::move(r.error()));
  return Json();
}

std::expected<void, CommandError> open_path(const fs::path& path) {
  auto opened = config::help::open_with_shell(path);
  if (!opened) return std::unexpected(CommandError::from_error(opened.error()));
  return {};
}

// A null child means the home folder itself. It is tested before the join because a path cannot be
// built from a null pointer. Nothing here creates the child, so a folder that does not exist yet
// is handed to the opener as it is.
std::expected<void, CommandError> open_home_child(const char* child) {
  auto home = utils::dirs::app_home_dir();
  if (!home) return std::unexpected(CommandError::from_error(home.error()));
  return open_path(child ? *home / child : *home);
}

// The host name as an escaped literal without its quotes, for a name that is not UTF-8.
std::string escaped_host_name(std::string_view bytes) {
  std::string out;
  // The bytes are read as unsigned so that those from 0x80 up fail the printable test by being
  // large, not negative, and are formatted as exactly two hex digits. For example, the three bytes
  // 0x61 0xff 0x22 come out as a, then \xff, then \".
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// The single outer key, "V4" or "V6", tells the page the address family. A broadcast or netmask
// the interface lacks is written as null, so the inner object has the same three keys in either
// case.
Json address_json(const platform::net_info::InterfaceAddress& a) {
  Json inner = Json::object();
  inner["ip"] = a.ip;
  inner["broadcast"] = a.broadcast ? Json(*a.broadcast) : Json();
  inner["netmask"] = a.netmask ? Json(*a.netmask) : Json();
  Json out = Json::object();
  out[a.v6 ? "V6" : "V4"] = std::move(inner);
  return out;
}

// The record the "clash_zelto_sysinfo" plugin registered. It is there from the shell's set-up on;
// a program built without the plugin answers why, naming the command.
Result<std::shared_ptr<system_info::PlatformState>> platform_state(std::string_view command) {
  auto app = notify::Handle::try_app_handle();
  // No application handle and no registered record both end as a null state, so the two cases
  // share one error. The shared pointer handed back keeps the record alive while the caller uses
  // it.
  auto state = app ? app->try_state<system_info::PlatformState>() : nullptr;
  if (!state) return std::unexpected(Error(fmt::format("the system information is not registered (command {})", command)));
  return state;
}

// A record reader's verdict without the record, for the argument checks.
template <class T>
Status read_only(const Result<T>& read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

}  // namespace

// Passing null rather than an empty name selects the home folder without a join.
std::expected<void, CommandError> open_app_dir() { return open_home_child(nullptr); }

std::expected<void, CommandError> open_logs_dir() { return open_home_child("logs"); }

// On Linux, /proc/self/exe is a link to the running executable, so the folder found does not
// depend on the working directory or on how the program was started. The error_code overload turns
// a failed read into a rejection instead of an exception. A link to /opt/x/bin/app opens
// /opt/x/bin.
std::expected<void, CommandError> open_core_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(CommandError::from_text(ec.message()));
  if (!exe.has_parent_path()) return std::unexpected(CommandError::from_text("failed to get core dir"));
  return open_path(exe.parent_path());
}

namespace body {

runtime::Task<CommandResult> get_clash_info(CommandServices&, Args) {
  auto layer = co_await config::Config::base_layer();
  // Reads the committed settings, so the values of a draft still being edited do not show. The
  // local keeps hold of that snapshot while the client info is derived from it.
  const auto committed = layer->committed();
  const config::ClashInfo info = committed->get_client_info();
  Json out = Json::object();
  out["mixed_port"] = info.mixed_port;
  out["socks_port"] = info.socks_port;
  out["port"] = info.port;
  out["server"] = info.server;
  out["secret"] = info.secret ? Json(*info.secret) : Json();
  co_return out;
}

// The cmd:: qualifier is needed in these three: an unqualified name would find the function of the
// same name in this namespace, which takes other arguments, and the call would not compile.
runtime::Task<CommandResult> open_app_dir(CommandServices&, Args) { co_return answer(cmd::open_app_dir()); }
runtime::Task<CommandResult> open_core_dir(CommandServices&, Args) { co_return answer(cmd::open_core_dir()); }
runtime::Task<CommandResult> open_logs_dir(CommandServices&, Args) { co_return answer(cmd::open_logs_dir()); }

CommandResult get_app_dir(CommandServices&, const Args&) {
  auto home = utils::dirs::app_home_dir();
  if (!home) return reject(CommandError::from_error(home.error()));
  // A path on Linux may hold bytes that are not UTF-8, which JSON text cannot carry. The answer is
  // therefore for display and may differ from the real path in such bytes.
  return Json(utf8_lossy(home->string()));
}

// Answers null whatever happens: with no application handle, with no main window, and when the
// toggle itself fails.
CommandResult open_devtools(CommandServices&, const Args&) {
  auto app = notify::Handle::try_app_handle();
  if (!app || !*app) return Json();
  // The window and its inspector belong to the shell's main thread; the command runs on another.
  auto handle = *app;
  // Blocks the calling thread until the main thread has run the lambda. The handle is captured by
  // value, so the lambda holds its own copy.
  auto toggled = platform::shell::run_on_main_blocking<void>(*handle, [handle]() -> Status {
    auto window = handle->get_window("main");
    if (!window) return {};
    // A state that cannot be read counts as closed, so the toggle then tries to open the
    // inspector.
    auto open = window->is_devtools_open();
    if (open && *open)
      discard(window->close_devtools(), "the inspector's own failure is not the page's to show");
    else
      discard(window->open_devtools(), "the inspector's own failure is not the page's to show");
    return {};
  });
  discard(std::move(toggled), "a loop that has ended has no window to inspect");
  return Json();
}

CommandResult get_embedded_server_port(CommandServices& services, const Args&) {
  auto port = services.embedded_server_port();
  if (!port) return reject(CommandError::from_error(port.error()));
  return Json(*port);
}

CommandResult get_system_hostname(CommandServices&, const Args&) {
  std::string name = platform::net_info::host_name();
  // Only the fallback escapes. A valid name containing a backslash goes out unchanged, so the page
  // cannot tell from a backslash alone which form it received. The move happens only on the branch
  // that returns, which leaves the name intact for the line below.
  if (valid_utf8(name)) return Json(std::move(name));
  return Json(escaped_host_name(name));
}

CommandResult get_network_interfaces(CommandServices&, const Args&) {
  Json out = Json::array();
  for (auto& name : platform::net_info::interface_names()) out.push_back(utf8_lossy(name));
  return out;
}

// Joins two separate queries, the interface names and the detailed listing. The result follows the
// order of the listing.
CommandResult get_network_interfaces_info(CommandServices&, const Args&) {
  const auto names = platform::net_info::interface_names();
  auto listing = platform::net_info::list_interfaces();
  if (!listing) return reject(CommandError::from_error(listing.error()));
  Json out = Json::array();
  for (const auto& i : *listing) {
    // Drops an interface that the name query did not report, which also covers one that appeared
    // between the two queries. The raw names are compared, before the lossy conversion could make
    // two different names equal.
    if (std::find(names.begin(), names.end(), i.name) == names.end()) continue;
    Json entry = Json::object();
    entry["name"] = utf8_lossy(i.name);
    Json addrs = Json::array();
    for (const auto& a : i.addresses) addrs.push_back(address_json(a));
    entry["addr"] = std::move(addrs);
    // An interface without a hardware address keeps the key with null, so entries have the same
    // shape.
    entry["mac_addr"] = i.mac ? Json(*i.mac) : Json();
    entry["index"] = i.index;
    entry["internal"] = i.loopback;
    out.push_back(std::move(entry));
  }
  return out;
}

CommandResult get_system_info(CommandServices&, const Args&) {
  auto state = platform_state("get_system_info");
  if (!state) return reject(CommandError::from_error(state.error()));
  // The first dereference opens the result, the second the shared pointer inside it.
  return system_info::get_system_info(**state);
}

// The clipboard is the shell's and is written on the calling thread, which for a synchronous
// command is the bridge's.
CommandResult export_diagnostic_info(CommandServices&, const Args&) {
  auto state = platform_state("export_diagnostic_info");
  if (!state) return reject(CommandError::from_error(state.error()));
  auto app = notify::Handle::try_app_handle();
  auto clipboard = app ? app->try_state<platform::shell::Clipboard>() : nullptr;
  // Both the record and the clipboard are looked up before the export starts, so a missing one
  // rejects the call with nothing written.
  if (!clipboard) return reject(CommandError::from_text("the clipboard-manager plugin is not available"));
  if (Status written = system_info::export_diagnostic_info(**state, *clipboard); !written)
    return reject(CommandError::from_error(written.error()));
  return Json();
}

CommandResult get_app_uptime(CommandServices&, const Args&) {
  auto state = platform_state("get_app_uptime");
  if (!state) return reject(CommandError::from_error(state.error()));
  return Json(system_info::get_app_uptime(**state));
}

// Runs the same reader as the command body below, so the check and the body cannot disagree on
// which requests are well formed. The body reads the request again because the check keeps only
// the verdict.
Status check_listener_probe(const json::Value& value) { return read_only(utils::listener::read_listener_probe(value)); }

runtime::Task<CommandResult> probe_listener(CommandServices&, Args args) {
  auto probe = utils::listener::read_listener_probe(json::from_nlohmann(args.value("request")));
  if (!probe) co_return reject(CommandError::from_error(probe.error()));
  // The validation runs as a blocking job, so it does not hold up the coroutine's own thread. The
  // probe is moved into the lambda, which then owns it and needs nothing from this frame.
  auto job = runtime::spawn_blocking(
      [probe = std::move(*probe)] { return utils::listener::validate_listener_address(probe); });
  auto outcome = co_await std::move(job);
  // This branch is for a job that failed as a task. What the validation found about the address is
  // in the outcome's JSON and is answered as a success.
  if (!outcome) co_return reject(CommandError::from_error(std::move(outcome.error()).context("listener probe task failed")));
  co_return platform::shell::ordered_answer(outcome->to_json());
}

Status check_icon_info(const json::Value& value) { return read_only(feat::icon::read_icon_info(value)); }

runtime::Task<CommandResult> copy_icon_file(CommandServices&, Args args) {
  // The icon info is read first, so a malformed one is rejected before the copy is started.
  auto info = feat::icon::read_icon_info(json::from_nlohmann(args.value("iconInfo")));
  if (!info) co_return reject(CommandError::from_error(info.error()));
  auto copy = feat::icon::copy_icon_file(args.text("path"), std::move(*info));
  auto copied = co_await std::move(copy);
  if (!copied) co_return reject(CommandError::from_error(copied.error()));
  co_return Json(utf8_lossy(*copied));
}

}  // namespace body
}  // namespace tolvane::cmd
