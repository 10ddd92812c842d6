/*
 * Stands in for a desktop with objects that live in memory: each window and service changes plain
 * fields and keeps what it was asked, so a test can read it back. The app owns the windows by
 * label and runs a real thread as its main thread, fed by a queue that windows, emits and the run
 * loop post to. Failures are injected by operation or by flag and are checked before state
 * changes. Handlers and answers are copied or moved out under the lock and called after it is
 * released, so they may call back in. The builder at the end registers the chosen services and
 * returns an application whose run() plays the event loop.
 */
#include "platform/shell/recording/recording-shell.h"

#include <fmt/format.h>

#include "libs/base/panic.h"

namespace tolvane::platform::shell {

// ---- windows ----

RecordingWindow::RecordingWindow(RecordingApp* app, WindowOptions options)
    : app_(app), options_(std::move(options)), size_(options_.size.value_or(Size{800, 600})),
      visible_(options_.visible), on_top_(options_.always_on_top), decorated_(options_.decorations),
      minimizable_(options_.minimizable) {}

// Takes mu_ itself, so the methods below call it before they take their own lock. Another thread
// may therefore see a call in the record just before its effect on the state.
void RecordingWindow::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}
// Success when no error is set for the operation. Reading an error does not use it up. The
// qualified ::tolvane::fail is needed because the member fail() hides the free function.
Status RecordingWindow::failure(const std::string& operation) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  return ::tolvane::fail(it->second);
}
// Sets an error that stays until it is cleared with nullopt. After fail("show", "x"), each show()
// returns x, adds nothing to calls() and leaves visible_ as it was.
void RecordingWindow::fail(const std::string& operation, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) failures_[operation] = *error;
  else failures_.erase(operation);
}
// Returns from the enclosing method with the injected error, whether that method gives a Status or
// a Result. It must stand before any lock on mu_, since failure() locks it, and before record(),
// so a call that fails by injection stays out of the record.
#define TVN_RECORDED_FAILURE(op) \
  if (auto f = failure(op); !f) return std::unexpected(std::move(f.error()))
