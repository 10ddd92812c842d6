/*
 * Answers a page's calls to the shell's plugins and passes other admitted calls to the program's
 * command handler. The gate admits a call first; the admission's plugin and command then pick a
 * row of a constant table, whose function decodes the JSON arguments into a record and runs a
 * coroutine handler. Handlers that need windows, the clipboard, the opener or dialogs run a step
 * on the main thread and await it, while file access goes to the blocking pool. Page listeners are
 * kept in a registry under its own mutex, apart from the calls that use them.
 */
#include "platform/shell/plugins/plugin-commands.h"

#include <filesystem>

#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/task.h"
#include "platform/shell/arg-reader.h"
#include "platform/shell/command-args.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/resource-table.h"
#include "platform/shell/services.h"
#include "libs/files/read-file.h"
#include "platform/updater/updater.h"

namespace tolvane::platform::shell::plugins {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::tolvane::LogType;

// A refusal is a JSON string in the error branch, so the page gets the bare text as its rejection.
CommandResult refuse(std::string text) { return std::unexpected(Json(std::move(text))); }
CommandResult refuse(const Error& e) { return std::unexpected(Json(e.message())); }
// A step that has no value to report answers JSON null on success.
CommandResult answer(const Status& s) { return s ? CommandResult(Json()) : refuse(s.error()); }
CommandResult answer(const Result<bool>& r) { return r ? CommandResult(Json(*r)) : refuse(r.error()); }

// Settles a main-thread answer exactly once: with the step's value, or, when the task or the
// dialog's reply is dropped unrun (the loop ended), with that refusal, so no caller waits forever.
struct Reply {
  explicit Reply(std::shared_ptr<runtime::OneShot<CommandResult>> s) : shot(std::move(s)) {}
  // Runs when the last copy of the respond callback is gone. That happens after a normal answer as
  // well, so the code relies on the one-shot keeping the first value it was given.
  ~Reply() { shot->set(refuse("the event loop has ended")); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  std::shared_ptr<runtime::OneShot<CommandResult>> shot;
};

// Starts `start` on the main thread and waits for the answer it hands to its reply callback, for as
// long as it takes (a file chooser waits for the user); the loop's end answers it at once.
runtime::Task<CommandResult> on_main_async(App& app,
                                           std::function<void(std::function<void(CommandResult)>)> start) {
  auto shot = std::make_shared<runtime::OneShot<CommandResult>>();
  auto reply = std::make_shared<Reply>(shot);
  auto respond = std::function<void(CommandResult)>([reply](CommandResult r) { reply->shot->set(std::move(r)); });
  if (app.is_main_thread()) {
    start(std::move(respond));
  } else {
    // Both callbacks move into the task, so a queue that drops the task unrun also drops its hold
    // on the reply, and the reply's destructor then answers.
    auto posted = app.run_on_main_thread([start = std::move(start), respond = std::move(respond)]() mutable {
      start(std::move(respond));
    });
    if (!posted) co_return refuse(posted.error());
  }
  reply.reset();  // from here only the main thread's copies keep the answer open
  co_await shot->wait();
  co_return std::move(*shot->take());
}

// Runs `step` on the main thread and waits for its answer, at most the main thread's limit.
runtime::Task<CommandResult> on_main(App& app, std::function<CommandResult()> step) {
  // The step's result is wrapped whole as a success. A refusal by the step itself therefore comes
  // back inside the value, and only a timeout or an ended loop shows up as the error checked
  // below.
  std::function<Result<CommandResult>()> work = [step = std::move(step)]() -> Result<CommandResult> { return step(); };
  auto op = run_on_main<CommandResult>(app, std::move(work));
  auto answered = co_await std::move(op);
  if (!answered) co_return refuse(answered.error());
  co_return std::move(*answered);
}

// Runs blocking work on the runtime's pool when the program has one, else in place.
runtime::Task<CommandResult> blocking(std::function<CommandResult()> work) {
  auto rt = runtime::shared_ptr();
  if (!rt) co_return work();
  auto op = runtime::spawn_blocking(*rt, std::move(work));
  auto joined = co_await std::move(op);
  if (!joined) co_return refuse(joined.error());
  co_return std::move(*joined);
}

// A FIFO, a device or a huge file is refused by the reader (its text names the path), so a page's
// request always ends.
CommandResult read_text_file(const std::string& path) {
  auto bytes = files::read_whole_file(path, files::kPageFileRule);
  if (!bytes) {
    const Error& e = bytes.error();
    // These two errors go out unchanged; other read errors get the path put in front of their text
    // here.
    if (e.is(ErrorKind::NotRegularFile) || e.is(ErrorKind::TooLarge)) return refuse(e);
    return refuse(fmt::format("failed to open file at path: {} with error: {}", path, e.message()));
  }
  // A file may hold any bytes, but a JSON string must be UTF-8 and nlohmann's default dump throws
  // on anything else, so bad bytes are replaced before the text enters the answer.
  return Json(lossy_utf8(*bytes));
}

}  // namespace

// Rebuilds the version text from its parts: 1.4.0 with pre-release "beta.2" and build "77" gives
// "1.4.0-beta.2+77". An empty part adds neither its sign nor any text.
AppIdentity identity_of(const manifest::AppManifest& context) {
  const auto& v = context.package_version;
  auto version = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) version += "-" + v.pre;
  if (!v.build.empty()) version += "+" + v.build;
  return {context.package_name, std::move(version)};
}

