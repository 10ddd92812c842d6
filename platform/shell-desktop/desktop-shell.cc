#include "platform/shell-desktop/desktop-shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/panic.h"
#include "libs/base/random-bytes.h"
#include "libs/base/same-secret.h"
#include "libs/base/thread-affinity.h"
#include "libs/logging/log.h"
#include "platform/shell-desktop/desktop-autostart.h"
#include "platform/shell-desktop/desktop-services.h"
#include "platform/shell-desktop/file-dialogs.h"
#include "platform/shell-desktop/display-probe.h"
#include "platform/shell-desktop/dropped-paths.h"
#include "platform/shell-desktop/window-icon.h"
#include "platform/shell-desktop/window-state-file.h"
#include "platform/shell/bridge-message.h"
#include "platform/shell/event-listeners.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/memory-return.h"
#include "platform/shell/ordered-answer.h"
#include "platform/manifest/asset-table.h"
#include "platform/process/restart-in-place.h"
#include "platform/shell/commands.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/shell-desktop/desktop-tray.h"
#include "platform/manifest/command-gate.h"

// The front end's listener code for the bridge (frontend/src/services/bridge-listeners.js), put
// into the program by the build.
extern "C" const char tolvane_bridge_listeners[];
extern "C" const char tolvane_bridge_listeners_end[];

namespace tolvane::platform::shell::desktop {

namespace asio = boost::asio;
using ::tolvane::LogType;

namespace {

constexpr const char* kScheme = "tolvane";
// Files from disk, for the program's own pages: "asset://localhost/" and the encoded path.
constexpr const char* kAssetScheme = "asset";

// The bridge the page sees, installed before the page's own scripts in the top frame only. The
// message handler is reachable from every frame, so each call carries the window's secret, which
// only this closure holds: a sub-frame, or a page script that runs later, never sees it.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const secret = "@SECRET@";
  const handler = window.webkit.messageHandlers.tolvane;
  const post = handler.postMessage.bind(handler), stringify = JSON.stringify;
  const pending = new Map();
  let next = 1;
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, [resolve, reject]);
    post(stringify({ id, command, args, secret }));
  });
  // The shell evaluates only the events a page registered: the front end's listener code, the same
  // as the headless bridge's.
  @LISTENERS@
  const events = createBridgeListeners(invoke);
  Object.defineProperty(window, "__TOLVANE_SHELL__", { value: Object.freeze({
    answer(id, ok, value) { const p = pending.get(id); pending.delete(id); if (p) (ok ? p[0] : p[1])(value); },
    event(name, payload) { events.deliver(name, payload); },
    channel(id, frame) { window.__TOLVANE_IPC__?.deliverChannelMessage(id, frame); },
  }) });
  // A press of the first button inside a drag region, not on a control placed in it, moves the
  // window as its title bar would; the shell starts the move while the button is still down.
  const controls = "button, a, input, textarea, select, [role='button'], [contenteditable='true']";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    const hit = e.target.closest("[data-drag-region], " + controls);
    if (!hit || !hit.hasAttribute("data-drag-region")) return;
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);
  window.__TOLVANE_BRIDGE__ = { invoke, listen: events.listen };
})();
)JS";

// A fresh secret of 128 random bits, as hex.
std::string new_secret() {
  unsigned char bytes[16];
  if (Status filled = fill_random(bytes); !filled)
    panic(fmt::format("no random bytes for the bridge secret: {}", filled.error().full()));
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The DMABuf renderer hands every frame to the X server as a GPU buffer through DRI3. A display
// without DRI3 (Xvfb, a remote X server) never receives them and the page stays blank, so there
// WebKit is told to draw through shared memory instead. A choice made in the environment stays.
void choose_renderer() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  if (display_is_x11() && !x11_display_has_dri3()) {
    LOG_INFO(LogType::Window, "the display has no DRI3: the web view draws through shared memory");
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  }
}

// JSON text for a script, written as answers are: an encoded answer as it stands, and invalid UTF-8
// (a core's log line, a file's bytes) as U+FFFD instead of an exception on the main loop.
std::string script_json(const Answer& value) { return answer_text(value); }

std::string css_color(const Color& c) {
  return fmt::format("rgba({},{},{},{:.3f})", c.r, c.g, c.b, c.a / 255.0);
}

// The address of an app-relative page. The entry document is the origin's root: the front end's
// routes start at "/", and its file name is no route of theirs.
std::string page_uri(const std::string& page) {
  if (page == "index.html") return fmt::format("{}://localhost/", kScheme);
  return fmt::format("{}://localhost/{}", kScheme, page);
}

class DesktopApp;

