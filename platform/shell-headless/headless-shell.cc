#include "platform/shell-headless/headless-shell.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/random-bytes.h"
#include "libs/base/same-secret.h"
#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/transport/http-server.h"
#include "platform/manifest/asset-table.h"
#include "platform/process/restart-in-place.h"
#include "platform/shell/bridge-message.h"
#include "platform/shell/event-listeners.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/memory-return.h"
#include "platform/shell/ordered-answer.h"
#include "platform/shell/commands.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/manifest/command-gate.h"
#include "platform/shell-headless/window-record.h"

namespace tolvane::platform::shell::headless {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::tolvane::LogType;

namespace {

constexpr std::string_view kCookie = "tolvane_token";
constexpr std::string_view kLocalFiles = "/asset/";
// A request's body is small (the page sends its calls over the socket); a page's message may be large.
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::size_t kMessageLimit = 16 << 20;
// What may wait unsent for one page's socket behind the frame being written (answers, channel
// frames, events). While more waits, the page's further calls wait in its socket.
constexpr std::size_t kSendBacklogLimit = 32 << 20;
// How many of one page's calls run at once; the next waits in its socket until one is answered.
// With the bound above this bounds what a page that stops reading leaves here: the backlog and the
// answers of the calls that were running. The pages run at most ten delay tests at once.
constexpr std::size_t kCallsAtOnce = 64;
// How long a backlog past its bound may stand with no frame going out before its page counts as one
// that stopped reading. Long beside the time a page takes over one large answer.
constexpr auto kStallTime = std::chrono::seconds(30);
// A request must arrive whole within this long, also between requests on a kept-alive connection.
constexpr auto kRequestTime = std::chrono::seconds(60);
// The close codes a page reads when its socket ends: the program restarts (and comes back at the
// same address with the same token), or it has ended.
constexpr std::uint16_t kCloseRestart = 1012, kCloseEnded = 1001;
// How long the pages' last frames may take at a restart or the end, and how often that is looked at.
constexpr auto kFarewellTime = std::chrono::seconds(1);
constexpr auto kFarewellPoll = std::chrono::milliseconds(10);
// How long the entry document waits for the program to make its main window, whose initialisation
// script it carries, and how often that is looked at.
constexpr auto kWindowWait = std::chrono::seconds(10);
constexpr auto kWindowPoll = std::chrono::milliseconds(50);
// Set for the new image of a restart in place, which takes over the run's token.
constexpr const char* kRestartMarker = "TOLVANE_HEADLESS_RESTARTED";

std::string random_token() {
  unsigned char bytes[24];
  if (!fill_random(bytes)) std::abort();  // no token, no safe server
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The first `key` of the target's query, percent-decoded; empty when there is none or the target
// does not parse as a path and query.
std::string query_value(std::string_view target, std::string_view key) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return {};
  auto params = url->params();
  auto it = params.find(key);
  if (it == params.end()) return {};
  return (*it).value;
}

std::string cookie_value(std::string_view header, std::string_view key) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return {};
}

class HeadlessApp;

// A web view of the headless shell: one window model; the browser page is its content.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApp* app, WindowOptions options)
      : app_(app), options_(std::move(options)), size_(options_.size.value_or(Size{800, 600})),
        flags_{.visible = options_.visible} {
    decorations_ = options_.decorations;
    on_top_ = options_.always_on_top;
    theme_ = options_.theme;
  }
  std::string label() const override { return options_.label; }
  Result<Size> outer_size() const override {
    std::lock_guard lock(mu_);
    return size_;
  }
  Status set_size(Size size) override {
    {
      std::lock_guard lock(mu_);
      if (size_ == size) return {};
      size_ = size;
    }
    tell_pages("window://resize", Json{{"width", size.width}, {"height", size.height}});
    return {};
  }
  Status center() override { return {}; }
  // As the desktop's window: showing or focusing a window also restores it, and a window that is
  // hidden or minimised has lost the focus.
  Status show() override {
    change([](Flags& f) { f.visible = true, f.minimized = false; });
    return {};
  }
  Status hide() override {
    change([](Flags& f) { f.visible = false, f.focused = false; });
    return {};
  }
  Status set_focus() override {
    change([](Flags& f) { f.visible = true, f.minimized = false, f.focused = true; });
    return {};
  }
  // The user turning to another program: only the test switch does this here.
  void lose_focus() {
    change([](Flags& f) { f.focused = false; });
  }
  Result<bool> is_visible() const override {
    std::lock_guard lock(mu_);
    return flags_.visible;
  }
  Result<bool> is_focused() const override {
    std::lock_guard lock(mu_);
    return flags_.focused;
  }
  Result<bool> is_minimized() const override {
    std::lock_guard lock(mu_);
    return flags_.minimized;
  }
  Status unminimize() override {
    change([](Flags& f) { f.minimized = false; });
    return {};
  }
  Status set_always_on_top(bool on) override {
    std::lock_guard lock(mu_);
    on_top_ = on;
    return {};
  }
  Status request_close() override;
  Status destroy() override;
  Status minimize() override {
    change([](Flags& f) { f.minimized = true, f.focused = false; });
    return {};
  }
  Status maximize() override {
    std::lock_guard lock(mu_);
    maximized_ = true;
    return {};
  }
  Status unmaximize() override {
    std::lock_guard lock(mu_);
    maximized_ = false;
    return {};
  }
  Result<bool> is_maximized() const override {
    std::lock_guard lock(mu_);
    return maximized_;
  }
  Result<bool> is_decorated() const override {
    std::lock_guard lock(mu_);
    return decorations_;
  }
  Status set_decorations(bool on) override {
    std::lock_guard lock(mu_);
    decorations_ = on;
    return {};
  }
  Result<bool> is_fullscreen() const override {
    std::lock_guard lock(mu_);
    return fullscreen_;
  }
  Status set_fullscreen(bool on) override {
    std::lock_guard lock(mu_);
    fullscreen_ = on;
    return {};
  }
  Status set_minimizable(bool) override { return {}; }
  // A browser tab has no window of ours to move.
  Status start_dragging() override { return fail("plugin:window|start_dragging is not available in this shell"); }
  // The desktop behind the window is the page's browser, which the shell does not see: a window
  // that follows it has no theme to tell, and the page reads its browser's colour scheme itself.
  Result<std::optional<Theme>> theme() const override {
    std::lock_guard lock(mu_);
    return theme_;
  }
  Status set_theme(std::optional<Theme> theme) override {
    {
      std::lock_guard lock(mu_);
      if (theme_ == theme) return {};
      theme_ = theme;
    }
    tell_pages("window://theme-changed", theme ? Json(*theme == Theme::Dark ? "dark" : "light") : Json());
    return {};
  }
  // The page's own browser has the inspector; the shell only keeps the state the program asked for.
  Result<bool> is_devtools_open() const override {
    std::lock_guard lock(mu_);
    return devtools_;
  }
  Status open_devtools() override {
    std::lock_guard lock(mu_);
    devtools_ = true;
    return {};
  }
  Status close_devtools() override {
    std::lock_guard lock(mu_);
    devtools_ = false;
    return {};
  }
  // The window model has no page of its own: a script the program runs in it is kept, in order.
  Status eval_script(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    return {};
  }
  // A window event for the pages that listen to it, outside the window's lock.
  void tell_pages(std::string event, const Json& payload);