// The state queries can fail by injection like the changes do, but they leave no entry in calls().
Result<Size> RecordingWindow::outer_size() const {
  TVN_RECORDED_FAILURE("outer_size");
  std::lock_guard lock(mu_);
  return size_;
}
// A size of 1024 by 768 is recorded as "set_size 1024x768".
Status RecordingWindow::set_size(Size size) {
  TVN_RECORDED_FAILURE("set_size");
  record(fmt::format("set_size {}x{}", size.width, size.height));
  std::lock_guard lock(mu_);
  size_ = size;
  return {};
}
Status RecordingWindow::center() {
  TVN_RECORDED_FAILURE("center");
  record("center");
  return {};
}
// Showing does not give focus; only set_focus() and the test's set_focused() can turn it on.
Status RecordingWindow::show() {
  TVN_RECORDED_FAILURE("show");
  record("show");
  std::lock_guard lock(mu_);
  visible_ = true;
  return {};
}
// A hidden window loses focus as well, and a later show() does not bring it back.
Status RecordingWindow::hide() {
  TVN_RECORDED_FAILURE("hide");
  record("hide");
  std::lock_guard lock(mu_);
  visible_ = false;
  focused_ = false;
  return {};
}
// Leaves visibility and the minimized state alone, so a hidden window can be recorded as focused.
Status RecordingWindow::set_focus() {
  TVN_RECORDED_FAILURE("set_focus");
  record("set_focus");
  std::lock_guard lock(mu_);
  focused_ = true;
  return {};
}
Result<bool> RecordingWindow::is_visible() const {
  TVN_RECORDED_FAILURE("is_visible");
  std::lock_guard lock(mu_);
  return visible_;
}
Result<bool> RecordingWindow::is_focused() const {
  TVN_RECORDED_FAILURE("is_focused");
  std::lock_guard lock(mu_);
  // Counts the questions that got an answer; one that fails by injection has returned before this
  // line.
  ++focus_questions_;
  return focused_;
}
int RecordingWindow::focus_questions() const {
  std::lock_guard lock(mu_);
  return focus_questions_;
}
Result<bool> RecordingWindow::is_minimized() const {
  TVN_RECORDED_FAILURE("is_minimized");
  std::lock_guard lock(mu_);
  return minimized_;
}
// Focus lost through minimize() is not given back here.
Status RecordingWindow::unminimize() {
  TVN_RECORDED_FAILURE("unminimize");
  record("unminimize");
  std::lock_guard lock(mu_);
  minimized_ = false;
  return {};
}
Status RecordingWindow::set_always_on_top(bool on) {
  TVN_RECORDED_FAILURE("set_always_on_top");
  record(on ? "always_on_top on" : "always_on_top off");
  std::lock_guard lock(mu_);
  on_top_ = on;
  return {};
}
// The status tells whether the request was posted, not whether the window closed. If the loop has
// ended, the post's error is returned although "request_close" is already in the record.
Status RecordingWindow::request_close() {
  TVN_RECORDED_FAILURE("request_close");
  record("request_close");
  // Queued like the close button's request: the run-event handler decides on the main thread.
  return app_->run_on_main_thread([app = app_, label = options_.label] {
    // The task uses copies of the label and of the app pointer and does not touch this window,
    // which may be gone by the time it runs.
    RunEvent e(RunEvent::Kind::WindowCloseRequested, std::nullopt, label);
    app->deliver(e);
    // The window goes only after the handler has returned without preventing the close; a
    // prevented close leaves it in the app's map.
    if (!e.prevented()) app->remove_window(label);
  });
}
// Requests are counted before the injected failure is checked, scripts are stored after it. With
// one failed and one successful call, script_requests() is 2 and scripts() holds one entry.
Status RecordingWindow::eval_script(const std::string& script) {
  {
    // This lock needs its own block: the failure check that follows takes mu_ again.
    std::lock_guard lock(mu_);
    ++script_requests_;
  }
  TVN_RECORDED_FAILURE("eval_script");
  record("eval_script");
  std::lock_guard lock(mu_);
  scripts_.push_back(script);
  return {};
}
int RecordingWindow::script_requests() const {
  std::lock_guard lock(mu_);
  return script_requests_;
}
std::vector<std::string> RecordingWindow::scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}
// Unlike request_close(), this asks no run-event handler and takes effect at once on the calling
// thread. The app drops its reference; the object lives on while a caller still holds one.
Status RecordingWindow::destroy() {
  TVN_RECORDED_FAILURE("destroy");
  record("destroy");
  app_->remove_window(options_.label);
  return {};
}
Status RecordingWindow::minimize() {
  TVN_RECORDED_FAILURE("minimize");
  record("minimize");
  std::lock_guard lock(mu_);
  minimized_ = true;
  focused_ = false;
  return {};
}
// Only the flag changes. size_ stays, so outer_size() gives the same answer before and after.
Status RecordingWindow::maximize() {
  TVN_RECORDED_FAILURE("maximize");
  record("maximize");
  std::lock_guard lock(mu_);
  maximized_ = true;
  return {};
}
Status RecordingWindow::unmaximize() {
  TVN_RECORDED_FAILURE("unmaximize");
  record("unmaximize");
  std::lock_guard lock(mu_);
  maximized_ = false;
  return {};
}
Result<bool> RecordingWindow::is_maximized() const {
  TVN_RECORDED_FAILURE("is_maximized");
  std::lock_guard lock(mu_);
  return maximized_;
}
Result<bool> RecordingWindow::is_decorated() const {
  TVN_RECORDED_FAILURE("is_decorated");
  std::lock_guard lock(mu_);
  return decorated_;
}
Status RecordingWindow::set_decorations(bool on) {
  TVN_RECORDED_FAILURE("set_decorations");
  record(on ? "decorations on" : "decorations off");
  std::lock_guard lock(mu_);
  decorated_ = on;
  return {};
}
Result<bool> RecordingWindow::is_fullscreen() const {
  TVN_RECORDED_FAILURE("is_fullscreen");
  std::lock_guard lock(mu_);
  return fullscreen_;
}
Status RecordingWindow::set_fullscreen(bool on) {
  TVN_RECORDED_FAILURE("set_fullscreen");
  record(on ? "fullscreen on" : "fullscreen off");
  std::lock_guard lock(mu_);
  fullscreen_ = on;
  return {};
}
Status RecordingWindow::set_minimizable(bool on) {
  TVN_RECORDED_FAILURE("set_minimizable");
  record(on ? "minimizable on" : "minimizable off");
  std::lock_guard lock(mu_);
  minimizable_ = on;
  return {};
}
Status RecordingWindow::start_dragging() {
  TVN_RECORDED_FAILURE("start_dragging");
  record("start_dragging");
  return {};
}
// The result is filled whenever the query succeeds: with no theme set, or after
// set_theme(nullopt), it is Light.
Result<std::optional<Theme>> RecordingWindow::theme() const {
  TVN_RECORDED_FAILURE("theme");
  std::lock_guard lock(mu_);
  // The recorded desktop prefers light.
  return theme_.value_or(Theme::Light);
}
// An empty theme means to follow the system and is recorded as "theme system".
Status RecordingWindow::set_theme(std::optional<Theme> theme) {
  TVN_RECORDED_FAILURE("set_theme");
  record(!theme ? "theme system" : *theme == Theme::Dark ? "theme dark" : "theme light");
  std::lock_guard lock(mu_);
  theme_ = theme;
  return {};
}
Result<bool> RecordingWindow::is_devtools_open() const {
  TVN_RECORDED_FAILURE("is_devtools_open");
  std::lock_guard lock(mu_);
  return devtools_;
}
Status RecordingWindow::open_devtools() {
  TVN_RECORDED_FAILURE("open_devtools");
  record("open_devtools");
  std::lock_guard lock(mu_);
  devtools_ = true;
  return {};
}
Status RecordingWindow::close_devtools() {
  TVN_RECORDED_FAILURE("close_devtools");
  record("close_devtools");
  std::lock_guard lock(mu_);
  devtools_ = false;
  return {};
}
// Sets the state from outside, with no record and no injected failure. Unlike hide(), passing
// false here leaves focused_ unchanged.
void RecordingWindow::set_visible(bool v) {
  std::lock_guard lock(mu_);
  visible_ = v;
}
void RecordingWindow::set_focused(bool f) {
  std::lock_guard lock(mu_);
  focused_ = f;
}
bool RecordingWindow::always_on_top() const {
  std::lock_guard lock(mu_);
  return on_top_;
}
std::vector<EmittedEvent> RecordingWindow::received() const {
  std::lock_guard lock(mu_);
  return received_;
}
std::vector<std::string> RecordingWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
// Bypasses the record too, and unlike minimize() it does not take focus away.
void RecordingWindow::set_minimized(bool m) {
  std::lock_guard lock(mu_);
  minimized_ = m;
}
// Called by RecordingApp::emit for each window that was open when the event was recorded, after
// the app's own lock is released.
void RecordingWindow::receive(const EmittedEvent& e) {
  std::lock_guard lock(mu_);
  received_.push_back(e);
}

