/*
 * Runs the core as a long-lived process, from loading its configuration to its exit by signal or
 * knob. run_core loads the configuration, builds the state, the controller and the mixed proxy
 * around it, and hands the routes callbacks for reload and restart. Only then does it open the
 * listeners: the mixed port, the TCP controller and the socket. After that one thread runs the
 * io_context, so requests, signals and timers take turns on the shared CoreState. A failure before
 * the loop starts is logged as fatal and returns 1.
 */
#include "peers/core/run-mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "peers/core/controller-routes.h"
#include "peers/core/controller-server.h"
#include "peers/core/core-config.h"
#include "peers/core/core-state.h"
#include "peers/core/mixed-proxy.h"
#include "peers/core/test-record.h"
#include "platform/pipe/pipe-access.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::peers::core {
namespace {

namespace asio = boost::asio;

// The socket folder of a core whose descriptor admits another user (a core the service runs for its
// owner): this process's, searchable by everyone and writable by nobody else, so the owner reaches
// the socket, whose own mode and the peer check keep everyone else out.
Status ensure_shared_socket_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to create socket folder {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is refused by the next check even
  // when its target would pass.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("failed to inspect socket folder {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("socket folder {} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("socket folder {} belongs to another user", dir.string()));
  // The umask may have narrowed the mode given to mkdir: with 077 a new folder comes out as 0700.
  // The mask 07777 also covers the setuid, setgid and sticky bits, so these are cleared too.
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0)
    return fail(fmt::format("failed to set the mode of socket folder {}: {}", dir.string(), std::strerror(errno)));
  return {};
}

// Puts a backslash before quotes and backslashes, so that a quote in the text does not end the msg
// field early.
std::string quote(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out;
}

// The core logs in its logfmt style on stdout; the client reads those lines as the core's log.
void print_log(std::FILE* to, const std::string& level, const std::string& text) {
  std::fprintf(to, "time=\"%s\" level=%s msg=\"%s\"\n", rfc3339(std::chrono::system_clock::now()).c_str(),
               level.c_str(), quote(text).c_str());
  std::fflush(to);
}

// The controller binds loopback only: an address that is not loopback is taken as 127.0.0.1.
std::pair<std::string, std::uint16_t> controller_address(const std::string& text, bool& moved) {
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  std::uint16_t port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  moved = false;
  if (host == "::1") return {host, port};
  if (host == "localhost" || host.starts_with("127.")) return {"127.0.0.1", port};
  // An empty host and the wildcards include loopback anyway, so narrowing them is not reported;
  // only a specific other address leads to the warning.
  moved = !host.empty() && host != "0.0.0.0" && host != "::" && host != "*";
  return {"127.0.0.1", port};
}

}  // namespace