  const WindowOptions& options() const { return options_; }
  // {visible, focused, minimized}, for the test switch's answer.
  Json state() const {
    std::lock_guard lock(mu_);
    return Json{{"visible", flags_.visible}, {"focused", flags_.focused}, {"minimized", flags_.minimized}};
  }

 private:
  struct Flags {
    bool visible = false, focused = false, minimized = false;
  };
  // Applies `edit` under the lock; a change of the focus is told outside it.
  template <typename Edit>
  void change(Edit edit) {
    bool was = false, now = false;
    {
      std::lock_guard lock(mu_);
      was = flags_.focused;
      edit(flags_);
      now = flags_.focused;
    }
    if (was != now) focus_changed(now);
  }
  void focus_changed(bool focused);

  HeadlessApp* app_;
  WindowOptions options_;
  mutable std::mutex mu_;
  Size size_;
  Flags flags_;
  bool maximized_ = false, on_top_ = false;
  bool decorations_ = true, fullscreen_ = false, devtools_ = false;
  std::optional<Theme> theme_;  // nothing: the browser's own
  std::vector<std::string> scripts_;
};

class Session;

class HeadlessApp final : public App, public std::enable_shared_from_this<HeadlessApp> {
 public:
  HeadlessApp(HeadlessOptions options, CommandHandler commands)
      : options_(std::move(options)), context_(options_.context),
        plugins_(std::make_unique<plugins::PluginCommands>(*this, context_->grant_tables,
                                                           plugins::identity_of(*context_), std::move(commands))),
        token_(random_token()), server_(server_options(), [this](transport::Request req, std::shared_ptr<transport::Peer>) {
          return answer(std::move(req));
        }) {}
  ~HeadlessApp() override { stop_server(); }

