#include "platform/shell-desktop/desktop-shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "src/manifest/asset-table.h"
#include "src/manifest/command-gate.h"

namespace tolvane::platform::shell::desktop {

namespace asio = boost::asio;
using ::tolvane::LogType;

namespace {

constexpr const char* kScheme = "tolvane";

// The bridge the page sees, installed before the page's own scripts in the top frame only.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const pending = new Map(), listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify(m));
  Object.defineProperty(window, "__TOLVANE_SHELL__", { value: Object.freeze({
    answer(id, ok, value) { const p = pending.get(id); pending.delete(id); if (p) (ok ? p[0] : p[1])(value); },
    event(name, payload) { listeners.get(name)?.forEach((h) => h(payload)); },
    channel(id, frame) { window.__TOLVANE_IPC__?.deliverChannelMessage(id, frame); },
  }) });
  window.__TOLVANE_BRIDGE__ = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, [resolve, reject]);
        post({ id, command, args, top: window.top === window });
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
})();
)JS";

class DesktopApp;

class DesktopWindow final : public Window {
 public:
  DesktopWindow(DesktopApp* app, WindowOptions options, GtkWidget* window, WebKitWebView* view)
      : app_(app), options_(std::move(options)), window_(window), view_(view) {}
  std::string label() const override { return options_.label; }
  Result<Size> outer_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{double(w), double(h)};
  }
  Status set_size(Size s) override {
    gtk_window_resize(GTK_WINDOW(window_), int(s.width), int(s.height));
    return {};
  }
  Status center() override {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    return {};
  }
  Status show() override {
    gtk_widget_show_all(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  Status set_focus() override {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_visible() const override { return bool(gtk_widget_get_visible(window_)); }
  Result<bool> is_focused() const override { return bool(gtk_window_is_active(GTK_WINDOW(window_))); }
  Result<bool> is_minimized() const override {
    auto* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }
  Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status set_always_on_top(bool on) override {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  }
  Status request_close() override;
  Status destroy() override;

  // The window operations the front end calls as "plugin:window|<op>". Main thread only.
  CommandResult window_command(const std::string& op, const Json& args) {
    auto* win = GTK_WINDOW(window_);
    auto* gdk = gtk_widget_get_window(window_);
    auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    bool value = args.is_object() && args.value("value", false);
    if (op == "is_decorated") return Json(bool(gtk_window_get_decorated(win)));
    if (op == "is_maximized") return Json(bool(gtk_window_is_maximized(win)));
    if (op == "is_minimized") return Json(bool(state & GDK_WINDOW_STATE_ICONIFIED));
    if (op == "is_visible") return Json(bool(gtk_widget_get_visible(window_)));
    if (op == "is_fullscreen") return Json(bool(state & GDK_WINDOW_STATE_FULLSCREEN));
    if (op == "minimize") return gtk_window_iconify(win), Json();
    if (op == "maximize") return gtk_window_maximize(win), Json();
    if (op == "unmaximize") return gtk_window_unmaximize(win), Json();
    if (op == "close") return (void)request_close(), Json();
    if (op == "set_decorations") return gtk_window_set_decorated(win, value), Json();
    if (op == "set_fullscreen") return (value ? gtk_window_fullscreen(win) : gtk_window_unfullscreen(win)), Json();
    if (op == "set_minimizable") return Json();
    if (op == "theme") return Json(theme_);
    if (op == "set_theme") {
      auto v = args.is_object() && args.contains("value") ? args["value"] : Json();
      if (v.is_string() && (v == "light" || v == "dark")) theme_ = v.get<std::string>();
      else if (v.is_null()) theme_ = "light";
      else return std::unexpected(Json("invalid theme"));
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme_ == "dark", nullptr);
      return Json();
    }
    return std::unexpected(Json(fmt::format("unknown window command {}", op)));
  }

  void eval(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  const WindowOptions& options() const { return options_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  DesktopApp* app_;
  WindowOptions options_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::string theme_ = "light";
};

class DesktopApp final : public App, public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(DesktopOptions options, CommandHandler commands)
      : options_(std::move(options)), assets_(*options_.assets), gate_(*options_.grants),
        commands_(std::move(commands)), work_(io_.get_executor()) {
    // Command coroutines run off the GTK thread; their answers come back through the main loop.
    worker_ = std::thread([this] { io_.run(); });
  }
  ~DesktopApp() override {
    work_.reset();
    io_.stop();
    if (worker_.joinable()) worker_.join();
  }

  void register_scheme() {
    auto* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &DesktopApp::on_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    auto answer = self->assets_.answer_request(webkit_uri_scheme_request_get_path(request));
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = g_bytes_new(answer->bytes.data(), answer->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, gint64(answer->bytes.size()), answer->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  Status run_on_main_thread(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return fail("main thread", "the event loop has ended");
    }
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }

  Status emit(std::string_view event, const Json& payload) override {
    auto script = fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.event({},{})",
                              Json(std::string(event)).dump(), payload.dump());
    for (auto& [_, w] : windows_) w->eval(script);
    std::vector<std::function<void(const Json&)>> targets;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, l] : listeners_)
        if (l.first == event) targets.push_back(l.second);
    }
    for (auto& t : targets) t(payload);
    return {};
  }
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override {
    std::lock_guard lock(mu_);
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
  }
  void unlisten(ListenerId id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
  }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& o) override {
    if (!is_app_relative_page(o.page)) return fail("create window", fmt::format("not a page of the program: {}", o.page));
    if (windows_.contains(o.label)) return fail("create window", fmt::format("a window labelled {} already exists", o.label));
    auto* manager = webkit_user_content_manager_new();
    auto* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    webkit_user_script_unref(bridge);
    if (!o.initialization_script.empty()) {
      auto* init = webkit_user_script_new(o.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, init);
      webkit_user_script_unref(init);
    }
    auto* label_copy = g_strdup(o.label.c_str());
    g_object_set_data_full(G_OBJECT(manager), "tolvane-label", label_copy, g_free);
    g_signal_connect(manager, "script-message-received::tolvane", G_CALLBACK(&DesktopApp::on_message), this);
    webkit_user_content_manager_register_script_message_handler(manager, "tolvane");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("TOLVANE_WEBVIEW_CONSOLE") != nullptr);
    if (o.background) {
      GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
      webkit_web_view_set_background_color(view, &c);
    }
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    if (o.size) gtk_window_set_default_size(GTK_WINDOW(window), int(o.size->width), int(o.size->height));
    if (o.min_size) gtk_widget_set_size_request(window, int(o.min_size->width), int(o.min_size->height));
    if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    auto w = std::make_shared<DesktopWindow>(this, o, window, view);
    windows_.emplace(o.label, w);
    g_signal_connect(view, "load-changed", G_CALLBACK(&DesktopApp::on_load), w.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(&DesktopApp::on_delete), w.get());
    webkit_web_view_load_uri(view, fmt::format("{}://localhost/{}", kScheme, o.page).c_str());
    if (o.visible) gtk_widget_show_all(window);
    return std::shared_ptr<Window>(w);
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    if (!w->options().on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
      w->options().on_page_load(PageLoadEvent{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Stage::Started
                                                                           : PageLoadEvent::Stage::Finished,
                                              webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""});
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    (void)w->request_close();
    return TRUE;  // the close request decides
  }

  void close_requested(const std::string& label) {
    RunEvent e(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
    deliver(e);
    if (!e.prevented()) remove_window(label);
  }
  void remove_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto w = it->second;
    windows_.erase(it);
    gtk_widget_destroy(w->widget());
    if (windows_.empty()) exit(0);
  }

  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    auto* self = static_cast<DesktopApp*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "tolvane-label"));
    char* text = jsc_value_to_string(value);
    auto msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned()) return;
    auto w = self->windows_.find(label);
    if (w == self->windows_.end()) return;
    const char* uri = webkit_web_view_get_uri(w->second->view());
    bool own = uri && std::string_view(uri).starts_with(std::string(kScheme) + "://");
    self->start_call(label, msg["id"].get<std::uint64_t>(), msg.value("command", ""),
                     msg.contains("args") ? msg["args"] : Json::object(), msg.value("top", false), own);
  }

  class Channel final : public ProgressChannel {
   public:
    Channel(DesktopApp* app, std::string label, std::uint64_t id) : app_(app), label_(std::move(label)), id_(id) {}
    Status send(Json message) override {
      std::lock_guard lock(mu_);
      return post(Json{{"index", next_++}, {"message", std::move(message)}});
    }
    void end() {
      std::lock_guard lock(mu_);
      (void)post(Json{{"index", next_}, {"end", true}});
    }

   private:
    // Idle callbacks of one priority run in the order added, so frames keep their order.
    Status post(Json frame) {
      auto script = fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.channel({},{})", id_, frame.dump());
      return app_->run_on_main_thread([app = app_, label = label_, script] {
        if (auto w = app->windows_.find(label); w != app->windows_.end()) w->second->eval(script);
      });
    }
    DesktopApp* app_;
    std::string label_;
    std::uint64_t id_;
    std::mutex mu_;
    std::uint64_t next_ = 0;
  };

  void start_call(std::string label, std::uint64_t id, std::string command, Json args, bool top, bool own) {
    asio::co_spawn(io_, call(this, std::move(label), id, std::move(command), std::move(args), top, own),
                   asio::detached);
  }

  static asio::awaitable<void> call(DesktopApp* self, std::string label, std::uint64_t id, std::string command,
                                    Json args, bool top, bool own) {
    auto opened = std::make_shared<std::vector<std::shared_ptr<Channel>>>();
    CommandResult result = std::unexpected(Json("command failed"));
    auto admission = self->gate_.admit(command, manifest::CallOrigin{label, label, top, own});
    if (!admission) {
      LOG_WARN(LogType::Cmd, "refused call {}: {}", command, admission.error().message());
      result = std::unexpected(Json(admission.error().message()));
    } else if (admission->route == manifest::Route::Plugin && admission->plugin == "window") {
      // Window operations touch GTK: answered on the main thread.
      auto op = admission->command;
      (void)self->run_on_main_thread([self, label, id, op, args] {
        auto target = args.is_object() ? args.value("label", label) : label;
        auto w = self->windows_.find(target);
        CommandResult r = w == self->windows_.end() ? CommandResult(std::unexpected(Json("window not found: " + target)))
                                                    : w->second->window_command(op, args);
        self->answer(label, id, r);
      });
      co_return;
    } else if (admission->route == manifest::Route::Plugin && admission->plugin == "event") {
      result = Json();  // the page's bridge keeps its own listeners
    } else if (self->commands_) {
      auto channel = [self, label, args, opened](const std::string& arg) -> std::shared_ptr<ProgressChannel> {
        if (!args.is_object() || !args.contains(arg) || !args[arg].is_string()) return nullptr;
        auto text = args[arg].get<std::string>();
        if (!text.starts_with("__CHANNEL__:")) return nullptr;
        std::uint64_t cid = 0;
        try {
          cid = std::stoull(text.substr(12));
        } catch (...) {
          return nullptr;
        }
        auto c = std::make_shared<Channel>(self, label, cid);
        opened->push_back(c);
        return c;
      };
      try {
        auto op = self->commands_(CommandCall{command, args, label, channel});
        result = co_await std::move(op);
      } catch (const std::exception& e) {
        result = std::unexpected(Json(e.what()));
      }
    } else {
      result = std::unexpected(Json(fmt::format("command {} not found", command)));
    }
    for (auto& c : *opened) c->end();
    (void)self->run_on_main_thread([self, label, id, result] { self->answer(label, id, result); });
  }

  // Main thread only.
  void answer(const std::string& label, std::uint64_t id, const CommandResult& result) {
    auto script = fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.answer({},{},{})", id,
                              result.has_value() ? "true" : "false", (result ? *result : result.error()).dump());
    if (auto w = windows_.find(label); w != windows_.end()) w->second->eval(script);
  }

  void exit(int code) override {
    (void)run_on_main_thread([this, code] {
      RunEvent ask(RunEvent::Kind::ExitRequested, code);
      deliver(ask);
      if (ask.prevented()) return;
      exit_code_ = code;
      gtk_main_quit();
    });
  }
  void restart() override { exit(0); }

  int run_loop(RunEventHandler on_event, std::function<void(const AppHandle&)> setup) {
    on_event_ = std::move(on_event);
    if (setup) setup(AppHandle(shared_from_this()));
    RunEvent ready(RunEvent::Kind::Ready);
    deliver(ready);
    gtk_main();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    RunEvent last(RunEvent::Kind::Exit, exit_code_);
    deliver(last);
    return exit_code_;
  }
  void deliver(RunEvent& e) {
    if (on_event_) on_event_(AppHandle(shared_from_this()), e);
  }

 private:
  DesktopOptions options_;
  manifest::AssetTable assets_;
  manifest::CommandGate gate_;
  CommandHandler commands_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  std::mutex mu_;
  bool ended_ = false;
  int exit_code_ = 0;
  RunEventHandler on_event_;
  std::map<std::string, std::shared_ptr<DesktopWindow>> windows_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
  ListenerId next_listener_ = 1;
};