// ---- services ----

Status RecordingNotifications::show(const std::string& title, const std::string& body) {
  // A refused notification is not added to shown_, so the record holds only those that went
  // through.
  std::lock_guard lock(mu_);
  if (refuse_) return fail(*refuse_);
  shown_.push_back({title, body});
  return {};
}

void RecordingDialogs::show_error(const std::string& title, const std::string& message) {
  std::lock_guard lock(mu_);
  // Errors share one list with questions, told apart by the first field; the two button labels
  // stay empty.
  shown_.push_back({"error", title, message, {}, {}});
}
// Answers at once on the calling thread with the preset answer_, or keeps the callback when
// questions are held. The question is recorded in both cases.
void RecordingDialogs::ask(const std::string& title, const std::string& message, const std::string& yes_label,
                           const std::string& no_label, std::function<void(bool)> answer) {
  bool yes;
  {
    std::lock_guard lock(mu_);
    shown_.push_back({"ask", title, message, yes_label, no_label});
    if (hold_) {
      held_.push_back(std::move(answer));
      return;
    }
    yes = answer_;
  }
  // Called without the lock, so the callback may ask another question.
  if (answer) answer(yes);
}
// Turning the hold off affects later questions only; those already held wait for answer_held() or
// close_held().
void RecordingDialogs::hold_questions(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}
// Answers the oldest held question on the calling thread. False means that none was waiting.
bool RecordingDialogs::answer_held(bool yes) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    answer = std::move(held_.front());
    held_.pop_front();
  }
  if (answer) answer(yes);
  return true;
}
// Drops the oldest held question without calling it. The callback is moved out first, so whatever
// it captured is destroyed after the lock is released.
bool RecordingDialogs::close_held() {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    answer = std::move(held_.front());
    held_.pop_front();
  }
  return true;  // the callback ends here, unanswered
}
std::size_t RecordingDialogs::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Uses up one prepared answer for each call, oldest first, and calls back before it returns. With
// none prepared the answer is an empty list.
void RecordingFileDialogs::open(const OpenFileOptions& options, std::function<void(std::vector<std::string>)> answer) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    opened_.push_back(options);
    if (!open_answers_.empty()) {
      paths = std::move(open_answers_.front());
      open_answers_.pop_front();
    }
  }
  if (answer) answer(std::move(paths));
}
// After answer_save("a"), the first save() gets "a" and the second gets nullopt, the same as an
// answer prepared as nullopt.
void RecordingFileDialogs::save(const SaveFileOptions& options, std::function<void(std::optional<std::string>)> answer) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(mu_);
    saved_.push_back(options);
    if (!save_answers_.empty()) {
      path = std::move(save_answers_.front());
      save_answers_.pop_front();
    }
  }
  if (answer) answer(std::move(path));
}
void RecordingFileDialogs::answer_open(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  open_answers_.push_back(std::move(paths));
}
void RecordingFileDialogs::answer_save(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  save_answers_.push_back(std::move(path));
}
std::vector<OpenFileOptions> RecordingFileDialogs::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<SaveFileOptions> RecordingFileDialogs::saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