  // Listens on `wanted` (0: any free port), or on a free port when another program holds it.
  Result<std::string> start_server(std::uint16_t wanted) {
    tcp::acceptor acceptor(io_);
    auto listen = [&acceptor](std::uint16_t port) {
      boost::system::error_code ec;
      if (acceptor.is_open()) acceptor.close(ec);
      transport::open_listener(acceptor, tcp::v4(), ec);
      // The last run's connections may linger in TIME_WAIT on the port; a listener elsewhere still refuses it.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      return ec;
    };
    auto ec = listen(wanted);
    if (ec && wanted != 0) {
      const auto taken = ec.message();
      ec = listen(0);
      if (!ec)
        moved_ = fmt::format("the window's port {} cannot be taken again ({}): serving on {} instead, where the page starts without the storage it had",
                             wanted, taken, acceptor.local_endpoint().port());
    }
    if (ec) return fail(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, server_.serve(std::move(acceptor)), asio::detached);
    server_thread_ = std::thread([this] { io_.run(); });
    return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_);
  }

  void stop_server() {
    if (!server_thread_.joinable()) return;
    server_.stop_accepting();
    io_.stop();
    if (server_thread_.get_id() == std::this_thread::get_id()) server_thread_.detach();
    else server_thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // The token of the run before a restart in place, so the page it served stays admitted.
  void keep_token(std::string token) { token_ = std::move(token); }

  // The main loop, on the thread that runs the application.
  int run_loop(RunEventHandler on_event, std::function<void(const AppHandle&)> setup) {
    {
      std::lock_guard lock(mu_);
      main_id_ = std::this_thread::get_id();
    }
    on_event_ = std::move(on_event);
    AppHandle handle(shared_from_this());
    if (setup) setup(handle);
    // The server listened before the set-up started the log.
    LOG_INFO(LogType::Window, "headless shell serving on {}/", own_origin());
    if (!moved_.empty()) LOG_WARN(LogType::Window, "{}", moved_);
    deliver(RunEvent(RunEvent::Kind::Ready));
    int code = 0;
    for (;;) {
      std::function<void()> task;
      std::optional<int> exit_code;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || pending_exit_.has_value(); });
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
        } else {
          exit_code = pending_exit_;
          pending_exit_.reset();
        }
      }
      if (task) {
        task();
        continue;
      }
      RunEvent ask(RunEvent::Kind::ExitRequested, exit_code);
      deliver(ask);
      if (ask.prevented()) continue;
      code = exit_code.value_or(0);
      break;
    }
    {
      // Dropped unrun, outside the lock: a task's end answers its waiter that the loop has ended.
      std::deque<std::function<void()>> dropped;
      std::lock_guard lock(mu_);
      ended_ = true;
      dropped.swap(queue_);
    }
    RunEvent last(RunEvent::Kind::Exit, code);
    deliver(last);
    farewell(kCloseEnded, "ended");
    stop_server();
    // The port stays for the next start; the token of an ended run names nothing any more.
    if (options_.folder) discard(write_window_record(*options_.folder, WindowRecord{port_, std::nullopt, {}}), "the next start takes what it finds");
    return code;
  }

  void deliver(RunEvent& e) {
    if (on_event_) on_event_(AppHandle(shared_from_this()), e);
  }
  void deliver(RunEvent&& e) { deliver(e); }

  Status run_on_main_thread(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return std::unexpected(loop_ended_error());
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return {};
  }

  bool is_main_thread() const override {
    std::lock_guard lock(mu_);
    return main_id_ == std::this_thread::get_id();
  }

  // Off the main thread the emit is posted there, so listeners hear every event on the main thread,
  // as under the desktop shell.
  Status emit(std::string_view event, const Answer& payload) override {
    if (!is_main_thread())
      return run_on_main_thread([this, event = std::string(event), payload] { emit_here(event, payload); });
    emit_here(event, payload);
    return {};
  }
  void emit_here(std::string_view event, const Answer& payload) {
    broadcast(std::string(event), event_frame(event, payload));
    // The back end's own listeners read an encoded payload as a tree.
    if (!listeners_.handlers(event).empty()) listeners_.notify(event, answer_tree(payload));
  }
  // The envelope's keys in the order a tree of them would be written; the payload goes in as its
  // own text, so an encoded payload keeps its members' order.
  static std::string event_frame(std::string_view event, const Answer& payload) {
    return framed_answer_text(fmt::format(R"({{"event":{},"kind":"event","payload":)", answer_text(Json(std::string(event)))),
                              payload, "}");
  }

  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override {
    return listeners_.listen(std::move(event), std::move(handler));
  }
  void unlisten(ListenerId id) override { listeners_.unlisten(id); }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override {
    if (!is_app_relative_page(options.page))
      return fail(fmt::format("not a page of the program: {}", options.page));
    std::lock_guard lock(mu_);
    if (windows_.contains(options.label))
      return fail(fmt::format("a window labelled {} already exists", options.label));
    auto w = std::make_shared<HeadlessWindow>(this, options);
    windows_.emplace(options.label, w);
    return std::shared_ptr<Window>(w);
  }
  std::shared_ptr<HeadlessWindow> headless_window(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }

  void exit(int code) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      pending_exit_ = code;
    }
    cv_.notify_all();
  }
  void restart() override {
    // The new run opens its own server, at the same address with the same token, so the pages
    // told so here find it again; every descriptor of this one closes with the old image.
    farewell(kCloseRestart, "restart");
    ::setenv(kRestartMarker, "1", 1);
    Error failed = platform::process::restart_in_place();
    ::unsetenv(kRestartMarker);
    LOG_ERROR(LogType::System, "{}; the program ends instead", failed.message());
    exit(0);
  }

  // Ends every page's socket with `code` and `reason` once what is queued for it has gone out.
  // Not from the server thread, which does the closing.
  void farewell(std::uint16_t code, std::string reason) {
    if (!server_thread_.joinable() || server_thread_.get_id() == std::this_thread::get_id()) return;
    std::promise<void> done;
    auto said = done.get_future();
    asio::co_spawn(io_, say_farewell(code, std::move(reason)), [&done](std::exception_ptr) { done.set_value(); });
    said.wait();
  }
  asio::awaitable<void> say_farewell(std::uint16_t code, std::string reason);

  // "/ipc/alive": whether this run shows the window "main" (204) or not yet (503), for a page that
  // waits for the program to come back.
  transport::Response alive() {
    transport::Response res;
    res.status = headless_window("main") ? 204 : 503;
    res.fields.set("Cache-Control", "no-store");
    return res;
  }

  // ---- the server side (server thread only) ----
  static transport::ServerOptions server_options() {
    transport::ServerOptions o;
    o.body_bytes = kBodyLimit;
    o.request_time = kRequestTime;
    return o;
  }
  runtime::Task<transport::Reply> answer(transport::Request req);
  // The test routes of a run started with the switch (see the header).
  transport::Response test_route(const transport::Request& req);
  std::pair<int, Json> queue_dialog_answer(bool open, const std::string& body);
  runtime::Task<void> run_session(transport::WebSocket ws);
  // Sends an event frame to every page that listens to `event`.
  void broadcast(std::string event, std::string text);

  // What a request must show: our Host, once, our Origin when it sends one, and the token.
  bool admitted(const transport::Request& req, bool* token_in_query) const {
    // Of two Host fields a proxy or the browser may heed the other: neither is taken.
    if (std::ranges::count_if(req.fields, [](const auto& f) { return transport::same_name(f.name, "Host"); }) != 1)
      return false;
    auto host = std::string(req.fields.value("Host"));
    if (host != fmt::format("127.0.0.1:{}", port_)) return false;
    auto origin = req.fields.value("Origin");
    if (!origin.empty() && origin != own_origin()) return false;
    auto from_query = query_value(req.target, "token");
    if (!from_query.empty()) {
      *token_in_query = true;
      return same_secret(from_query, token_);
    }
    *token_in_query = false;
    return same_secret(cookie_value(req.fields.value("Cookie"), kCookie), token_);
  }
  std::string own_origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  transport::Response page(const transport::Request& req, bool set_cookie) {
    std::string path(req.path());
    transport::Response res;
    res.fields.set("Cache-Control", "no-store");
    res.fields.set("X-Content-Type-Options", "nosniff");
    if (set_cookie)
      res.fields.set("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookie, token_));
    // The bare address (the printed one, a reload of the root) is the window itself: it opens the
    // window's own page, as the desktop's web view loads it. The cookie carries the token on.
    if (path == "/") {
      auto w = headless_window("main");
      if (w && w->options().page != "index.html") {
        res.status = 302;
        res.fields.set("Location", "/" + w->options().page);
        return res;
      }
    }
    // Files from disk under "/asset/", the headless form of the desktop's asset scheme.
    const bool local = path.starts_with(kLocalFiles);
    auto answer = local ? manifest::answer_local_file(path.substr(kLocalFiles.size() - 1)) : context_->assets->answer_request(path);
    if (!answer) {
      res.status = 404;
      res.fields.set("Content-Type", "text/plain");
      res.body = answer.error().message();
    } else {
      res.fields.set("Content-Type", answer->content_type);
      res.body = std::move(answer->bytes);
      if (!local && answer->served_path == "/index.html") {
        inject_init_script(res.body);
        tell_page_load(PageLoadEvent::Stage::Started, std::string(req.target));
      }
    }
    return res;
  }

  // The window "main"'s page-load handler, on the main thread.
  void tell_page_load(PageLoadEvent::Stage stage, std::string url) {
    auto w = headless_window("main");
    if (!w || !w->options().on_page_load) return;
    discard(run_on_main_thread([w, event = PageLoadEvent{stage, std::move(url)}] { w->options().on_page_load(event); }),
            "after the loop has ended no page loads");
  }

  // The shell's initialisation, before any page script: marks the transport and adds the main
  // window's own initialisation script.
  void inject_init_script(std::string& html) {
    std::string script = fmt::format("<script>window.__TOLVANE_HEADLESS__={{ipc:\"/ipc\",asset:\"{}\"}};", kLocalFiles);
    if (auto w = headless_window("main")) script += w->options().initialization_script;
    script += "</script>";
    auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, script);
  }

  // One call from the page: through the gate to the shell's plugins or the command handler.
  asio::awaitable<CommandResult> call(std::string name, Json args, std::string page,
                                      std::function<std::shared_ptr<ProgressChannel>(const std::string&)> channel) {
    // Every page of this server is the window "main", served from the asset table to its top frame.
    plugins::PageCall c{std::move(name), std::move(args), manifest::CallOrigin{"main", "main", true, true},
                        std::move(page), std::move(channel)};
    auto op = plugins_->call(std::move(c));
    co_return co_await std::move(op);
  }
  plugins::PluginCommands& plugins() { return *plugins_; }

  asio::io_context& io() { return io_; }
  HeadlessServices services;

 private:
  HeadlessOptions options_;
  std::shared_ptr<const manifest::AppManifest> context_;  // outlives the gate that reads its tables
  std::unique_ptr<plugins::PluginCommands> plugins_;
  std::string token_;

  asio::io_context io_;
  transport::HttpServer server_;
  std::uint16_t port_ = 0;
  std::string moved_;  // why the window is not at the port it had, for the log
  std::thread server_thread_;
  std::vector<std::shared_ptr<Session>> live_;
  std::uint64_t sockets_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> pending_exit_;
  bool ended_ = false;
  std::thread::id main_id_ = std::this_thread::get_id();  // the building thread until `run`
  RunEventHandler on_event_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  EventListeners listeners_;
};