class DesktopWindow final : public Window {
 public:
  DesktopWindow(DesktopApp* app, WindowOptions options, GtkWidget* window, WebKitWebView* view,
                std::string secret)
      : app_(app), options_(std::move(options)), window_(window), view_(view), secret_(std::move(secret)) {}
  std::string label() const override { return options_.label; }
  // Physical pixels with the frame, as the window manager draws it.
  Result<Size> outer_size() const override {
    TVN_TRY(alive());
    int scale = gtk_widget_get_scale_factor(window_);
    if (auto* gdk = gtk_widget_get_window(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Size{double(frame.width * scale), double(frame.height * scale)};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{double(w * scale), double(h * scale)};
  }
  // Logical units, for the content.
  Status set_size(Size s) override {
    TVN_TRY(alive());
    if (s.width < 1 || s.height < 1) return fail(fmt::format("invalid window size {}x{}", s.width, s.height));
    gtk_window_resize(GTK_WINDOW(window_), int(s.width), int(s.height));
    return {};
  }
  // A shown window moves to the middle of its monitor's work area; a hidden one is placed there
  // when it is shown.
  Status center() override {
    TVN_TRY(alive());
    auto* win = GTK_WINDOW(window_);
    auto* gdk = gtk_widget_get_window(window_);
    if (!gdk || !gtk_widget_get_mapped(window_)) {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
      return {};
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    gtk_window_move(win, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return {};
  }
  Status show() override {
    TVN_TRY(alive());
    gtk_widget_show_all(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status hide() override {
    TVN_TRY(alive());
    gtk_widget_hide(window_);
    return {};
  }
  Status set_focus() override {
    TVN_TRY(alive());
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_visible() const override {
    TVN_TRY(alive());
    return bool(gtk_widget_get_visible(window_));
  }
  Result<bool> is_focused() const override {
    TVN_TRY(alive());
    return bool(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<bool> is_minimized() const override {
    TVN_TRY(alive());
    auto* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }
  Status unminimize() override {
    TVN_TRY(alive());
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status set_always_on_top(bool on) override {
    TVN_TRY(alive());
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  }
  // GTK frees a destroyed window at once, while callers may still hold this object: from then on
  // every operation fails instead of touching freed memory. Every operation starts here, so each
  // is also checked to run on the main thread, which made the window and owns its widgets.
  void mark_destroyed() { window_ = nullptr, view_ = nullptr; }
  [[nodiscard]] Status alive(std::source_location where = std::source_location::current()) const {
    main_.check("a desktop window's operation", where);
    if (!window_) return fail(fmt::format("window {} was destroyed", options_.label));
    return {};
  }
  Status request_close() override;
  Status destroy() override;

  Status minimize() override {
    TVN_TRY(alive());
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Status maximize() override {
    TVN_TRY(alive());
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Status unmaximize() override {
    TVN_TRY(alive());
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_maximized() const override {
    TVN_TRY(alive());
    return bool(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Result<bool> is_decorated() const override {
    TVN_TRY(alive());
    return bool(gtk_window_get_decorated(GTK_WINDOW(window_)));
  }
  Status set_decorations(bool on) override {
    TVN_TRY(alive());
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return {};
  }
  Result<bool> is_fullscreen() const override {
    TVN_TRY(alive());
    auto* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  }
  Status set_fullscreen(bool on) override {
    TVN_TRY(alive());
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
    return {};
  }
  Status set_minimizable(bool) override { return alive(); }
  // Moves the window with the pointer from the press that is still held; without one (the button
  // came up before the page asked) nothing moves.
  Status start_dragging() override {
    TVN_TRY(alive());
    if (!press) return fail(fmt::format("window {}: no button is held", options_.label));
    gtk_window_begin_move_drag(GTK_WINDOW(window_), int(press->button), int(press->x_root), int(press->y_root),
                               press->time);
    press.reset();
    return {};
  }
  // The press of a button in the web view that has not come up yet; main thread only.
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  std::optional<Press> press;
  // The window's own choice, else the desktop's.
  Result<std::optional<Theme>> theme() const override {
    TVN_TRY(alive());
    return effective_theme();
  }
  Status set_theme(std::optional<Theme> theme) override;
  // The web inspector: the developer extras are switched on only when it is first asked for, so the
  // page's context menu has no "Inspect Element" until then.
  Result<bool> is_devtools_open() const override {
    TVN_TRY(alive());
    return devtools_open_;
  }
  Status open_devtools() override {
    TVN_TRY(alive());
    if (!view_) return fail("the window has no web view");
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (!inspector_watched_) {
      inspector_watched_ = true;
      g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer self) {
                         static_cast<DesktopWindow*>(self)->devtools_open_ = false;
                       }),
                       this);
    }
    webkit_web_inspector_show(inspector);
    devtools_open_ = true;
    return {};
  }
  Status close_devtools() override {
    TVN_TRY(alive());
    if (!view_) return fail("the window has no web view");
    webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
    devtools_open_ = false;
    return {};
  }
  [[nodiscard]] Theme effective_theme() const;
  // The theme the page was last told of ("window://theme-changed"); main thread only.
  Theme told_theme = Theme::Light;
  std::optional<Theme> chosen_theme;
  // The inner size the page was last told of ("window://resize").
  int told_width = -1, told_height = -1;

  void eval(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Only into a page that has finished loading: run earlier, the script would act on the document
  // that the page's own load is about to replace. A script given before that is kept and run, in
  // order, once the load has finished, so a slow page still receives it.
  Status eval_script(const std::string& script) override {
    TVN_TRY(alive());
    if (!page_loaded) {
      scripts_after_load_.push_back(script);
      return {};
    }
    eval(script);
    return {};
  }
  // The page has finished loading: runs the scripts kept for it.
  void page_finished() {
    page_loaded = true;
    for (const auto& script : std::exchange(scripts_after_load_, {})) eval(script);
  }
  // Whether the view's current page has finished loading; main thread only.
  bool page_loaded = false;
  const WindowOptions& options() const { return options_; }
  GtkWidget* widget() const { return window_; }
  DesktopApp* app() const { return app_; }
  WebKitWebView* view() const { return view_; }
  const std::string& secret() const { return secret_; }

 private:
  DesktopApp* app_;
  WindowOptions options_;
  GtkWidget* window_;
  WebKitWebView* view_;
  // Main thread only.
  bool devtools_open_ = false, inspector_watched_ = false;
  std::vector<std::string> scripts_after_load_;
  std::string secret_;
  ThreadAffinity main_;  // windows are made on the main thread
};

// The window-state service: once the setup hook has configured it, every window comes back from the
// file as it was left when it is created, and is written to the file when it closes and when the
// loop ends. Main thread only, like the windows it reads.
class DesktopWindowState final : public WindowState {
 public:
  DesktopWindowState(DesktopApp* app, std::filesystem::path folder) : app_(app), folder_(std::move(folder)) {}
  void configure(const Config& config) override { config_ = config; }
  Status save_all() override;
  Status restore(Window& window) override {
    auto* w = dynamic_cast<DesktopWindow*>(&window);
    if (!w) return fail("not a window of the desktop shell");
    TVN_TRY(w->alive());
    if (apply(*w)) gtk_widget_hide(w->widget());
    return {};
  }
  // What the file holds for the window, as far as the configuration tracks it; true when the
  // window was left hidden and stays so.
  bool apply(DesktopWindow& w);
  void save(DesktopWindow& w);
  [[nodiscard]] std::optional<std::filesystem::path> file() const {
    if (!config_) return std::nullopt;
    return folder_ / config_->file_name;
  }

 private:
  SavedWindow capture(DesktopWindow& w, const SavedWindows& before) const;
  DesktopApp* app_;
  std::filesystem::path folder_;
  std::optional<Config> config_;
};

class DesktopApp final : public App, public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(DesktopOptions options, CommandHandler commands)
      : options_(std::move(options)), context_info_(options_.context),
        folders_(*options_.folders),
        plugins_(std::make_unique<plugins::PluginCommands>(*this, context_info_->grant_tables,
                                                           plugins::identity_of(*context_info_), std::move(commands))),
        work_(io_.get_executor()) {
    // Command coroutines run off the GTK thread; their answers come back through the main loop.
    worker_ = std::thread([this] { io_.run(); });
  }
  ~DesktopApp() override {
    close_queue();
    work_.reset();
    io_.stop();
    if (worker_.joinable()) worker_.join();
    if (context_) g_object_unref(context_);
  }

  // One web context for every window, keeping its storage in the web data folder so that the
  // front end's local storage outlives the run.
  Status make_context() {
    auto dir = options_.web_data_dir ? *options_.web_data_dir : folders_.web_data();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return fail(fmt::format("cannot create the web data folder {}: {}", dir.string(), std::strerror(errno)));
    auto cache = dir / "Cache";
    auto* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                 cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_scheme();
    return {};
  }

  void register_scheme() {
    auto* ctx = context_;
    webkit_web_context_register_uri_scheme(ctx, kScheme, &DesktopApp::on_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(ctx, kAssetScheme, &DesktopApp::on_asset, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  }

  static void refuse(WebKitURISchemeRequest* request, const Error& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static void finish(WebKitURISchemeRequest* request, const Result<manifest::PageAnswer>& answer) {
    if (!answer) {
      refuse(request, answer.error());
      return;
    }
    auto* bytes = g_bytes_new(answer->bytes.data(), answer->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, gint64(answer->bytes.size()), answer->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Any file on disk may be shown, so only a view that shows the program's own page may ask.
  static void on_asset(WebKitURISchemeRequest* request, gpointer) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !is_own_page(view)) {
      LOG_WARN(LogType::Window, "refused a local file for a page of another origin");
      // Refused as an error, not as a failed answer: g++ 12 at -O3 took the unbuilt answer of a failed
      // result made here for one destroyed uninitialized.
      refuse(request, Error("local files are for the program's own pages"));
      return;
    }
    finish(request, manifest::answer_local_file(webkit_uri_scheme_request_get_path(request)));
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    finish(request, self->context_info_->assets->answer_request(webkit_uri_scheme_request_get_path(request)));
  }

  // Work for the main thread waits in one queue, which a single idle source empties in order. The
  // queue is this app's own, not GTK's: when the loop ends, whatever is still queued is dropped at
  // once (which answers its waiters), where an idle source would stay attached and unrun for good.
  Status run_on_main_thread(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (ended_) return std::unexpected(loop_ended_error());
    queue_.push_back(std::move(task));
    if (wake_ == 0) wake_ = g_idle_add_full(G_PRIORITY_DEFAULT, &DesktopApp::run_queued, this, nullptr);
    return {};
  }
  static gboolean run_queued(gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mu_);
      batch.swap(self->queue_);
      self->wake_ = 0;
    }
    for (auto& task : batch) {
      task();
      task = nullptr;  // what it held goes now, on this thread
    }
    return G_SOURCE_REMOVE;
  }
  // Ends the queue: later posts fail, and queued work is dropped unrun.
  void close_queue() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      dropped.swap(queue_);
      if (wake_ != 0) g_source_remove(wake_);
      wake_ = 0;
    }
  }

  // GTK belongs to the thread that initialised it, which built this app.
  bool is_main_thread() const override { return main_.on_owner(); }

  // The windows and their pages are the main thread's: an emit from any other thread is posted
  // there, behind the work already posted, instead of walking the windows while the main thread
  // adds and removes them.
  Status emit(std::string_view event, const Answer& payload) override {
    if (!is_main_thread())
      return run_on_main_thread([this, event = std::string(event), payload] { emit_here(event, payload); });
    emit_here(event, payload);
    return {};
  }
  void emit_here(std::string_view event, const Answer& payload) {
    for (auto& [label, _] : windows_) emit_to(label, event, payload);
    // The back end's own listeners read an encoded payload as a tree.
    if (!listeners_.handlers(event).empty()) listeners_.notify(event, answer_tree(payload));
  }
  // Evaluates the event in the window's page when that page listens to it. Main thread only.
  void emit_to(const std::string& label, std::string_view event, const Answer& payload) {
    main_.check("DesktopApp::emit_to");
    auto it = windows_.find(label);
    if (it == windows_.end() || !plugins_->listeners().listens(label, event)) return;
    it->second->eval(fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.event({},{})",
                                 script_json(std::string(event)), script_json(payload)));
  }
  ListenerId listen(std::string event, std::function<void(const Json&)> handler) override {
    return listeners_.listen(std::move(event), std::move(handler));
  }
  void unlisten(ListenerId id) override { listeners_.unlisten(id); }

  // The desktop's theme: a dark GTK theme, or the dark variant asked for before this program
  // changed the preference. GTK 3 keeps one preference for the whole program, which a window's
  // own choice overrides.
  [[nodiscard]] Theme system_theme() const { return system_dark_ ? Theme::Dark : Theme::Light; }
  void read_system_theme() {
    auto* settings = gtk_settings_get_default();
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    std::string lower = ascii_lower(name ? name : "");
    g_free(name);
    system_dark_ = prefer_dark_at_start_ || lower.ends_with("-dark") || lower.ends_with(":dark");
  }
  void watch_system_theme() {
    auto* settings = gtk_settings_get_default();
    gboolean prefer = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    prefer_dark_at_start_ = prefer;
    read_system_theme();
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       auto* self = static_cast<DesktopApp*>(data);
                       self->read_system_theme();
                       self->apply_themes();
                     }),
                     this);
  }
  // Sets GTK's preference from the windows' choices and tells each page whose theme changed.
  void apply_themes() {
    main_.check("DesktopApp::apply_themes");
    bool dark = system_dark_;
    for (auto& [_, w] : windows_)
      if (w->chosen_theme) dark = *w->chosen_theme == Theme::Dark;
    auto* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (bool(now) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    for (auto& [label, w] : windows_) {
      auto theme = w->effective_theme();
      if (theme == w->told_theme) continue;
      w->told_theme = theme;
      emit_to(label, "window://theme-changed", theme == Theme::Dark ? "dark" : "light");
    }
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    main_.check("DesktopApp::get_window");
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    main_.check("DesktopApp::windows");
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
  }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& o) override {
    main_.check("DesktopApp::create_window");
    if (!is_app_relative_page(o.page)) return fail(fmt::format("not a page of the program: {}", o.page));
    if (windows_.contains(o.label)) return fail(fmt::format("a window labelled {} already exists", o.label));
    auto secret = new_secret();
    auto* manager = webkit_user_content_manager_new();
    auto* bridge = webkit_user_script_new(bridge_script(secret).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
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
    if (o.min_size) {
      GdkGeometry hints{};
      hints.min_width = int(o.min_size->width);
      hints.min_height = int(o.min_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
    // A window of fixed size takes its view's size request, and a web view asks for at least
    // 200 × 200 of its own: the view is given the window's size instead.
    if (!o.resizable && o.size) gtk_widget_set_size_request(GTK_WIDGET(view), int(o.size->width), int(o.size->height));
    gtk_window_set_deletable(GTK_WINDOW(window), o.closable);
    if (o.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (!o.minimizable || !o.maximizable || !o.closable || !o.resizable) {
      // The window manager's own actions, once the window has its native window.
      auto functions = std::make_unique<int>(GDK_FUNC_MOVE | (o.resizable ? GDK_FUNC_RESIZE : 0) |
                                             (o.minimizable ? GDK_FUNC_MINIMIZE : 0) |
                                             (o.maximizable ? GDK_FUNC_MAXIMIZE : 0) | (o.closable ? GDK_FUNC_CLOSE : 0));
      g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                              gdk_window_set_functions(gtk_widget_get_window(widget),
                                                       static_cast<GdkWMFunction>(*static_cast<int*>(data)));
                            }),
                            functions.release(), +[](gpointer data, GClosure*) { delete static_cast<int*>(data); },
                            GConnectFlags(0));
    }
    if (o.background) {
      auto* css = gtk_css_provider_new();
      auto rule = fmt::format("window {{ background-color: {}; }}", css_color(*o.background));
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    auto w = std::make_shared<DesktopWindow>(this, o, window, view, std::move(secret));
    windows_.emplace(o.label, w);
    w->chosen_theme = o.theme;
    w->told_theme = w->effective_theme();
    apply_themes();
    g_signal_connect(view, "load-changed", G_CALLBACK(&DesktopApp::on_load), w.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(&DesktopApp::on_decide_policy), w.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(&DesktopApp::on_load_failed), w.get());
    g_signal_connect(view, "create", G_CALLBACK(&DesktopApp::on_create), w.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(&DesktopApp::on_delete), w.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&DesktopApp::on_configure), w.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(&DesktopApp::on_button), w.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(&DesktopApp::on_button), w.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&DesktopApp::on_drop), w.get());
    const bool left_hidden = window_state_ && window_state_->apply(*w);
    webkit_web_view_load_uri(view, page_uri(o.page).c_str());
    if (o.visible && !left_hidden) gtk_widget_show_all(window);
    return std::shared_ptr<Window>(w);
  }

  // The program's own pages, the only ones the main frame shows.
  static bool is_program_page(std::string_view uri) { return uri.starts_with(fmt::format("{}://localhost/", kScheme)); }

  // Whether the view shows a page of the program's own origin.
  static bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_program_page(uri);
  }

  static bool is_own_uri(std::string_view uri) {
    return uri.starts_with(fmt::format("{}://localhost/", kScheme)) || uri.starts_with(fmt::format("{}://", kAssetScheme)) ||
           uri == "about:blank";
  }

  // Hands an address the window does not show to the desktop's opener (web addresses only).
  void open_outside(std::string_view uri) {
    const bool web = uri.starts_with("http://") || uri.starts_with("https://");
    auto opener = web ? state_registry().try_state<Opener>() : nullptr;
    if (!opener) {
      LOG_WARN(LogType::Window, "the window does not leave its pages: {} not opened", uri);
      return;
    }
    if (auto opened = opener->open_url(std::string(uri)); !opened)
      LOG_WARN(LogType::Window, "the opener did not take {}: {}", uri, opened.error().message());
  }

  // No page asks for a window of its own: a new-window request (a link with a target, window.open)
  // goes to the opener. The main frame keeps to the program's pages. WebKit asks about a navigation
  // for every frame alike (and frames inside a page are the page's), and a navigation the page
  // starts by itself never reports its start, so the main frame is told apart at its response: one
  // from anywhere else is refused before it commits, and its address goes to the opener.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      webkit_policy_decision_ignore(decision);
      if (uri && !is_own_uri(uri)) w->app()->open_outside(uri);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    auto* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && is_program_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri) w->app()->open_outside(uri);
    return TRUE;
  }

  // A script's window.open asks for the new view itself, without a policy decision: none is made,
  // and a web address goes to the opener.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && *uri && !is_own_uri(uri)) static_cast<DesktopWindow*>(data)->app()->open_outside(uri);
    return nullptr;
  }

  // A main-frame load from elsewhere that failed before any response (an address that does not
  // answer) leaves the window on its page, not on WebKit's error page, and goes to the opener; one
  // refused at its response ends here too, already handed on.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    if (!failing_uri || is_program_page(failing_uri)) return FALSE;
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      static_cast<DesktopWindow*>(data)->app()->open_outside(failing_uri);
    return TRUE;
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) w->app()->plugins_->listeners().forget(w->label());
    if (event == WEBKIT_LOAD_STARTED) w->page_loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) w->page_finished();
    if (!w->options().on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
      w->options().on_page_load(PageLoadEvent{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Stage::Started
                                                                           : PageLoadEvent::Stage::Finished,
                                              webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""});
  }

  // The page hears of every change of the window's inner size, in physical pixels.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    int width = event->width * scale, height = event->height * scale;
    if (width != w->told_width || height != w->told_height) {
      w->told_width = width, w->told_height = height;
      w->app()->emit_to(w->label(), "window://resize", Json{{"width", width}, {"height", height}});
    }
    return FALSE;
  }