Status RecordingClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mu_);
  // Only writes are refused while the clipboard is held; read_text() still returns the last text
  // written.
  if (held_) return fail("The native clipboard is not accessible due to being held by another party.");
  text_ = text;
  return {};
}
Result<std::string> RecordingClipboard::read_text() {
  std::lock_guard lock(mu_);
  return text_;
}

// URLs and paths go into the same list in call order, and nothing is opened.
Status RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return {};
}
Status RecordingOpener::open_path(const std::string& path) {
  std::lock_guard lock(mu_);
  opened_.push_back(path);
  return {};
}

void RecordingWindowState::configure(const Config& config) {
  std::lock_guard lock(mu_);
  config_ = config;
}
Status RecordingWindowState::save_all() {
  std::lock_guard lock(mu_);
  ++saves_;
  return {};
}
// Succeeds without touching the window and without a record.
Status RecordingWindowState::restore(Window&) { return {}; }

Status RecordingAutostart::enable() {
  std::lock_guard lock(mu_);
  enabled_ = true;
  return {};
}
Status RecordingAutostart::disable() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  return {};
}
Result<bool> RecordingAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Shortcuts are keyed by the id of the parsed accelerator, so two spellings that parse to the same
// id are one shortcut. Registering it again replaces the handler and is no error.
Status RecordingShortcuts::register_shortcut(const std::string& accelerator, Handler handler) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return std::unexpected(std::move(shortcut).error());
  std::lock_guard lock(mu_);
  if (refused_.contains(shortcut->id()))
    return fail(fmt::format("the combination {} is held by another client", accelerator));
  // The id is read before the shortcut is moved into the pair: the order in which call arguments
  // are evaluated is not fixed, so reading it in the same call could come after the move.
  const std::uint32_t id = shortcut->id();
  shortcuts_.insert_or_assign(id, std::pair{std::move(*shortcut), std::move(handler)});
  return {};
}
// Only an accelerator that does not parse is an error; removing one that is not registered
// succeeds.
Status RecordingShortcuts::unregister_shortcut(const std::string& accelerator) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return std::unexpected(std::move(shortcut).error());
  std::lock_guard lock(mu_);
  shortcuts_.erase(shortcut->id());
  return {};
}
Status RecordingShortcuts::unregister_all() {
  std::lock_guard lock(mu_);
  shortcuts_.clear();
  return {};
}
bool RecordingShortcuts::is_registered(const std::string& accelerator) const {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return false;
  std::lock_guard lock(mu_);
  return shortcuts_.contains(shortcut->id());
}
// Plays a key press or release on the calling thread. False when the accelerator does not parse or
// is not registered.
bool RecordingShortcuts::trigger(const std::string& accelerator, State state) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return false;
  std::pair<Shortcut, Handler> entry;
  {
    std::lock_guard lock(mu_);
    auto it = shortcuts_.find(shortcut->id());
    if (it == shortcuts_.end()) return false;
    // A copy, so the handler can unregister itself or register others while it runs.
    entry = it->second;
  }
  entry.second(entry.first, state);
  return true;
}
// Makes later registrations of this combination fail. One that is already registered stays and can
// still be triggered.
void RecordingShortcuts::refuse(const std::string& accelerator) {
  auto shortcut = parse_shortcut(accelerator);
  if (!shortcut) return;
  std::lock_guard lock(mu_);
  refused_.insert(shortcut->id());
}
// Gives the parsed shortcuts' debug text, which need not match the spelling that was registered.
std::vector<std::string> RecordingShortcuts::registered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : shortcuts_) out.push_back(entry.first.debug_text());
  return out;
}

namespace {
// Walks the menu depth first, each item before its children. emplace keeps the first entry, so of
// two items with the same id the earlier one in this walk is found. The pointers refer into the
// vectors themselves and hold only until those are replaced or resized.
void index_items(std::vector<MenuItem>& items, std::unordered_map<std::string, MenuItem*>& index) {
  for (auto& item : items) {
    if (item.kind != MenuItem::Kind::Separator) index.emplace(item.id, &item);
    index_items(item.children, index);
  }
}
}  // namespace