Status HeadlessWindow::request_close() {
  auto label = options_.label;
  auto* app = app_;
  return app->run_on_main_thread([app, label] {
    RunEvent e(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
    app->deliver(e);
    if (!e.prevented()) app->remove_window(label);
  });
}

void HeadlessWindow::focus_changed(bool focused) {
  tell_pages("window://focus-changed", focused);
  auto* app = app_;
  discard(app->run_on_main_thread([app, label = options_.label, focused] {
    RunEvent e(RunEvent::Kind::WindowFocused, std::nullopt, label, focused);
    app->deliver(e);
  }),
          "after the loop has ended nobody hears of the focus");
}

Status HeadlessWindow::destroy() {
  app_->remove_window(options_.label);
  return {};
}

// One WebSocket connection of a page: calls in, answers, channel frames and events out. Lives on
// the server thread; writes go out one at a time in the order queued.
//
// What waits unsent stays bounded without cutting a page that reads. Answers are held back where
// they start: while the backlog is past its bound, or as many of the page's calls run as may at
// once, the page's next call waits in its socket, so a page that reads slowly slows only its own
// calls. Frames the page did not just ask for (events, a stream's frames) cannot wait at their
// source: past a bound of their own the page is cut at once. A page whose backlog stays past the
// bound while no frame goes out for a while has stopped reading: its socket is closed, and the page
// that comes back starts afresh.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // An answer to one of the page's calls, or a frame it did not just ask for.
  enum class Frame { Answer, Unasked };

  Session(HeadlessApp& app, transport::WebSocket ws, std::string page)
      : app_(app), ws_(std::move(ws)), page_(std::move(page)) {}

  // The key of this page's event listeners.
  const std::string& page() const { return page_; }

  void queue(std::string text, Frame frame) {
    if (closed_) return;
    const bool unasked = frame == Frame::Unasked;
    // What waits behind the frame being written counts; an unasked frame that finds none of its
    // kind waiting always goes.
    if (unasked && unasked_ > 0 && unasked_ + text.size() > kSendBacklogLimit) {
      hang_up(fmt::format("it does not keep up with its events and streams, {} bytes wait unsent", waiting_));
      return;
    }
    waiting_ += text.size();
    if (unasked) unasked_ += text.size();
    out_.push_back({std::move(text), unasked});
    if (waiting_ > kSendBacklogLimit) watch_for_stall();
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      // The page's next call waits in its socket until its answer would find room.
      while (!closed_ && (waiting_ > kSendBacklogLimit || running_ >= kCallsAtOnce)) {
        auto room = std::make_shared<runtime::OneShot<bool>>();
        room_ = room;
        auto woken = room->wait(runtime::use_error_code);
        if (auto [ec] = co_await std::move(woken); ec) {  // the server is going away
          closed_ = true;
          co_return;
        }
      }
      if (closed_) break;
      auto m = co_await ws_.read();
      if (m.kind != transport::Message::Kind::Text && m.kind != transport::Message::Kind::Binary) break;
      auto call = read_bridge_call(m.data);
      if (!call || call->kind != "invoke") continue;
      if (call->refusal) {
        queue(answer_frame(call->id, std::unexpected(Json(*call->refusal))), Frame::Answer);
        continue;
      }
      ++running_;
      asio::co_spawn(ws_.executor(), handle(self, call->id, std::move(call->command), std::move(call->args)),
                     asio::detached);
    }
    closed_ = true;
  }

  bool closed() const { return closed_; }

  // The page's last frame: the close with `code` and `reason`, once what is queued has gone out.
  // Nothing queued after it goes out.
  asio::awaitable<void> farewell(std::uint16_t code, std::string reason) {
    auto self = shared_from_this();
    while (writing_ && !closed_) co_await runtime::sleep(kFarewellPoll);
    if (closed_) co_return;
    closed_ = true;
    make_room();
    (void)co_await ws_.close(code, std::move(reason));
  }
  // Ends the socket at once, and with it a close the page does not answer.
  void cut() { close_now(); }

 private:
  class Channel final : public ProgressChannel {
   public:
    Channel(std::weak_ptr<Session> session, asio::io_context& io, std::uint64_t id)
        : session_(std::move(session)), io_(io), id_(id) {}
    // A message goes in as its own text, as an answer does: an encoded message keeps its order.
    Status send(Answer message) override {
      std::lock_guard lock(mu_);
      return post(framed_answer_text(fmt::format(R"({{"frame":{{"index":{},"message":)", next_++), message,
                                         fmt::format(R"(}},"id":{},"kind":"channel"}})", id_)));
    }
    void end() {
      std::lock_guard lock(mu_);
      discard(post(fmt::format(R"({{"frame":{{"end":true,"index":{}}},"id":{},"kind":"channel"}})", next_, id_)),
              "after the loop ended there is no page to tell");
    }

   private:
    // Posting under the lock keeps the frames in their numbers' order. A stream sends as its
    // source gives, so its frames count as unasked.
    Status post(std::string frame) {
      auto s = session_.lock();
      if (!s || s->closed()) return fail("the page has gone away");
      asio::post(io_, [s, text = std::move(frame)]() mutable { s->queue(std::move(text), Frame::Unasked); });
      return {};
    }
    std::weak_ptr<Session> session_;
    asio::io_context& io_;
    std::uint64_t id_;
    std::mutex mu_;
    std::uint64_t next_ = 0;
  };

  static asio::awaitable<void> handle(std::shared_ptr<Session> self, std::uint64_t id, std::string command, Json args) {
    auto opened = std::make_shared<std::vector<std::shared_ptr<Channel>>>();
    std::weak_ptr<Session> weak = self;
    auto& io = self->app_.io();
    const auto ids = channel_arguments(args);
    auto channel = [weak, &io, opened, ids](const std::string& arg) -> std::shared_ptr<ProgressChannel> {
      auto it = ids.find(arg);
      if (it == ids.end()) return nullptr;
      auto c = std::make_shared<Channel>(weak, io, it->second);
      opened->push_back(c);
      return c;
    };
    CommandResult result = std::unexpected(Json("command failed"));
    try {
      auto op = self->app_.call(std::move(command), std::move(args), self->page_, channel);
      result = co_await std::move(op);
    } catch (const std::exception& e) {
      result = std::unexpected(Json(e.what()));
    }
    // A channel the command still holds (a stream that goes on after its id was answered) stays open;
    // every other one ends with the answer.
    for (auto& c : *opened)
      if (c.use_count() == 1) c->end();
    // After the channel ends already posted, so the page sees every frame before the answer. The
    // answer itself goes once its frame is written: only the frame waits for the socket. The call
    // counts as running until its answer is queued, so the page's next call waits for that room.
    std::string text = answer_frame(id, result);
    result = Json();
    asio::post(io, [self, text = std::move(text)]() mutable {
      self->queue(std::move(text), Frame::Answer);
      --self->running_;
      self->make_room();
    });
  }

  // The envelope's keys in the order a tree of them would be written; the value goes in as its
  // own text, so an encoded answer is spliced rather than copied into a tree.
  static std::string answer_frame(std::uint64_t id, const CommandResult& result) {
    return framed_answer_text(
        fmt::format(R"({{"id":{},"kind":"answer","ok":{},"value":)", id, result.has_value() ? "true" : "false"),
        result ? *result : result.error(), "}");
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->out_.empty()) {
      Queued next = std::move(self->out_.front());
      self->out_.pop_front();
      self->waiting_ -= next.text.size();
      if (next.unasked) self->unasked_ -= next.text.size();
      self->make_room();
      const std::size_t size = next.text.size();
      auto written = co_await self->ws_.write(std::move(next.text));
      if (!written) {
        self->close_now();
        break;
      }
      after_text_sent(size);
      self->moved_ = clock().steady_now();
    }
    self->writing_ = false;
  }

  // The backlog has passed its bound: from now, or the next frame that goes out, it may stand so
  // for kStallTime.
  void watch_for_stall() {
    if (watching_) return;
    watching_ = true;
    moved_ = clock().steady_now();
    asio::co_spawn(ws_.executor(), watch_stall(weak_from_this()), asio::detached);
  }
  // Holds the session weakly: a page that has gone is not kept for the rest of the wait.
  static asio::awaitable<void> watch_stall(std::weak_ptr<Session> weak) {
    for (;;) {
      std::chrono::steady_clock::time_point due;
      if (auto self = weak.lock()) due = self->moved_ + kStallTime;
      else co_return;
      co_await runtime::sleep_until(due);
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      if (self->waiting_ <= kSendBacklogLimit) {
        self->watching_ = false;
        co_return;
      }
      if (clock().steady_now() - self->moved_ >= kStallTime) {
        self->hang_up(fmt::format("its socket has taken nothing for {} s, {} bytes wait unsent",
                                  std::chrono::duration_cast<std::chrono::seconds>(kStallTime).count(),
                                  self->waiting_));
        co_return;
      }
    }
  }

  // Closes the socket of a page that does not keep up; what waited for it goes.
  void hang_up(const std::string& why) {
    LOG_WARN(LogType::Window, "closing the page's socket {}: {}", page_, why);
    close_now();
  }
  void close_now() {
    closed_ = true;
    out_.clear();
    waiting_ = 0;
    unasked_ = 0;
    ws_.force_close();
    make_room();
  }
  // Lets a waiting read loop look again: the backlog shrank, a call was answered, or the socket ended.
  void make_room() {
    if (room_) std::exchange(room_, nullptr)->set(true);
  }

  struct Queued {
    std::string text;
    bool unasked = false;
  };

  HeadlessApp& app_;
  transport::WebSocket ws_;
  std::string page_;
  std::deque<Queued> out_;
  std::size_t waiting_ = 0;  // the bytes of `out_`
  std::size_t unasked_ = 0;  // of them, those of unasked frames
  std::size_t running_ = 0;  // the page's calls not yet answered
  std::shared_ptr<runtime::OneShot<bool>> room_;  // the read loop's wait for room, while it waits
  std::chrono::steady_clock::time_point moved_;  // when the backlog last passed its bound or shrank
  bool watching_ = false;
  bool writing_ = false;
  // Read by the channels of the page's calls, from the threads their commands run on.
  std::atomic<bool> closed_ = false;
};