// ---- page listeners ----

PageListeners::Id PageListeners::listen(const std::string& page, const std::string& event) {
  std::lock_guard lock(mu_);
  // Listening twice to the same event from the same page makes two entries with different ids, and
  // each has to be removed by its own id.
  auto id = next_++;
  entries_.emplace(id, Entry{page, event});
  return id;
}

// The id alone is not enough: with the wrong page or event the entry stays in place and the answer
// is false.
bool PageListeners::unlisten(const std::string& page, const std::string& event, Id id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A page removes only its own listeners.
  if (it == entries_.end() || it->second.page != page || it->second.event != event) return false;
  entries_.erase(it);
  return true;
}

// Scans all entries under the lock. The answer holds for that moment only, since another thread
// may add or remove a listener as soon as the lock is released.
bool PageListeners::listens(std::string_view page, std::string_view event) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_)
    if (e.page == page && e.event == event) return true;
  return false;
}

// Removes the page's entries for all events in one locked pass. The id counter is left alone, so
// ids handed out before are not given again to later listeners.
void PageListeners::forget(std::string_view page) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.page == page; });
}

// ---- the commands ----

namespace {

// The argument records of the commands below.
struct NoArgs {};
// Boost.Describe reflection sees only the members listed in these macros, so a new field in a
// record must be added to its list too.
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

// The window a call names with "label" (a text), else the caller's own.
struct WindowLabel {
  static constexpr std::string_view kExpected = "a window label";
  std::optional<std::string> text;
  static std::optional<WindowLabel> from_json(const Json& v) {
    // A label that is not a string counts as absent and is not refused: {"label": 7} leaves `text`
    // empty, and `on_window` then uses the caller's own window.
    return WindowLabel{v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt};
  }
};
struct WindowArgs {
  WindowLabel label;
};
BOOST_DESCRIBE_STRUCT(WindowArgs, (), (label))
struct WindowFlagArgs {
  WindowLabel label;
  std::optional<bool> value;  // absent is false
};
BOOST_DESCRIBE_STRUCT(WindowFlagArgs, (), (label, value))
struct WindowThemeArgs {
  WindowLabel label;
  Json value;  // "light", "dark", or null for the system's
};
BOOST_DESCRIBE_STRUCT(WindowThemeArgs, (), (label, value))

struct ListenerIdArg {
  static constexpr std::string_view kExpected = "a listener id";
  PageListeners::Id id = 0;
  static std::optional<ListenerIdArg> from_json(const Json& v) {
    // In parsed JSON a negative number is stored as signed and 1.0 as floating point, so neither
    // passes as an id.
    if (!v.is_number_unsigned()) return std::nullopt;
    return ListenerIdArg{v.get<PageListeners::Id>()};
  }
};
struct ListenArgs {
  std::string event;
};
BOOST_DESCRIBE_STRUCT(ListenArgs, (), (event))
struct UnlistenArgs {
  std::string event;
  ListenerIdArg event_id;
};
BOOST_DESCRIBE_STRUCT(UnlistenArgs, (), (event, event_id))

struct ResourceIdArg {
  static constexpr std::string_view kExpected = "a resource id";
  ResourceTable::Rid rid = 0;
  static std::optional<ResourceIdArg> from_json(const Json& v) {
    // The range is checked at 64 bits, before the conversion to the table's id type: 4294967295 is
    // accepted and 4294967296 is refused instead of being narrowed to some other id.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return ResourceIdArg{v.get<ResourceTable::Rid>()};
  }
};
struct CloseArgs {
  ResourceIdArg rid;
};
BOOST_DESCRIBE_STRUCT(CloseArgs, (), (rid))

struct JoinArgs {
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(JoinArgs, (), (paths))
struct TextArgs {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(TextArgs, (), (text))
struct UrlArgs {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(UrlArgs, (), (url))
struct PathArgs {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PathArgs, (), (path))
struct DialogFlags {
  std::optional<bool> multiple;
  std::optional<bool> directory;
};
BOOST_DESCRIBE_STRUCT(DialogFlags, (), (multiple, directory))

using Ctx = PluginCommands::Context;

// The dialog's file filters: a list of {name, extensions}.
std::expected<std::vector<FileFilter>, Json> filters_of(const Json& o) {
  std::vector<FileFilter> out;
  auto it = o.find("filters");
  // Missing or null filters are no error; they give an empty list.
  if (it == o.end() || it->is_null()) return out;
  auto bad = std::unexpected(Json("invalid dialog filters: expected a list of {name, extensions}"));
  if (!it->is_array()) return bad;
  for (const auto& f : *it) {
    // The order of these tests matters: `f` is const, and nlohmann's const operator[] has
    // undefined behaviour for a missing key, so `contains` must come before each lookup.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return bad;
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      // One bad extension refuses the whole list, not just its filter: ["png", 3] fails even
      // though "png" was already taken.
      if (!e.is_string()) return bad;
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Has three outcomes: a missing or null key gives an empty optional, a string gives its value, and
// anything else gives an error that names the key. Callers must check the error before they look
// at the optional.
std::expected<std::optional<std::string>, Json> optional_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(Json(fmt::format("invalid dialog option `{}`: expected a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

// ---- window operations, each on the main thread ----

template <class Args, CommandResult (*Op)(Window&, const Args&)>
runtime::Task<CommandResult> on_window(Ctx ctx, Args args) {
  std::string label = args.label.text.value_or(ctx.call.origin.window_label);
  App* app = &ctx.app;
  // The step owns copies of the label and the arguments, because `on_main` can give up at its
  // limit while the step is still queued and this coroutine is gone. The app is held by pointer
  // only and must outlive the queued step.
  std::function<CommandResult()> step = [app, label, args]() -> CommandResult {
    // Looked up when the step runs, not when the call came in, so a window that has gone in the
    // meantime is refused as not found.
    auto w = app->get_window(label);
    if (!w) return refuse(fmt::format("window not found: {}", label));
    return Op(*w, args);
  };
  auto run = on_main(ctx.app, std::move(step));
  co_return co_await std::move(run);
}

// Adapts a window method without parameters to a table row. The overloads of `answer` sort out the
// result: a query's Result<bool> becomes true or false, an action's Status becomes null.
template <auto Query>
CommandResult ask(Window& w, const WindowArgs&) {
  return answer((w.*Query)());
}
// The counterpart of `ask` for setters with one flag. A call that leaves out the value passes
// false, so "set_fullscreen" without it asks for full screen to be turned off.
template <auto Set>
CommandResult set_flag(Window& w, const WindowFlagArgs& a) {
  return answer((w.*Set)(a.value.value_or(false)));
}
CommandResult theme_of(Window& w, const WindowArgs&) {
  auto t = w.theme();
  if (!t) return refuse(t.error());
  // The result has two layers: the outer one is a failure, handled above, and the inner one is an
  // absent theme, which is a valid answer of null.
  if (!*t) return Json();
  return Json(**t == Theme::Dark ? "dark" : "light");
}
// The state is read and changed within one main-thread step, so the choice between the two calls
// rests on what was just read.
CommandResult toggle_maximize(Window& w, const WindowArgs&) {
  auto m = w.is_maximized();
  if (!m) return refuse(m.error());
  return answer(*m ? w.unmaximize() : w.maximize());
}
CommandResult set_theme(Window& w, const WindowThemeArgs& a) {
  if (a.value.is_null()) return answer(w.set_theme(std::nullopt));
  if (a.value == "light") return answer(w.set_theme(Theme::Light));
  if (a.value == "dark") return answer(w.set_theme(Theme::Dark));
  // Names are matched exactly, so "Dark" ends here as well. The value is quoted as JSON, which
  // keeps a string's quotation marks in the message.
  return refuse(fmt::format("invalid theme {}", a.value.dump()));
}

// ---- the other plugins ----

runtime::Task<CommandResult> listen(Ctx ctx, ListenArgs a) { co_return Json(ctx.listeners.listen(ctx.call.page, a.event)); }
// The outcome is dropped on purpose of the reply's shape: an unknown id, or one held by another
// page, answers null just as a real removal does, so unlistening twice is no error for the page.
runtime::Task<CommandResult> unlisten(Ctx ctx, UnlistenArgs a) {
  (void)ctx.listeners.unlisten(ctx.call.page, a.event, a.event_id.id);
  co_return Json();
}
runtime::Task<CommandResult> app_name(Ctx ctx, NoArgs) { co_return Json(ctx.identity.name); }
runtime::Task<CommandResult> app_version(Ctx ctx, NoArgs) { co_return Json(ctx.identity.version); }
runtime::Task<CommandResult> close_resource(Ctx ctx, CloseArgs a) {
  co_return answer(resource_table(ctx.app)->close(a.rid.rid));
}
// The updater's check with the facility the "updater" plugin registered: null without an update,
// else the offered release, kept in the resource table until the page closes its id.
runtime::Task<CommandResult> check_update(Ctx ctx, NoArgs) {
  auto facility = ctx.app.state_registry().try_state<updater::UpdaterFacility>();
  if (!facility) co_return refuse("updater is not configured");
  auto built = facility->builder().build();
  if (!built) co_return refuse(built.error());
  // `built` is a local of this coroutine and so stays alive while the check is awaited.
  auto check = built->check();
  auto found = co_await std::move(check);
  if (!found) co_return refuse(found.error());
  if (!*found) co_return Json();
  // Shared ownership lets the resource table keep the release after this coroutine has ended.
  auto release = std::make_shared<updater::AvailableUpdate>(std::move(**found));
  // Absent notes or dates are written as null, so both keys are present in each record.
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json record{{"currentVersion", release->current_version}, {"version", release->version},
              {"notes", optional(release->notes)}, {"date", optional(release->pub_date)}, {"rawJson", release->raw_json}};
  record["rid"] = resource_table(ctx.app)->add(release);
  co_return record;
}

// Joins with the path operator and does not normalize: "/data", "docs", "a.txt" give
// "/data/docs/a.txt", "/data", "/etc" give "/etc", and a ".." stays in the text. An empty list
// gives an empty string.
runtime::Task<CommandResult> join_paths(Ctx, JoinArgs a) {
  fs::path joined;
  for (const auto& p : a.paths) joined /= p;  // an absolute part starts over, as a path push does
  co_return Json(joined.string());
}

// Serves both directions: with a text it writes, without one it reads. The test is whether the
// optional holds a value, so writing an empty string is still a write.
runtime::Task<CommandResult> clipboard(App& app, std::optional<std::string> text) {
  App* a = &app;
  std::function<CommandResult()> step = [a, text]() -> CommandResult {
    auto clipboard = a->state_registry().try_state<Clipboard>();
    if (!clipboard) return refuse("the clipboard-manager plugin is not available");
    if (text) return answer(clipboard->write_text(*text));
    auto read = clipboard->read_text();
    if (!read) return refuse(read.error());
    return Json(lossy_utf8(*read));
  };
  auto run = on_main(app, std::move(step));
  co_return co_await std::move(run);
}
runtime::Task<CommandResult> read_clipboard(Ctx ctx, NoArgs) {
  auto op = clipboard(ctx.app, std::nullopt);
  co_return co_await std::move(op);
}
runtime::Task<CommandResult> write_clipboard(Ctx ctx, TextArgs a) {
  auto op = clipboard(ctx.app, std::move(a.text));
  co_return co_await std::move(op);
}

runtime::Task<CommandResult> open_url(Ctx ctx, UrlArgs a) {
  // The scopes are checked against the URL as the page sent it, before a step is posted, so a
  // refused URL never reaches the opener.
  if (!manifest::scopes_admit(ctx.gate.scopes_of(ctx.admission), "url", a.url))
    co_return refuse(fmt::format("Not allowed to open url {}", a.url));
  App* app = &ctx.app;
  std::function<CommandResult()> step = [app, url = std::move(a.url)]() -> CommandResult {
    auto opener = app->state_registry().try_state<Opener>();
    if (!opener) return refuse("the opener plugin is not available");
    return answer(opener->open_url(url));
  };
  auto run = on_main(ctx.app, std::move(step));
  co_return co_await std::move(run);
}

// The dialog options, at the top level of the arguments or under "options".
runtime::Task<CommandResult> file_dialog(Ctx ctx, Json args) {
  // One handler serves both rows of the dialog plugin; the admitted command name tells opening
  // from saving.
  const std::string& op = ctx.admission.command;
  const Json empty = Json::object();
  // {"title": "Pick"} and {"options": {"title": "Pick"}} mean the same. When "options" is an
  // object, keys beside it are ignored; when it is something else, the top level is used. `o` is a
  // reference into `args` or `empty`, both of which live in this coroutine's frame.
  const Json& o = args.is_object() ? (args.contains("options") && args["options"].is_object() ? args["options"] : args)
                                   : empty;
  auto filters = filters_of(o);
  if (!filters) co_return std::unexpected(filters.error());
  auto title = optional_text(o, "title");
  if (!title) co_return std::unexpected(title.error());
  auto default_path = optional_text(o, "defaultPath");
  if (!default_path) co_return std::unexpected(default_path.error());
  App* app = &ctx.app;
  std::function<void(std::function<void(CommandResult)>)> start;
  if (op == "open") {
    // Decoded for opening only; a save call may carry these flags with any value, and they are not
    // looked at.
    auto flags = decode_args<DialogFlags>(o, op);
    if (!flags) co_return std::unexpected(flags.error());
    OpenFileOptions options{title->value_or(""), std::move(*filters), flags->multiple.value_or(false),
                            flags->directory.value_or(false), *default_path};
    start = [app, options](std::function<void(CommandResult)> respond) {
      auto dialogs = app->state_registry().try_state<FileDialogs>();
      if (!dialogs) return respond(refuse("the dialog plugin is not available"));
      bool many = options.multiple;
      // The dialog's callback takes its own copy of `respond`. While the chooser is open that copy
      // keeps the reply alive, and if the callback is dropped uncalled, the waiting page still
      // gets a refusal.
      dialogs->open(options, [respond, many](std::vector<std::string> paths) {
        if (paths.empty()) return respond(Json());  // cancelled
        // The shape follows the request, not the number of files: with `multiple` a single choice
        // is still a list of one, without it the answer is a plain string.
        if (many) return respond(Json(paths));
        respond(Json(paths.front()));
      });
    };
  } else {
    SaveFileOptions options{title->value_or(""), std::move(*filters), *default_path};
    start = [app, options](std::function<void(CommandResult)> respond) {
      auto dialogs = app->state_registry().try_state<FileDialogs>();
      if (!dialogs) return respond(refuse("the dialog plugin is not available"));
      dialogs->save(options, [respond](std::optional<std::string> path) {
        // Without a chosen path the answer is null, as for a cancelled open.
        respond(path ? Json(*path) : Json());
      });
    };
  }
  auto run = on_main_async(ctx.app, std::move(start));
  co_return co_await std::move(run);
}

// Both file commands share these checks, which run before the file system is touched: the path
// must be absolute, free of NUL bytes and admitted by the call's scopes.
runtime::Task<CommandResult> file_query(Ctx ctx, PathArgs a) {
  // No base folders here: a page names files by their full path, as the program hands them out.
  if (!fs::path(a.path).is_absolute()) co_return refuse(fmt::format("path must be absolute: {}", a.path));
  // The system call would stop at a NUL and open another file than the one named.
  if (a.path.find('\0') != std::string::npos) co_return refuse("path must not contain a NUL byte");
  if (!manifest::scopes_admit(ctx.gate.scopes_of(ctx.admission), "path", a.path))
    co_return refuse(fmt::format("forbidden path: {}", a.path));
  std::function<CommandResult()> work;
  if (ctx.admission.command == "exists") {
    work = [p = a.path]() -> CommandResult {
      std::error_code ec;
      // The overload with an error code does not throw. A path that cannot be examined, for
      // instance in a folder without search permission, answers false, the same as a missing one.
      return Json(fs::exists(p, ec));
    };
  } else {
    work = [p = a.path] { return read_text_file(p); };
  }
  // Either piece of work may stall on a slow disk, so it goes to the pool and leaves the runtime's
  // workers free.
  auto run = blocking(std::move(work));
  co_return co_await std::move(run);
}

// Decodes the row's argument record, forming the refusal, and runs its handler.
template <class Args, runtime::Task<CommandResult> (*Handler)(Ctx, Args)>
runtime::Task<CommandResult> decode_and_run(Ctx ctx) {
  auto args = decode_args<Args>(ctx.call.args, ctx.admission.command);
  if (!args) co_return std::unexpected(std::move(args).error());
  // The handler is a coroutine that takes its parameters by value, so they are copied or moved
  // into its own frame and survive its suspensions.
  auto op = Handler(ctx, std::move(*args));
  co_return co_await std::move(op);
}

// The record type and the handler are template arguments, so each row needs only a plain function
// pointer and rows for different records share one type.
template <class Args, runtime::Task<CommandResult> (*Handler)(Ctx, Args)>
constexpr PluginCommandRow row(std::string_view plugin, std::string_view command) {
  return PluginCommandRow{plugin, command, &decode_and_run<Args, Handler>};
}
template <class Args, CommandResult (*Op)(Window&, const Args&)>
constexpr PluginCommandRow window_row(std::string_view command) {
  return row<Args, &on_window<Args, Op>>("window", command);
}

// A row is found by plugin and command together, and the first match wins, so a pair should appear
// once. A row for a new plugin has no effect until `is_shell_plugin` lists that plugin as well.
const PluginCommandRow kRows[] = {
    row<ListenArgs, &listen>("event", "listen"),
    row<UnlistenArgs, &unlisten>("event", "unlisten"),
    window_row<WindowArgs, &ask<&Window::is_maximized>>("is_maximized"),
    window_row<WindowArgs, &ask<&Window::is_minimized>>("is_minimized"),
    window_row<WindowArgs, &ask<&Window::is_visible>>("is_visible"),
    window_row<WindowArgs, &ask<&Window::is_focused>>("is_focused"),
    window_row<WindowArgs, &ask<&Window::is_fullscreen>>("is_fullscreen"),
    window_row<WindowArgs, &ask<&Window::is_decorated>>("is_decorated"),
    window_row<WindowArgs, &theme_of>("theme"),
    window_row<WindowArgs, &ask<&Window::show>>("show"),
    window_row<WindowArgs, &ask<&Window::hide>>("hide"),
    window_row<WindowArgs, &ask<&Window::set_focus>>("set_focus"),
    window_row<WindowArgs, &ask<&Window::center>>("center"),
    window_row<WindowArgs, &ask<&Window::unminimize>>("unminimize"),
    window_row<WindowArgs, &ask<&Window::minimize>>("minimize"),
    window_row<WindowArgs, &ask<&Window::maximize>>("maximize"),
    window_row<WindowArgs, &ask<&Window::unmaximize>>("unmaximize"),
    window_row<WindowArgs, &ask<&Window::start_dragging>>("start_dragging"),
    window_row<WindowArgs, &toggle_maximize>("toggle_maximize"),
    window_row<WindowArgs, &toggle_maximize>("internal_toggle_maximize"),
    // Like the close button: the close-requested handling decides.
    window_row<WindowArgs, &ask<&Window::request_close>>("close"),
    window_row<WindowFlagArgs, &set_flag<&Window::set_fullscreen>>("set_fullscreen"),
    window_row<WindowFlagArgs, &set_flag<&Window::set_decorations>>("set_decorations"),
    window_row<WindowFlagArgs, &set_flag<&Window::set_minimizable>>("set_minimizable"),
    window_row<WindowFlagArgs, &set_flag<&Window::set_always_on_top>>("set_always_on_top"),
    window_row<WindowThemeArgs, &set_theme>("set_theme"),
    row<NoArgs, &app_name>("app", "name"),
    row<NoArgs, &app_version>("app", "version"),
    row<CloseArgs, &close_resource>("resources", "close"),
    row<NoArgs, &check_update>("updater", "check"),
    row<JoinArgs, &join_paths>("path", "join"),
    row<NoArgs, &read_clipboard>("clipboard-manager", "read_text"),
    row<TextArgs, &write_clipboard>("clipboard-manager", "write_text"),
    row<UrlArgs, &open_url>("opener", "open_url"),
    row<Json, &file_dialog>("dialog", "open"),
    row<Json, &file_dialog>("dialog", "save"),
    row<PathArgs, &file_query>("fs", "exists"),
    row<PathArgs, &file_query>("fs", "read_text_file"),
};

// The plugins this layer answers for; a command of any other plugin goes to the command handler.
bool is_shell_plugin(std::string_view plugin) {
  // Being listed here claims the whole plugin: a command of it without a row is refused by
  // `plugin_call` and does not fall through to the command handler.
  for (std::string_view p :
       {"event", "window", "clipboard-manager", "dialog", "fs", "path", "opener", "app", "resources", "updater"})
    if (p == plugin) return true;
  return false;
}

}  // namespace

// The span views an array with static storage, so callers may keep it.
std::span<const PluginCommandRow> plugin_command_table() { return kRows; }

// `commands` may be empty; calls the shell does not answer itself are then rejected as not found.
PluginCommands::PluginCommands(App& app, const manifest::GrantTables& grants, AppIdentity identity,
                               CommandHandler commands)
    : app_(app), gate_(grants), identity_(std::move(identity)), commands_(std::move(commands)) {}

runtime::Task<CommandResult> PluginCommands::call(PageCall call) {
  // Admission comes before the routing, so the program's own commands pass the gate as well as the
  // plugins'.
  auto admission = gate_.admit(call.command, call.origin);
  if (!admission) {
    LOG_WARN(LogType::Cmd, "refused call {}: {}", call.command, admission.error().message());
    co_return refuse(admission.error());
  }
  if (admission->route == manifest::Route::Plugin && is_shell_plugin(admission->plugin)) {
    // `plugin_call` is a coroutine that takes both arguments by reference. They live in this
    // frame, so the task has to be awaited here; returning it unawaited would leave it with
    // dangling references.
    auto op = plugin_call(*admission, call);
    co_return co_await std::move(op);
  }
  if (!commands_) co_return std::unexpected(command_not_found(call.command));
  // The fields are moved out only now that nothing below reads `call`. Of the origin, just the
  // window label goes on to the handler.
  CommandCall c{std::move(call.command), std::move(call.args), std::move(call.origin.window_label),
                std::move(call.channel)};
  auto op = commands_(std::move(c));
  co_return co_await std::move(op);
}

runtime::Task<CommandResult> PluginCommands::plugin_call(const manifest::Admission& a, const PageCall& call) {
  for (const PluginCommandRow& r : kRows) {
    if (r.plugin != a.plugin || r.command != a.command) continue;
    Context context{app_, gate_, identity_, listeners_, a, call};
    auto op = r.run(context);
    co_return co_await std::move(op);
  }
  // Reached when the gate admitted a command that has no row in the table, so the page gets a
  // named refusal instead of silence.
  co_return refuse(fmt::format("plugin:{}|{} is not available in this shell", a.plugin, a.command));
}

// Copies well-formed UTF-8 and puts U+FFFD in place of each byte that belongs to no valid
// sequence: 61 FF 62 becomes "a", U+FFFD, "b".
std::string lossy_utf8(std::string_view in) {
  std::string out;
  // Only a first guess: a replaced byte grows to three, so the output can be longer than the
  // input.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes
    // (0x80 to 0xBF) and 0xF8 upwards match nothing and get 0, which marks them as bad.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Checked before the loop, which would otherwise read past the end when the input stops inside
    // a character.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not text either.
      std::uint32_t cp = c & (0x7F >> len);
      // For C3 A9 the mask 0x7F >> 2 leaves 3 from the lead byte, and (3 << 6) | 0x29 gives 0xE9.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      // Indexed by length, the smallest value that needs that many bytes. C0 AF decodes to 0x2F,
      // below 0x80, and is refused as overlong.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the announced length, so a good character after a broken start
      // survives: E2 41 gives U+FFFD and then "A". A cut-off E2 82 at the end gives two
      // replacements.
      ++i;
    }
  }
  return out;
}

}  // namespace tolvane::platform::shell::plugins