// Unlike the window's version this takes no lock: failure(), count() and find() expect the caller
// to hold mu_.
Status RecordingTray::failure(const std::string& operation) const {
  if (auto it = failures_.find(operation); it != failures_.end()) return ::tolvane::fail(it->second);
  return {};
}
// Called once an operation has got past its checks, so injected failures and unknown ids are not
// counted.
void RecordingTray::count(const std::string& operation) const { ++calls_[operation]; }
// The pointer refers into menu_, so it is used only while the lock is held; item() hands out a
// copy instead.
Result<MenuItem*> RecordingTray::find(const std::string& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return ::tolvane::fail(fmt::format("no menu item with the id {}", id));
  return it->second;
}
// A second create() replaces the options and the event handler. The menu is not touched, as only
// set_menu() fills it.
Status RecordingTray::create(const Options& options, std::function<void(const TrayEvent&)> on_event) {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("create"));
  options_ = options;
  on_event_ = std::move(on_event);
  count("create");
  return {};
}
Status RecordingTray::set_icon(const Icon& icon) {
  std::lock_guard lock(mu_);
  // Asked before the injected failure: without a tray the error is "tray not created", even if
  // another is set for this operation.
  if (!options_) return ::tolvane::fail("tray not created");
  TVN_TRY(failure("set_icon"));
  // The stored options follow each change, so options() shows the tray as it is now and not as it
  // was created.
  options_->icon = icon;
  count("set_icon");
  return {};
}
Status RecordingTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(mu_);
  if (!options_) return ::tolvane::fail("tray not created");
  TVN_TRY(failure("set_tooltip"));
  options_->tooltip = tooltip;
  count("set_tooltip");
  return {};
}
// Needs no created tray, unlike the icon and tooltip.
Status RecordingTray::set_menu(const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("set_menu"));
  menu_ = menu;
  // The old entries point into the items just replaced, so the index is cleared and rebuilt from
  // menu_, the tray's own copy, and not from the argument.
  index_.clear();
  index_items(menu_, index_);
  count("set_menu");
  return {};
}
Status RecordingTray::set_menu_on_left_click(bool on) {
  std::lock_guard lock(mu_);
  if (!options_) return ::tolvane::fail("tray not created");
  TVN_TRY(failure("set_menu_on_left_click"));
  options_->menu_on_left_click = on;
  count("set_menu_on_left_click");
  return {};
}
Status RecordingTray::set_item_text(const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("set_item_text"));
  auto found = find(id);
  if (!found) return std::unexpected(std::move(found).error());
  MenuItem* item = *found;
  // Changes the item inside menu_ through the index, so menu() and item() both show the new text.
  item->text = text;
  count("set_item_text");
  return {};
}
Status RecordingTray::set_item_enabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("set_item_enabled"));
  auto found = find(id);
  if (!found) return std::unexpected(std::move(found).error());
  MenuItem* item = *found;
  item->enabled = enabled;
  count("set_item_enabled");
  return {};
}
// Reads what set_menu() or set_item_checked() last stored; click() alone does not flip the mark.
Result<bool> RecordingTray::item_checked(const std::string& id) const {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("item_checked"));
  auto found = find(id);
  if (!found) return std::unexpected(std::move(found).error());
  MenuItem* item = *found;
  count("item_checked");
  return item->checked;
}
Status RecordingTray::set_item_checked(const std::string& id, bool checked) {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("set_item_checked"));
  auto found = find(id);
  if (!found) return std::unexpected(std::move(found).error());
  MenuItem* item = *found;
  item->checked = checked;
  count("set_item_checked");
  return {};
}
Status RecordingTray::remove() {
  std::lock_guard lock(mu_);
  TVN_TRY(failure("remove"));
  // With the options gone, set_icon(), set_tooltip() and set_menu_on_left_click() fail again until
  // the next create().
  options_.reset();
  menu_.clear();
  index_.clear();
  return {};
}
// Plays a tray event on the calling thread. The handler runs without the lock, so it can change
// the menu or its items.
void RecordingTray::click(const TrayEvent& event) {
  std::function<void(const TrayEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_event_;
  }
  if (handler) handler(event);
}
std::optional<Tray::Options> RecordingTray::options() const {
  std::lock_guard lock(mu_);
  return options_;
}
std::vector<MenuItem> RecordingTray::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}
std::optional<MenuItem> RecordingTray::item(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto found = find(id);
  if (!found) return std::nullopt;
  return **found;
}
void RecordingTray::fail(const std::string& operation, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) failures_[operation] = *error;
  else failures_.erase(operation);
}
// Zero for an operation that was not counted; the lookup adds no entry.
int RecordingTray::calls(const std::string& operation) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

Status RecordingChannel::send(Answer message) {
  std::lock_guard lock(mu_);
  // The number is taken and the message stored under one lock, so list order and numbering agree
  // when several threads send. The answer is kept as a tree so that a test can read it by key.
  messages_.emplace_back(next_++, answer_tree(message));
  return {};
}
std::vector<std::pair<std::uint64_t, Json>> RecordingChannel::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// ---- the app ----