// What the test switch's window route does for each action: the acts of the desktop's user.
struct WindowAct {
  std::string_view name;
  void (*act)(HeadlessWindow&);
};
const WindowAct kWindowActs[] = {
    {"hide", [](HeadlessWindow& w) { discard(w.hide(), "the model's hide cannot fail"); }},
    {"show", [](HeadlessWindow& w) { discard(w.show(), "the model's show cannot fail"); }},
    {"focus", [](HeadlessWindow& w) { discard(w.set_focus(), "the model's focus cannot fail"); }},
    {"blur", [](HeadlessWindow& w) { w.lose_focus(); }},
    {"minimize", [](HeadlessWindow& w) { discard(w.minimize(), "the model's minimise cannot fail"); }},
    {"restore", [](HeadlessWindow& w) { discard(w.unminimize(), "the model's restore cannot fail"); }},
};

// The user's answer to the next file dialog, which a browser cannot give: for "open" a JSON list of
// paths (empty: cancelled), for "save" a path or null (cancelled).
std::pair<int, Json> HeadlessApp::queue_dialog_answer(bool open, const std::string& body) {
  Json answer = Json::parse(body, nullptr, false);
  if (open) {
    const std::pair<int, Json> refused{400, Json{{"error", "an open answer is a list of paths"}}};
    if (!answer.is_array()) return refused;
    std::vector<std::string> paths;
    for (const auto& p : answer) {
      if (!p.is_string()) return refused;
      paths.push_back(p.get<std::string>());
    }
    services.file_dialogs->answer_open(std::move(paths));
  } else {
    if (!answer.is_string() && !answer.is_null()) return {400, Json{{"error", "a save answer is a path or null"}}};
    services.file_dialogs->answer_save(answer.is_string() ? std::optional(answer.get<std::string>()) : std::nullopt);
  }
  return {200, Json{{"queued", true}}};
}