// Blocks until the loop is stopped and then returns 0. The callbacks below capture locals by
// reference, which holds because the loop runs inside this call.
int run_core(const std::filesystem::path& file, const std::filesystem::path& home,
             const std::optional<std::string>& pipe, const Knobs& knobs, std::string_view version) {
  auto log = [](const std::string& level, const std::string& text) { print_log(stdout, level, text); };
  auto fatal = [](const std::string& text) {
    print_log(stderr, "fatal", text);
    return 1;
  };
  log("info", "Start initial configuration in progress");
  // A start the tests asked to fail: once, with the text they left.
  if (knobs.fail_start_file && std::filesystem::exists(*knobs.fail_start_file)) {
    std::ifstream in(*knobs.fail_start_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    // Removed before returning, so the next start no longer finds the file.
    std::filesystem::remove(*knobs.fail_start_file, ec);
    return fatal(text.empty() ? "start failed by TOLVANE_CORE_FAIL_START_FILE" : text);
  }
  // Written before the configuration is loaded, so these lines appear even when it turns out to be
  // unusable.
  if (knobs.run_stdout) {
    std::fwrite(knobs.run_stdout->data(), 1, knobs.run_stdout->size(), stdout);
    std::fflush(stdout);
  }
  if (knobs.run_stderr) {
    std::fwrite(knobs.run_stderr->data(), 1, knobs.run_stderr->size(), stderr);
    std::fflush(stderr);
  }
  auto cfg = load_core_config(file, home);
  if (!cfg) return fatal("Parse config error: " + cfg.error().full());

  // Without a descriptor only this process's own user is admitted. A descriptor replaces the list
  // instead of adding to it, and an empty variable counts as unset.
  std::vector<uid_t> owners = {::geteuid()};
  if (const char* sddl = std::getenv("LISTEN_NAMEDPIPE_SDDL"); sddl != nullptr && *sddl != '\0') {
    auto uids = platform::pipe::sddl_allowed_uids(sddl);
    if (!uids) return fatal("invalid LISTEN_NAMEDPIPE_SDDL: " + uids.error().full());
    owners = *uids;
  }

  // Declared ahead of the objects that refer to it, so it is destroyed after them.
  asio::io_context io(1);
  CoreState state(std::move(*cfg));
  state.set_version(std::string(version));
  auto view_knobs = read_view_knobs();
  if (!view_knobs) return fatal(view_knobs.error().full());
  state.set_view_knobs(std::move(*view_knobs));
  ControllerRoutes routes(state);
  routes.version_from = knobs.version_from;
  TestRecord record;  // outlives the server, which points at it
  ControllerServer controller(io, state, routes);
  if (knobs.test_routes) controller.enable_test_routes(record, knobs.fail_start_file);
  if (knobs.request_log) controller.log_requests(*knobs.request_log);
  controller.pace({knobs.fail_selections, knobs.fail_selection_text, knobs.slow_delay_ms, knobs.providers_after_ms});
  // From here on a line goes both to stdout and to the state; the plain log above reaches stdout
  // only.
  auto state_log = [&](const std::string& level, const std::string& text) {
    log(level, text);
    state.log(level, text);
  };
  MixedProxy mixed(io, state, state_log);
  if (knobs.mixed_log) mixed.log_requests(*knobs.mixed_log);

  // Port 0 turns the mixed port off, or takes a free one when mixed_port_any is set. The state
  // gets the port really bound, and only after listen succeeds, so a failure leaves the previous
  // value.
  auto open_mixed = [&](std::uint16_t port) -> Status {
    if (port == 0 && !knobs.mixed_port_any) {
      mixed.close();
      state.set_mixed_port(0);
      return {};
    }
    std::uint16_t bound = TVN_TRY(mixed.listen(port));
    state.set_mixed_port(bound);
    state_log("info", fmt::format("Mixed(http) proxy listening at: 127.0.0.1:{}", bound));
    return {};
  };
  // While the core runs, a port that cannot be opened is only logged; the same failure at start is
  // fatal.
  state.on_mixed_port_change = [&](std::uint16_t port) {
    if (auto s = open_mixed(port); !s) state_log("error", s.error().full());
  };
  // Answers nothing on success, or the reason for the refusal. The file is loaded in full first,
  // so a bad one leaves the running configuration as it was.
  auto apply = [&](const std::string& path) -> std::optional<std::string> {
    auto next = load_core_config(path, home);
    if (!next) return next.error().full();
    // Both are read before the configuration is replaced. With a configured port 0 bound to 41000,
    // a reload that again says 0 compares 0 with 0, keeps the listener and sets 41000 again;
    // comparing with the bound port would move it needlessly.
    std::uint16_t old_port = state.config().mixed_port, old_bound = state.mixed_port();
    state.replace_config(std::move(*next));
    if (state.config().mixed_port != old_port) state.on_mixed_port_change(state.config().mixed_port);
    else state.set_mixed_port(old_bound);
    state_log("info", fmt::format("Configuration reloaded from {}", path));
    return std::nullopt;
  };
  // A reload the client asked for: recorded, and refused while the knob's file exists.
  routes.reload = [&](const std::string& path) -> std::optional<std::string> {
    // Recorded before the refusal check, so refused reloads appear in the record too.
    if (knobs.record_file) std::ofstream(*knobs.record_file, std::ios::app) << "reload=" << path << "\n";
    if (knobs.fail_reload_file) {
      // Opened anew on each reload, so refusals can be switched on and off while the core runs. An
      // empty file still gives an empty text, not nullopt, which stands for success.
      std::ifstream refusal(*knobs.fail_reload_file);
      if (refusal) return std::string(std::istreambuf_iterator<char>(refusal), std::istreambuf_iterator<char>());
    }
    return apply(path);
  };
  // Goes back to the file the core was started with, even after a reload from another path. It
  // calls apply directly, so it is neither recorded nor refused by the reload knob. The process
  // itself stays the same.
  routes.restart = [&, original = file.string()] {
    state_log("info", "restarting");
    if (auto refusal = apply(original)) state_log("error", *refusal);
  };

  // Nothing listens yet, so clients cannot connect during the wait. usleep takes microseconds: 500
  // ms becomes 500000.
  if (knobs.start_delay_ms > 0) ::usleep(knobs.start_delay_ms * 1000u);

  if (auto s = open_mixed(state.config().mixed_port); !s) return fatal("Start Mixed(http) server error: " + s.error().full());
  if (const auto& ctl = state.config().external_controller) {
    bool moved = false;
    auto [host, port] = controller_address(*ctl, moved);
    if (moved) state_log("warning", fmt::format("external-controller {} is not loopback; the stand-in listens on {}", *ctl, host));
    auto bound = controller.listen_tcp(host, port, state.config().secret);
    if (!bound) return fatal("External controller listen error: " + bound.error().full());
    state_log("info", fmt::format("RESTful API listening at: {}:{}", host == "::1" ? "[::1]" : host, *bound));
  }
  if (pipe) {
    auto path = platform::pipe::pipe_path(*pipe);
    if (!path) return fatal("External controller pipe error: " + path.error().full());
    // Only the runtime folder is prepared here; a socket path elsewhere relies on its folder as it
    // is.
    if (path->parent_path() == platform::pipe::runtime_dir()) {
      // Only a core that runs as root for another user shares its folder. Root itself needs no
      // permission bits, so a descriptor that also names root (the Sidecar's names the user,
      // SY and BA) keeps a user's own runtime folder private.
      const uid_t me = ::geteuid();
      // Root with owners {0, 1000} shares the folder, while user 1000 with the same owners keeps
      // it private.
      const bool shared = me == 0 && std::any_of(owners.begin(), owners.end(), [](uid_t u) { return u != 0; });
      Status dir = {};
      if (shared) dir = ensure_shared_socket_dir(path->parent_path());
      else if (auto own = platform::pipe::ensure_runtime_dir(); !own) dir = fail(std::move(own).error());
      if (!dir) return fatal("External controller pipe error: " + dir.error().full());
    }
    if (auto s = controller.listen_unix(*path, owners); !s) return fatal("External controller pipe error: " + s.error().full());
    state_log("info", fmt::format("RESTful API pipe listening at: {} ({})", *pipe, path->string()));
  }

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // The listeners close first, then the open connections, and stopping the loop lets run_core
  // return 0. An error means the wait was cancelled, not that a signal came.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log("info", fmt::format("received signal {}, shutting down", sig));
    controller.close();
    mixed.close();
    state.close_all_connections();
    io.stop();
  });

  asio::steady_timer ticker(io);
  // Each tick arms the next one, which also keeps the loop supplied with work. The function is
  // captured by reference and must stay alive until the loop ends.
  std::function<void()> schedule = [&] {
    ticker.expires_after(std::chrono::seconds(1));
    ticker.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      state.tick();
      schedule();
    });
  };
  schedule();

  asio::steady_timer killer(io);
  // The wait is armed after the listeners are open and counts from here. If both knobs are set,
  // the exit code wins.
  if (knobs.kill_signal || knobs.run_exit_code) {
    killer.expires_after(std::chrono::milliseconds(knobs.kill_after_ms));
    killer.async_wait([sig = knobs.kill_signal, code = knobs.run_exit_code](const boost::system::error_code& ec) {
      if (ec) return;
      // Neither _Exit nor death by a signal flushes stdio, so buffered output would be lost
      // without this.
      std::fflush(nullptr);
      if (code) std::_Exit(*code);
      // The signal set above has handlers installed for INT, TERM and HUP. Without the default
      // action, a TERM sent here would lead to the orderly shutdown and exit code 0 instead of
      // death by the signal.
      std::signal(*sig, SIG_DFL);
      ::kill(::getpid(), *sig);
    });
  }

  io.run();
  controller.close();
  return 0;
}

}  // namespace tolvane::peers::core