void register_recording_plugin(RecordingApp& app, std::string_view name) {
  // Each service is managed under its interface type, which is how code that knows only the
  // interface finds it. "dialog" brings two services. A name that matches none does nothing and
  // gives no error, so a plugin with no service here can pass through.
  auto& state = app.state_registry();
  if (name == "notification") state.manage<Notifications>(app.notifications);
  if (name == "dialog") {
    state.manage<Dialogs>(app.dialogs);
    state.manage<FileDialogs>(app.file_dialogs);
  }
  if (name == "clipboard-manager") state.manage<Clipboard>(app.clipboard);
  if (name == "opener") state.manage<Opener>(app.opener);
  if (name == "deep-link") state.manage<DeepLinks>(app.deep_links);
  if (name == "window-state") state.manage<WindowState>(app.window_state);
  if (name == "autostart") state.manage<Autostart>(app.autostart);
  if (name == "global-shortcut") state.manage<GlobalShortcuts>(app.shortcuts);
  if (name == "tray") state.manage<Tray>(app.tray);
}

// Names in `without` are left out of the state registry only. Their objects are still created, so
// a test can reach the members either way.
std::shared_ptr<RecordingApp> RecordingApp::create(std::vector<std::string> without) {
  std::shared_ptr<RecordingApp> app(new RecordingApp());
  app->notifications = std::make_shared<RecordingNotifications>();
  app->dialogs = std::make_shared<RecordingDialogs>();
  app->file_dialogs = std::make_shared<RecordingFileDialogs>();
  app->clipboard = std::make_shared<RecordingClipboard>();
  app->opener = std::make_shared<RecordingOpener>();
  app->deep_links = std::make_shared<RecordingDeepLinks>();
  app->window_state = std::make_shared<RecordingWindowState>();
  app->autostart = std::make_shared<RecordingAutostart>();
  app->shortcuts = std::make_shared<RecordingShortcuts>();
  app->tray = std::make_shared<RecordingTray>();
  for (std::string_view name : {"notification", "dialog", "clipboard-manager", "opener", "deep-link",
                                "window-state", "autostart", "global-shortcut", "tray"}) {
    if (std::find(without.begin(), without.end(), name) == without.end())
      register_recording_plugin(*app, name);
  }
  // Started last, once the services exist. The thread has only a raw pointer, so it does not keep
  // the app alive.
  app->main_ = std::thread([raw = app.get()] { raw->main_loop(); });
  {
    std::unique_lock lock(app->mu_);
    // on_main_thread() reads main_id_ without the lock. That works because the id is written once,
    // before create() returns.
    app->cv_.wait(lock, [&] { return app->main_id_ != std::thread::id(); });
  }
  return app;
}

// From here new posts are refused, while main_loop() still runs what is queued before it returns.
RecordingApp::~RecordingApp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (main_.joinable()) {
    if (main_.get_id() == std::this_thread::get_id()) {
      main_.detach();
    } else {
      main_.join();
    }
  }
}

void RecordingApp::main_loop() {
  set_current_thread_name("main");
  std::unique_lock lock(mu_);
  main_id_ = std::this_thread::get_id();
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping_ is set, so stopping takes effect after
    // the remaining tasks have run.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks run unlocked, so they can post more work, emit or open windows.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws is reported and the loop goes on. It still counts as done below;
      // otherwise drain() would wait for it for good.
      report_panic(std::current_exception());
    }
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

// Returns once the main thread is inside the blocking task, so work posted afterwards stays queued
// until release(). It must be made off the main thread: there, the constructor would wait for a
// task that only its own thread can run.
MainThreadHold::MainThreadHold(App& app) {
  auto posted = app.run_on_main_thread([state = state_] {
    std::unique_lock lock(state->mu);
    state->entered = true;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->released; });
  });
  // Without a posted task nothing would set `entered`, and the wait below would not end.
  if (!posted) panic("MainThreadHold: " + posted.error().message());
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->entered; });
}

// The flag stays set, so a second release() changes nothing.
void MainThreadHold::release() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

// Queues the task even when called on the main thread; it does not run inline. Once the loop has
// ended or the app is stopping, the task is dropped and the caller gets the error.
Status RecordingApp::run_on_main_thread(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (ended_ || stopping_) return fail("the event loop has ended");
  queue_.push_back(std::move(task));
  ++queued_;
  cv_.notify_all();
  return {};
}

bool RecordingApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

// Waits for the tasks posted before this call, not for later ones. With 5 queued and 3 done it
// returns when the fifth is done, even if a sixth has arrived. It must not be called from a task,
// which would wait for its own end.
void RecordingApp::drain() {
  std::unique_lock lock(mu_);
  auto target = queued_;
  cv_.wait(lock, [&] { return done_ >= target || stopping_; });
}