namespace {

Json menu_json(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    static constexpr const char* kKinds[] = {"normal", "check", "separator", "submenu"};
    Json j{{"kind", kKinds[static_cast<int>(item.kind)]}, {"id", item.id}, {"text", item.text},
           {"enabled", item.enabled}, {"checked", item.checked}};
    if (item.accelerator) j["accelerator"] = item.accelerator->debug_text();
    if (item.kind == MenuItem::Kind::Submenu) j["children"] = menu_json(item.children);
    out.push_back(std::move(j));
  }
  return out;
}

// The tray events a test can inject, by name: the icon's button presses and releases (with
// "button" left, right or middle), its double click, the pointer's enter, move and leave, and a
// menu choice ("menu" with "id").
std::optional<TrayEvent> tray_event_of(std::string_view action, const std::string& button_text, std::string id) {
  auto button = TrayEvent::Button::Left;
  if (button_text == "right") button = TrayEvent::Button::Right;
  else if (button_text == "middle") button = TrayEvent::Button::Middle;
  else if (!button_text.empty() && button_text != "left") return std::nullopt;
  if (action == "press") return TrayEvent::press(button);
  if (action == "release") return TrayEvent::release(button);
  if (action == "double") return TrayEvent{TrayEvent::Kind::DoubleClick, button, true, {}};
  if (action == "enter") return TrayEvent::of(TrayEvent::Kind::Enter);
  if (action == "move") return TrayEvent::of(TrayEvent::Kind::Move);
  if (action == "leave") return TrayEvent::of(TrayEvent::Kind::Leave);
  if (action == "menu" && !id.empty()) return TrayEvent::menu(std::move(id));
  return std::nullopt;
}

}  // namespace