Status DesktopWindow::request_close() {
  return app_->run_on_main_thread([app = app_, label = options_.label] { app->close_requested(label); });
}
Status DesktopWindow::destroy() {
  return app_->run_on_main_thread([app = app_, label = options_.label] { app->remove_window(label); });
}

class DesktopApplication final : public Application {
 public:
  DesktopApplication(std::shared_ptr<DesktopApp> app, std::function<void(const AppHandle&)> setup)
      : app_(std::move(app)), setup_(std::move(setup)) {}
  AppHandle handle() override { return AppHandle(app_); }
  int run(RunEventHandler on_event) override { return app_->run_loop(std::move(on_event), setup_); }

 private:
  std::shared_ptr<DesktopApp> app_;
  std::function<void(const AppHandle&)> setup_;
};

}  // namespace

Builder& DesktopBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& DesktopBuilder::setup(std::function<void(const AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& DesktopBuilder::command_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<Application>> DesktopBuilder::build() {
  if (!options_.assets) return fail("desktop shell", "no front end to show");
  if (!gtk_init_check(nullptr, nullptr)) return fail("desktop shell", "cannot open the display");
  if (!options_.grants) options_.grants = std::make_shared<const manifest::GrantTables>(manifest::build_grant_tables());
  auto app = std::make_shared<DesktopApp>(options_, commands_);
  app->register_scheme();
  AppHandle handle(app);
  for (auto& p : plugins_)
    if (p.init) TVN_TRY(p.init(handle));
  return std::unique_ptr<Application>(new DesktopApplication(app, setup_));
}

}  // namespace tolvane::platform::shell::desktop