Status RecordingApp::emit(std::string_view event, const Answer& payload) {
  // Off the main thread the emit is posted there, as the shells do; its failure is then the post's.
  if (!on_main_thread())
    return run_on_main_thread([this, event = std::string(event), payload] {
      // This second call runs on the main thread and so takes the path below.
      discard(emit(event, payload), "an emit failure is the test's own injection, read from the record");
    });
  // Recorded as a tree, so a test reads an encoded payload by key as the page does.
  EmittedEvent e{std::string(event), answer_tree(payload), {}};
  std::vector<std::shared_ptr<RecordingWindow>> views;
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(mu_);
    // An injected failure comes before the record: no window, listener or emitted() sees the
    // event.
    if (emit_failure_) return fail(*emit_failure_);
    // The event stores the labels of the windows open now, and `views` keeps those windows alive
    // until they have received it.
    for (auto& [label, w] : windows_) {
      e.windows.push_back(label);
      views.push_back(w);
    }
    // A copy of the list, so a listener added while this emit runs does not get this event.
    handlers = listeners_.handlers(event);
    emitted_.push_back(e);
  }
  // Wakes wait_for_emits() before the windows and listeners are served, so a test that returns
  // from that wait cannot assume they have run.
  cv_.notify_all();
  for (auto& w : views) w->receive(e);
  for (auto& h : handlers) h(e.payload);
  return {};
}

ListenerId RecordingApp::listen(std::string event, std::function<void(const Json&)> handler) {
  return listeners_.listen(std::move(event), std::move(handler));
}

void RecordingApp::unlisten(ListenerId id) { listeners_.unlisten(id); }

std::shared_ptr<Window> RecordingApp::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> RecordingApp::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<Window>> RecordingApp::create_window(const WindowOptions& options) {
  // The page is checked first, so one that is not the program's own is refused with this error
  // even when a creation failure is injected.
  if (!is_app_relative_page(options.page))
    return fail(fmt::format("refusing to load {:?} in a window: only the program's own pages", options.page));
  std::lock_guard lock(mu_);
  if (window_failure_) return fail(*window_failure_);
  // A label in use is refused here, while add_window() replaces the window that has it.
  if (windows_.contains(options.label))
    return fail(fmt::format("a window with the label {} already exists", options.label));
  auto w = std::make_shared<RecordingWindow>(this, options);
  windows_.emplace(options.label, w);
  return std::shared_ptr<Window>(w);
}

void RecordingApp::fail_window_creation(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  window_failure_ = std::move(error);
}

// Records the code and ends nothing itself. RecordingApplication::run() picks it up and asks the
// handler.
void RecordingApp::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  }
  cv_.notify_all();
}

void RecordingApp::restart() {
  {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
  cv_.notify_all();
}

// Puts a window in place for a test without the checks of create_window(): no page check, no
// injected failure, and an older window with the label is replaced.
std::shared_ptr<RecordingWindow> RecordingApp::add_window(const std::string& label) {
  WindowOptions o;
  o.label = label;
  auto w = std::make_shared<RecordingWindow>(this, o);
  std::lock_guard lock(mu_);
  windows_[label] = w;
  return w;
}

// Sends no event; an unknown label does nothing.
void RecordingApp::remove_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

// Only stops new posts. Tasks already queued still run, and the thread lives until the app is
// destroyed.
void RecordingApp::end_loop() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

void RecordingApp::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(handler);
}

// Runs the handler on the calling thread, unlocked. The event is passed by reference so that the
// caller can read prevented() afterwards.
void RecordingApp::deliver(RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_event_;
  }
  if (handler) handler(handle(), event);
}

void RecordingApp::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  emit_failure_ = std::move(error);
}

std::vector<EmittedEvent> RecordingApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

// `count` is the total since the app was created, not the number of new events. If 2 were emitted
// before, waiting for one more means passing 3. False when the limit passes first.
bool RecordingApp::wait_for_emits(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return emitted_.size() >= count; });
}

// The list only grows, which lets run() use a position in it to tell new requests from old.
std::vector<int> RecordingApp::exit_requests() const {
  std::lock_guard lock(mu_);
  return exits_;
}

int RecordingApp::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

void RecordingApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  commands_ = std::move(handler);
}