transport::Response HeadlessApp::test_route(const transport::Request& req) {
  transport::Response res;
  res.fields.set("Content-Type", "application/json");
  res.fields.set("Cache-Control", "no-store");
  auto reply = [&res](int status, Json body) {
    res.status = status;
    res.body = body.dump();
    return res;
  };
  const std::string_view path = req.path();
  const bool read = req.method == "GET";
  if (!read && req.method != "POST") return reply(405, Json{{"error", "a test route takes GET or POST"}});
  // Work the desktop shell does on its main thread is done there here too, and waited for.
  auto on_main = [this](std::function<void()> work) {
    return run_on_main_blocking<void>(*this, [work = std::move(work)]() -> Status {
      work();
      return {};
    });
  };

  if (path == "/test/dialog/open" || path == "/test/dialog/save") {
    if (read) return reply(405, Json{{"error", "a test route takes POST"}});
    auto [status, body] = queue_dialog_answer(path.ends_with("open"), req.body);
    return reply(status, std::move(body));
  }
  if (path == "/test/notifications" && read) {
    Json shown = Json::array();
    for (const auto& n : services.notifications->shown()) shown.push_back(Json{{"title", n.title}, {"body", n.body}});
    return reply(200, shown);
  }
  if (path == "/test/tray" && read) {
    auto options = services.tray->options();
    if (!options) return reply(404, Json{{"error", "no tray icon"}});
    return reply(200, Json{{"id", options->id},
                           {"tooltip", options->tooltip},
                           {"menuOnLeftClick", options->menu_on_left_click},
                           {"icon", fmt::format("{}x{}", options->icon.width, options->icon.height)},
                           {"menu", menu_json(services.tray->menu())}});
  }
  constexpr std::string_view kTrayRoute = "/test/tray/";
  if (path.starts_with(kTrayRoute) && !read) {
    auto event = tray_event_of(path.substr(kTrayRoute.size()), query_value(req.target, "button"),
                               query_value(req.target, "id"));
    if (!event) return reply(404, Json{{"error", fmt::format("no tray event {}", path.substr(kTrayRoute.size()))}});
    if (!services.tray->options()) return reply(404, Json{{"error", "no tray icon"}});
    auto tray = services.tray;
    if (auto done = on_main([tray, e = *event] { tray->click(e); }); !done)
      return reply(503, Json{{"error", done.error().message()}});
    return reply(200, Json{{"delivered", true}});
  }
  if (path == "/test/shortcuts" && read) return reply(200, services.shortcuts->registered());
  constexpr std::string_view kShortcutRoute = "/test/shortcut/";
  if (path.starts_with(kShortcutRoute) && !read) {
    const std::string_view action = path.substr(kShortcutRoute.size());
    if (action != "press" && action != "release") return reply(404, Json{{"error", "a key is pressed or released"}});
    const auto state = action == "press" ? GlobalShortcuts::State::Pressed : GlobalShortcuts::State::Released;
    const std::string key = query_value(req.target, "key");
    auto shortcuts = services.shortcuts;
    bool registered = false;
    if (auto done = on_main([&registered, shortcuts, key, state] { registered = shortcuts->trigger(key, state); }); !done)
      return reply(503, Json{{"error", done.error().message()}});
    if (!registered) return reply(404, Json{{"error", fmt::format("no shortcut {} is registered", key)}});
    return reply(200, Json{{"delivered", true}});
  }
  // What the opener model was asked to open, in order: the pages a click sent to the browser.
  if (path == "/test/opened" && read) return reply(200, Json(services.opener->opened()));

  std::string label = query_value(req.target, "label");
  if (label.empty()) label = "main";
  if (path == "/test/window" && read) {
    auto window = headless_window(label);
    if (!window) return reply(200, Json{{"exists", false}});
    Json state = window->state();
    state["exists"] = true;
    return reply(200, state);
  }
  constexpr std::string_view kWindowRoute = "/test/window/";
  if (!path.starts_with(kWindowRoute)) return reply(404, Json{{"error", "no such test route"}});
  if (read) return reply(405, Json{{"error", "a window action takes POST"}});
  auto window = headless_window(label);
  if (!window) return reply(404, Json{{"error", fmt::format("no window labelled {}", label)}});
  const std::string_view action = path.substr(kWindowRoute.size());
  if (action == "drop") {
    // Files dropped on the window, as the desktop's web view would hand them over: the body names
    // the paths, {"paths": [...]}, and the page hears them as the window's drop event.
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
      return reply(400, Json{{"error", "a drop takes {\"paths\": [...]}"}});
    Json paths = Json::array();
    for (const Json& p : body["paths"]) {
      if (!p.is_string()) return reply(400, Json{{"error", "every dropped path is a text"}});
      paths.push_back(p);
    }
    window->tell_pages("window://drag-drop", Json{{"type", "drop"}, {"paths", std::move(paths)}});
    return reply(200, window->state());
  }
  if (action == "close") {
    // The close button: the program's close handling decides, on the main thread.
    if (auto asked = window->request_close(); !asked) return reply(503, Json{{"error", asked.error().message()}});
    if (auto done = on_main([] {}); !done) return reply(503, Json{{"error", done.error().message()}});
    return reply(200, Json{{"exists", headless_window(label) != nullptr}});
  }
  for (const WindowAct& a : kWindowActs)
    if (a.name == action) {
      a.act(*window);
      return reply(200, window->state());
    }
  return reply(404, Json{{"error", fmt::format("no window action {}", action)}});
}