  // Files dropped on the page become the window's drop event with their local paths, and the web
  // view does not open the dropped file in place of the front end. Drops without local files (a
  // dragged link or text) stay the web view's.
  static void on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                      gpointer user) {
    auto* w = static_cast<DesktopWindow*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    auto paths = dropped_paths(uris);
    g_strfreev(uris);
    if (paths.empty()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    gtk_drag_finish(context, TRUE, FALSE, time);
    w->app()->emit_to(w->label(), kDragDropEvent, Json{{"type", "drop"}, {"paths", paths}});
  }

  // Remembers the held button for a move the page may ask for; the page gets the event either way.
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS) w->press = DesktopWindow::Press{event->button, event->x_root, event->y_root, event->time};
    else if (event->type == GDK_BUTTON_RELEASE) w->press.reset();
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    discard(w->request_close(), "after the loop ended there is no close to handle");
    return TRUE;  // the close request decides
  }

  void close_requested(const std::string& label) {
    RunEvent e(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
    deliver(e);
    if (!e.prevented()) remove_window(label);
  }
  void remove_window(const std::string& label) {
    main_.check("DesktopApp::remove_window");
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto w = it->second;
    if (window_state_) window_state_->save(*w);
    windows_.erase(it);
    plugins_->listeners().forget(label);
    destroy_widgets(*w);
    if (windows_.empty()) exit(0);
  }
  // The window's widgets go, and none of their signals reaches this app or window again: GTK keeps
  // a toplevel alive until it is destroyed, and its view would go on loading into freed objects.
  void destroy_widgets(DesktopWindow& w) {
    auto* widget = w.widget();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w.view()), &w);
    g_signal_handlers_disconnect_by_data(w.view(), &w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view()), this);
    g_signal_handlers_disconnect_by_data(widget, &w);
    w.mark_destroyed();
    gtk_widget_destroy(widget);
  }

  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    auto* self = static_cast<DesktopApp*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "tolvane-label"));
    char* text = jsc_value_to_string(value);
    auto call = read_bridge_call(text ? text : "");
    g_free(text);
    if (!call) return;
    auto w = self->windows_.find(label);
    if (w == self->windows_.end()) return;
    // Only the top frame's bridge knows the secret. Anything else gets no answer: an answer is
    // evaluated in the top frame and would settle one of its own calls.
    if (!same_secret(call->secret, w->second->secret())) {
      LOG_WARN(LogType::Cmd, "refused call {}: not from the top frame of window {}", call->command, label);
      return;
    }
    if (call->refusal) return self->answer(label, call->id, std::unexpected(Json(*call->refusal)));
    self->start_call(label, call->id, std::move(call->command), std::move(call->args), true,
                     is_own_page(w->second->view()));
  }

  class Channel final : public ProgressChannel {
   public:
    Channel(DesktopApp* app, std::string label, std::uint64_t id) : app_(app), label_(std::move(label)), id_(id) {}
    // A message goes in as its own text, as an answer does: an encoded message keeps its order.
    Status send(Answer message) override {
      std::lock_guard lock(mu_);
      return post(framed_answer_text(fmt::format(R"({}{{"index":{},"message":)", script_head(), next_++), message, "})"));
    }
    void end() {
      std::lock_guard lock(mu_);
      discard(post(fmt::format(R"({}{{"end":true,"index":{}}}))", script_head(), next_)),
              "after the loop ended there is no page to tell");
    }

   private:
    std::string script_head() const { return fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.channel({},", id_); }
    // The main thread's queue runs in the order posted, so frames keep their order.
    Status post(std::string script) {
      return app_->run_on_main_thread([app = app_, label = label_, script = std::move(script)] {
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
    const auto ids = channel_arguments(args);
    auto channel = [self, label, opened, ids](const std::string& arg) -> std::shared_ptr<ProgressChannel> {
      auto it = ids.find(arg);
      if (it == ids.end()) return nullptr;
      auto c = std::make_shared<Channel>(self, label, it->second);
      opened->push_back(c);
      return c;
    };
    // The gate, the shell's own plugins and the command handler are the shared layer's business.
    CommandResult result = std::unexpected(Json("command failed"));
    try {
      plugins::PageCall c{std::move(command), std::move(args), manifest::CallOrigin{label, label, top, own}, label,
                          channel};
      auto op = self->plugins_->call(std::move(c));
      result = co_await std::move(op);
    } catch (const std::exception& e) {
      result = std::unexpected(Json(e.what()));
    }
    // A channel the command still holds (a stream that goes on after its id was answered) stays open;
    // every other one ends with the answer.
    for (auto& c : *opened)
      if (c.use_count() == 1) c->end();
    // The answer's script is written here and the answer let go, so only the script waits for the
    // main thread.
    auto script = answer_script(id, result);
    result = Json();
    discard(self->run_on_main_thread([self, label, script = std::move(script)]() mutable {
      self->eval_in(label, script);
      const std::size_t size = script.size();
      script = std::string();
      after_text_sent(size);
    }),
            "after the loop ended there is no page to answer");
  }

  static std::string answer_script(std::uint64_t id, const CommandResult& result) {
    return framed_answer_text(fmt::format("window.__TOLVANE_SHELL__&&window.__TOLVANE_SHELL__.answer({},{},", id,
                                          result.has_value() ? "true" : "false"),
                              result ? *result : result.error(), ")");
  }
  // Main thread only.
  void answer(const std::string& label, std::uint64_t id, const CommandResult& result) {
    eval_in(label, answer_script(id, result));
  }
  // Main thread only.
  void eval_in(const std::string& label, const std::string& script) {
    main_.check("DesktopApp::answer");
    if (auto w = windows_.find(label); w != windows_.end()) w->second->eval(script);
  }

  void exit(int code) override {
    discard(run_on_main_thread([this, code] {
      RunEvent ask(RunEvent::Kind::ExitRequested, code);
      deliver(ask);
      if (ask.prevented()) return;
      exit_code_ = code;
      gtk_main_quit();
    }), "after the loop ended there is nothing to end");
  }
  void restart() override {
    discard(run_on_main_thread([this] {
      // The new run restores its windows from what is saved now, then the image is replaced.
      if (window_state_) discard(window_state_->save_all(), "each window that failed to save has logged it");
      Error failed = platform::process::restart_in_place();
      LOG_ERROR(LogType::System, "{}; the program ends instead", failed.message());
      exit(0);
    }), "after the loop ended there is nothing to start again");
  }

  int run_loop(RunEventHandler on_event, std::function<void(const AppHandle&)> setup) {
    on_event_ = std::move(on_event);
    if (setup) setup(AppHandle(shared_from_this()));
    RunEvent ready(RunEvent::Kind::Ready);
    deliver(ready);
    gtk_main();
    close_queue();
    if (window_state_) discard(window_state_->save_all(), "each window that failed to save has logged it");
    RunEvent last(RunEvent::Kind::Exit, exit_code_);
    deliver(last);
    // The windows left when the loop ends go with it, so no later loop of this process (a test's next
    // app) dispatches their pages' signals to this app once it is freed.
    for (auto& [label, w] : windows_) destroy_widgets(*w);
    windows_.clear();
    return exit_code_;
  }
  void deliver(RunEvent& e) {
    if (on_event_) on_event_(AppHandle(shared_from_this()), e);
  }

 private:
  DesktopOptions options_;
  std::shared_ptr<const manifest::AppManifest> context_info_;  // outlives the gate that reads its tables
  ShellFolders folders_;
  std::unique_ptr<plugins::PluginCommands> plugins_;
  ThreadAffinity main_;  // the thread that initialised GTK and built this app
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  std::mutex mu_;
  bool ended_ = false;
  std::deque<std::function<void()>> queue_;
  guint wake_ = 0;  // the idle source that runs the queue, when one is pending
  int exit_code_ = 0;
  RunEventHandler on_event_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::shared_ptr<DesktopWindow>> windows_;

 public:
  // The window-state service, when the program asked for the plugin.
  std::shared_ptr<class DesktopWindowState> window_state_;
  const ShellFolders& folders() const { return folders_; }
  const std::shared_ptr<const manifest::AppManifest>& context() const { return context_info_; }
  std::vector<std::shared_ptr<DesktopWindow>> live_windows() const {
    main_.check("DesktopApp::live_windows");
    std::vector<std::shared_ptr<DesktopWindow>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
  }

 private:
  EventListeners listeners_;
  bool prefer_dark_at_start_ = false, system_dark_ = false;
};

Theme DesktopWindow::effective_theme() const { return chosen_theme ? *chosen_theme : app_->system_theme(); }

Status DesktopWindow::set_theme(std::optional<Theme> theme) {
  TVN_TRY(alive());
  chosen_theme = theme;
  app_->apply_themes();
  return {};
}

Status DesktopWindow::request_close() {
  return app_->run_on_main_thread([app = app_, label = options_.label] { app->close_requested(label); });
}
Status DesktopWindow::destroy() {
  return app_->run_on_main_thread([app = app_, label = options_.label] { app->remove_window(label); });
}

SavedWindow DesktopWindowState::capture(DesktopWindow& w, const SavedWindows& before) const {
  auto* win = GTK_WINDOW(w.widget());
  SavedWindow s;
  if (auto it = before.find(w.label()); it != before.end()) s = it->second;
  s.maximized = gtk_window_is_maximized(win);
  auto* gdk = gtk_widget_get_window(w.widget());
  s.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  s.visible = gtk_widget_get_visible(w.widget());
  s.decorated = gtk_window_get_decorated(win);
  // A maximised or full-screen window keeps the size and place it had before, to come back to.
  if (!s.maximized && !s.fullscreen) {
    gtk_window_get_position(win, &s.x, &s.y);
    gtk_window_get_size(win, &s.width, &s.height);
  }
  return s;
}

void DesktopWindowState::save(DesktopWindow& w) {
  auto path = file();
  if (!path || !w.widget()) return;
  auto all = read_window_states(*path);
  all[w.label()] = capture(w, all);
  if (auto written = write_window_states(*path, all); !written)
    LOG_WARN(LogType::Window, "window state not saved: {}", written.error().message());
}

Status DesktopWindowState::save_all() {
  auto path = file();
  if (!path) return fail("the window state is not configured");
  auto all = read_window_states(*path);
  for (auto& w : app_->live_windows())
    if (w->widget()) all[w->label()] = capture(*w, all);
  return write_window_states(*path, all);
}

// Whether a frame at (x, y) of this size shows at least partly on one of the monitors: a place
// saved on a monitor that is gone is not restored.
bool on_some_monitor(GdkDisplay* display, const SavedWindow& s) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (s.x < area.x + area.width && s.x + std::max(s.width, 1) > area.x && s.y < area.y + area.height &&
        s.y + std::max(s.height, 1) > area.y)
      return true;
  }
  return false;
}

bool DesktopWindowState::apply(DesktopWindow& w) {
  auto path = file();
  if (!path || !w.widget()) return false;
  auto all = read_window_states(*path);
  auto it = all.find(w.label());
  if (it == all.end()) return false;
  const auto& s = it->second;
  auto* win = GTK_WINDOW(w.widget());
  if (config_->size && s.width > 0 && s.height > 0) gtk_window_resize(win, s.width, s.height);
  if (config_->position && on_some_monitor(gtk_widget_get_display(w.widget()), s)) {
    gtk_window_set_position(win, GTK_WIN_POS_NONE);
    gtk_window_move(win, s.x, s.y);
  }
  if (config_->decorations) gtk_window_set_decorated(win, s.decorated);
  if (config_->maximized && s.maximized) gtk_window_maximize(win);
  if (config_->fullscreen && s.fullscreen) gtk_window_fullscreen(win);
  // A window left hidden stays hidden; showing a window left shown stays its creator's call.
  return config_->visible && !s.visible;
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

// The desktop's own service behind a shell plugin the program asks for by name.
void register_service(DesktopApp& app, const MainLoop& loop, std::string_view name, const DesktopOptions& options) {
  auto& state = app.state_registry();
  if (name == "notification")
    state.manage<Notifications>(std::make_shared<BusNotifications>(app.context()->product_name));
  if (name == "dialog") state.manage<Dialogs>(std::make_shared<GtkDialogs>(loop));
  if (name == "dialog") state.manage<FileDialogs>(std::make_shared<GtkFileDialogs>(loop));
  if (name == "clipboard-manager") state.manage<Clipboard>(std::make_shared<GtkClipboardService>(loop));
  if (name == "opener") state.manage<Opener>(std::make_shared<XdgOpener>());
  if (name == "deep-link") {
    auto links = std::make_shared<DeepLinkHandlers>();
    open_launch_link(*links, options.args, manifest::deep_link_schemes(*options.context));
    state.manage<DeepLinks>(links);
  }
  if (name == "autostart") state.manage<Autostart>(std::make_shared<XdgAutostart>(app.context()->product_name));
  if (name == "tray") state.manage<Tray>(std::make_shared<GtkTray>());
  if (name == "global-shortcut") state.manage<GlobalShortcuts>(std::make_shared<XGrabShortcuts>());
  if (name == "window-state") {
    app.window_state_ = std::make_shared<DesktopWindowState>(&app, app.folders().config);
    state.manage<WindowState>(app.window_state_);
  }
}

}  // namespace

std::string bridge_script(const std::string& secret) {
  std::string script = kBridgeScript;
  script.replace(script.find("@SECRET@"), 8, secret);
  // A function of the script's own, not a module's export.
  std::string listeners(tolvane_bridge_listeners, tolvane_bridge_listeners_end);
  if (auto at = listeners.find("export function"); at != std::string::npos) listeners.erase(at, 7);
  script.replace(script.find("@LISTENERS@"), 11, listeners);
  return script;
}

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
  if (!options_.context || !options_.context->assets) return fail("no front end to show");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  choose_renderer();
  set_window_icons(*options_.context->assets);
  DesktopOptions options = options_;
  if (!options.folders) options.folders = TVN_TRY(with_context(shell_folders(options.context->identifier), "desktop shell"));
  auto app = std::make_shared<DesktopApp>(std::move(options), commands_);
  TVN_TRY(with_context(app->make_context(), "desktop shell"));
  app->watch_system_theme();
  AppHandle handle(app);
  MainLoop loop{std::this_thread::get_id(), [app](std::function<void()> task) {
                  return app->run_on_main_thread(std::move(task));
                }};
  for (auto& p : plugins_) {
    register_service(*app, loop, p.name, options_);
    if (p.init) TVN_TRY(p.init(handle));
  }
  return std::unique_ptr<Application>(new DesktopApplication(app, setup_));
}

}  // namespace tolvane::platform::shell::desktop