// Calls the program's handler as a page would, with `label` as the calling window. The arguments
// are taken by value because the coroutine can outlive the caller's own.
runtime::Task<CommandResult> RecordingApp::invoke(std::string name, Json args, std::string label) {
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = commands_;
  }
  if (!handler) co_return std::unexpected(Json("no command handler"));
  CommandCall call{std::move(name), std::move(args), std::move(label), nullptr};
  // The shared pointer keeps the app alive for as long as the call or a copy of its channel
  // function exists.
  call.channel = [self = shared_from_this()](const std::string& arg) {
    std::lock_guard lock(self->mu_);
    // The same argument gives the same channel, also across calls, so channel(arg) later finds the
    // messages a command sent.
    auto& ch = self->channels_[arg];
    if (!ch) ch = std::make_shared<RecordingChannel>();
    return std::shared_ptr<ProgressChannel>(ch);
  };
  // Awaited here and not passed on, so that the local copy of the handler outlives the task it
  // returned.
  co_return co_await handler(std::move(call));
}

// Null until a command has asked for the channel with this argument.
std::shared_ptr<RecordingChannel> RecordingApp::channel(const std::string& arg) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(arg);
  return it == channels_.end() ? nullptr : it->second;
}

// ---- the builder ----

namespace {
// Plays the event loop over a RecordingApp: run() stays on the caller's thread and posts each step
// to the app's main thread.
class RecordingApplication final : public Application {
 public:
  RecordingApplication(std::shared_ptr<RecordingApp> app, std::function<void(const AppHandle&)> setup)
      : app_(std::move(app)), setup_(std::move(setup)) {}
  AppHandle handle() override { return app_->handle(); }

  // Order matters: the handler is installed first, so window events reach it too, then come setup,
  // Ready, the exit requests and Exit. Call it off the main thread, since each step waits for that
  // thread.
  int run(RunEventHandler on_event) override {
    auto handle = app_->handle();
    app_->set_run_event_handler(on_event);
    // Waits until the posted work is done, which is what allows the lambdas below to capture
    // locals by reference.
    auto on_main = [&](std::function<void()> f) {
      discard(app_->run_on_main_thread(std::move(f)), "work posted after the loop ended is dropped, as a shell drops it");
      app_->drain();
    };
    if (setup_) on_main([&] { setup_(handle); });
    on_main([&] {
      RunEvent ready(RunEvent::Kind::Ready);
      if (on_event) on_event(handle, ready);
    });
    // Each exit request is offered to the handler; the first one it lets through ends the loop.
    std::size_t seen = 0;
    // `seen` counts the requests already handled and starts at zero, so an exit asked for during
    // setup is found too. With codes 1 and then 0, if the handler prevents the first, run() goes
    // back to waiting and returns 0 for the second.
    for (;;) {
      std::vector<int> exits;
      while ((exits = app_->exit_requests()).size() <= seen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int code = exits[seen++];
      bool prevented = false;
      on_main([&] {
        RunEvent request(RunEvent::Kind::ExitRequested, code);
        if (on_event) on_event(handle, request);
        prevented = request.prevented();
      });
      if (prevented) continue;
      on_main([&] {
        RunEvent exit(RunEvent::Kind::Exit);
        if (on_event) on_event(handle, exit);
      });
      // Comes after Exit has been delivered, because from here a post is refused.
      app_->end_loop();
      return code;
    }
  }

 private:
  std::shared_ptr<RecordingApp> app_;
  std::function<void(const AppHandle&)> setup_;
};
}  // namespace

// The name is noted before the plugin is moved from.
Builder& RecordingBuilder::plugin(Plugin plugin) {
  order_.push_back(plugin.name);
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& RecordingBuilder::setup(std::function<void(const AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& RecordingBuilder::command_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Result<std::unique_ptr<Application>> RecordingBuilder::build() {
  if (build_failure_) return fail(*build_failure_);
  // Only the plugins added are registered, in their order.
  std::vector<std::string> all = {"notification", "dialog", "clipboard-manager", "opener",
                                  "deep-link", "window-state", "autostart", "global-shortcut"};
  // "tray" is not in this list, so create() registers the tray whether or not a plugin of that
  // name is added.
  auto app = RecordingApp::create(all);
  // Set before the plugins start, so an init that invokes a command finds the handler.
  app->set_command_handler(commands_);
  auto handle = app->handle();
  for (auto& p : plugins_) {
    // The service goes in before init runs, so a plugin can look up its own service, and those of
    // plugins added earlier, from its init. This runs on the thread that calls build().
    register_recording_plugin(*app, p.name);
    if (p.init) {
      auto r = p.init(handle);
      // The first failing init ends the build; later plugins are not started, and the error names
      // the one that failed.
      if (!r) return fail(std::move(r.error()).context(fmt::format("failed to set up plugin {}", p.name)));
    }
  }
  // The setup hook is only handed over here; it runs in run(), on the main thread.
  return std::unique_ptr<Application>(new RecordingApplication(app, setup_));
}

}  // namespace tolvane::platform::shell