runtime::Task<transport::Reply> HeadlessApp::answer(transport::Request req) {
  bool token_in_query = false;
  if (!admitted(req, &token_in_query)) {
    transport::Response res;
    res.status = 403;
    res.fields.set("Content-Type", "text/plain");
    res.body = "forbidden";
    res.keep_alive = false;
    co_return transport::Reply::respond(std::move(res));
  }
  if (req.path() == "/ipc/alive") co_return transport::Reply::respond(alive());
  if (options_.test_switch && req.path().starts_with("/test/")) co_return transport::Reply::respond(test_route(req));
  if (req.websocket_upgrade) {
    // A socket must come from our own page: browsers always send the Origin of a WebSocket.
    if (req.path() != "/ipc" || req.fields.value("Origin") != own_origin()) co_return transport::Reply::hang_up();
    co_return transport::Reply::upgrade({kMessageLimit, false, {}}, [this](transport::WebSocket ws) { return run_session(std::move(ws)); });
  }
  if (req.method != "GET" && req.method != "HEAD") {
    transport::Response res;
    res.status = 405;
    auto reply = transport::Reply::respond(std::move(res));
    reply.close_after = true;
    co_return reply;
  }
  // As no desktop page loads before its window, a page asked for before the program has made the
  // window "main" waits for it a while, so it gets that window's initialisation script.
  if (!headless_window("main") && !req.path().starts_with(kLocalFiles)) {
    auto entry = context_->assets->answer_request(req.path());
    if (entry && entry->served_path == "/index.html")
      for (auto until = clock().steady_now() + kWindowWait; !headless_window("main") && clock().steady_now() < until;)
        co_await runtime::sleep(kWindowPoll);
  }
  co_return transport::Reply::respond(page(req, token_in_query));
}

asio::awaitable<void> HeadlessApp::say_farewell(std::uint16_t code, std::string reason) {
  auto pages = live_;
  auto left = std::make_shared<std::size_t>(pages.size());
  for (auto& page : pages)
    asio::co_spawn(io_, [page, code, reason, left]() -> asio::awaitable<void> {
      co_await page->farewell(code, reason);
      --*left;
    }, asio::detached);
  const auto until = clock().steady_now() + kFarewellTime;
  while (*left > 0 && clock().steady_now() < until) co_await runtime::sleep(kFarewellPoll);
  if (*left > 0)
    for (auto& page : pages) page->cut();
}

runtime::Task<void> HeadlessApp::run_session(transport::WebSocket ws) {
  auto session = std::make_shared<Session>(*this, std::move(ws), fmt::format("socket-{}", ++sockets_));
  live_.push_back(session);
  tell_page_load(PageLoadEvent::Stage::Finished, own_origin() + "/");
  co_await session->read_loop();
  std::erase(live_, session);
  plugins_->listeners().forget(session->page());
}

void HeadlessApp::broadcast(std::string event, std::string text) {
  asio::post(io_, [this, event = std::move(event), text = std::move(text)] {
    for (auto& s : live_)
      if (plugins_->listeners().listens(s->page(), event)) s->queue(text, Session::Frame::Unasked);
  });
}

void HeadlessWindow::tell_pages(std::string event, const Json& payload) {
  app_->broadcast(event, HeadlessApp::event_frame(event, payload));
}

class HeadlessApplication final : public Application {
 public:
  HeadlessApplication(std::shared_ptr<HeadlessApp> app, std::function<void(const AppHandle&)> setup)
      : app_(std::move(app)), setup_(std::move(setup)) {}
  AppHandle handle() override { return AppHandle(app_); }
  int run(RunEventHandler on_event) override { return app_->run_loop(std::move(on_event), setup_); }

 private:
  std::shared_ptr<HeadlessApp> app_;
  std::function<void(const AppHandle&)> setup_;
};

void register_service(App& app, const HeadlessServices& s, std::string_view name) {
  auto& state = app.state_registry();
  if (name == "notification") state.manage<Notifications>(s.notifications);
  if (name == "dialog") {
    state.manage<Dialogs>(s.dialogs);
    state.manage<FileDialogs>(s.file_dialogs);
  }
  if (name == "clipboard-manager") state.manage<Clipboard>(s.clipboard);
  if (name == "opener") state.manage<Opener>(s.opener);
  if (name == "deep-link") state.manage<DeepLinks>(s.deep_links);
  if (name == "window-state") state.manage<WindowState>(s.window_state);
  if (name == "autostart") state.manage<Autostart>(s.autostart);
  if (name == "global-shortcut") state.manage<GlobalShortcuts>(s.shortcuts);
  if (name == "tray") state.manage<Tray>(s.tray);
}

}  // namespace

Builder& HeadlessBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& HeadlessBuilder::setup(std::function<void(const AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& HeadlessBuilder::command_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<Application>> HeadlessBuilder::build() {
  if (!options_.context || !options_.context->assets) return fail("no front end to serve");
  auto on_url = options_.on_url;
  auto app = std::make_shared<HeadlessApp>(options_, commands_);
  app->services = services_;
  AppHandle handle(app);
  for (auto& p : plugins_) {
    register_service(*app, services_, p.name);
    if (p.name == "deep-link")
      open_launch_link(*services_.deep_links, options_.args, manifest::deep_link_schemes(*options_.context));
    if (p.init) TVN_TRY(p.init(handle));
  }
  // The port of the last run, and after a restart in place (same process) its token too.
  std::optional<WindowRecord> kept;
  if (options_.folder) kept = read_window_record(*options_.folder);
  const bool restarted = std::getenv(kRestartMarker) != nullptr;
  ::unsetenv(kRestartMarker);
  if (kept && restarted && kept->pid == ::getpid()) app->keep_token(kept->token);
  auto url = app->start_server(kept ? kept->port : 0);
  if (!url) return std::unexpected(url.error());
  if (options_.folder)
    if (auto kept_now = write_window_record(*options_.folder, WindowRecord{app->port(), ::getpid(), app->token()}); !kept_now)
      LOG_WARN(LogType::Window, "the window's address is not kept for the next start: {}", kept_now.error().message());
  // The token goes to standard output only; the log gets the bare address (once the loop runs).
  if (on_url) on_url(*url);
  else std::fprintf(stdout, "%s\n", url->c_str()), std::fflush(stdout);
  return std::unique_ptr<Application>(new HeadlessApplication(app, setup_));
}

bool test_switch_requested() {
  const char* v = std::getenv("TOLVANE_HEADLESS_TEST_SWITCH");
  return v && std::string_view(v) == "1";
}

bool no_display_present() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

}  // namespace tolvane::platform::shell::headless
