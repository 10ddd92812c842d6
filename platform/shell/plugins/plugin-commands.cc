#include "platform/shell/plugins/plugin-commands.h"

#include <filesystem>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/task.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/resource-table.h"
#include "platform/shell/services.h"
#include "src/utils/read-file.h"

namespace tolvane::platform::shell::plugins {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::tolvane::LogType;

// The plugins this layer answers for; a command of any other plugin goes to the command handler.
bool is_shell_plugin(std::string_view plugin) {
  for (std::string_view p : {"event", "window", "clipboard-manager", "dialog", "fs", "path", "opener", "app", "resources"})
    if (p == plugin) return true;
  return false;
}

CommandResult refuse(std::string text) { return std::unexpected(Json(std::move(text))); }
CommandResult refuse(const Error& e) { return std::unexpected(Json(e.message())); }
CommandResult answer(const Status& s) { return s ? CommandResult(Json()) : refuse(s.error()); }
CommandResult answer(const Result<bool>& r) { return r ? CommandResult(Json(*r)) : refuse(r.error()); }

// The value of a required text argument, or the refusal naming it.
std::expected<std::string, Json> text_arg(const Json& args, const char* key, std::string_view command) {
  if (args.is_object())
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(Json(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command)));
}

// An optional flag argument; absent gives `fallback`.
std::expected<bool, Json> flag_arg(const Json& args, const char* key, std::string_view command, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  return std::unexpected(Json(fmt::format("invalid args `{}` for command `{}`: expected a boolean", key, command)));
}

// Settles a main-thread answer exactly once: with the step's value, or, when the task or the
// dialog's reply is dropped unrun (the loop ended), with that refusal, so no caller waits forever.
struct Reply {
  explicit Reply(std::shared_ptr<runtime::OneShot<CommandResult>> s) : shot(std::move(s)) {}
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
    auto posted = app.run_on_main_thread([start = std::move(start), respond = std::move(respond)]() mutable {
      start(std::move(respond));
    });
    if (!posted) co_return refuse(posted.error());
  }
  reply.reset();  // from here only the main thread's copies keep the answer open
  auto wait = shot->async_wait(asio::use_awaitable);
  auto r = co_await std::move(wait);
  co_return std::move(*r);
}

// Runs `step` on the main thread and waits for its answer, at most the main thread's limit.
runtime::Task<CommandResult> on_main(App& app, std::function<CommandResult()> step) {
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

CommandResult theme_answer(const Result<Theme>& t) {
  if (!t) return refuse(t.error());
  return Json(*t == Theme::Dark ? "dark" : "light");
}

// One window operation, on the main thread.
CommandResult window_op(App& app, const std::string& label, const std::string& op, const Json& args) {
  auto w = app.get_window(label);
  if (!w) return refuse(fmt::format("window not found: {}", label));
  auto with_flag = [&](auto apply) -> CommandResult {
    auto v = flag_arg(args, "value", op, false);
    if (!v) return std::unexpected(v.error());
    return answer(apply(*v));
  };
  if (op == "is_maximized") return answer(w->is_maximized());
  if (op == "is_minimized") return answer(w->is_minimized());
  if (op == "is_visible") return answer(w->is_visible());
  if (op == "is_focused") return answer(w->is_focused());
  if (op == "is_fullscreen") return answer(w->is_fullscreen());
  if (op == "is_decorated") return answer(w->is_decorated());
  if (op == "theme") return theme_answer(w->theme());
  if (op == "show") return answer(w->show());
  if (op == "hide") return answer(w->hide());
  if (op == "set_focus") return answer(w->set_focus());
  if (op == "center") return answer(w->center());
  if (op == "unminimize") return answer(w->unminimize());
  if (op == "minimize") return answer(w->minimize());
  if (op == "maximize") return answer(w->maximize());
  if (op == "unmaximize") return answer(w->unmaximize());
  if (op == "start_dragging") return answer(w->start_dragging());
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    auto m = w->is_maximized();
    if (!m) return refuse(m.error());
    return answer(*m ? w->unmaximize() : w->maximize());
  }
  // Like the close button: the close-requested handling decides.
  if (op == "close") return answer(w->request_close());
  if (op == "set_fullscreen") return with_flag([&](bool v) { return w->set_fullscreen(v); });
  if (op == "set_decorations") return with_flag([&](bool v) { return w->set_decorations(v); });
  if (op == "set_minimizable") return with_flag([&](bool v) { return w->set_minimizable(v); });
  if (op == "set_always_on_top") return with_flag([&](bool v) { return w->set_always_on_top(v); });
  if (op == "set_theme") {
    Json v = args.is_object() ? args.value("value", Json()) : Json();
    if (v.is_null()) return answer(w->set_theme(std::nullopt));
    if (v == "light") return answer(w->set_theme(Theme::Light));
    if (v == "dark") return answer(w->set_theme(Theme::Dark));
    return refuse(fmt::format("invalid theme {}", v.dump()));
  }
  return refuse(fmt::format("plugin:window|{} is not available in this shell", op));
}

// The dialog options, at the top level of the arguments or under "options".
std::expected<std::vector<FileFilter>, Json> filters_of(const Json& o) {
  std::vector<FileFilter> out;
  auto it = o.find("filters");
  if (it == o.end() || it->is_null()) return out;
  auto bad = std::unexpected(Json("invalid dialog filters: expected a list of {name, extensions}"));
  if (!it->is_array()) return bad;
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return bad;
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return bad;
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

std::expected<std::optional<std::string>, Json> optional_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(Json(fmt::format("invalid dialog option `{}`: expected a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

// A FIFO, a device or a huge file is refused by the reader (its text names the path), so a page's
// request always ends.
CommandResult read_text_file(const std::string& path) {
  auto bytes = utils::help::read_whole_file(path, utils::help::kPageFileRule);
  if (!bytes) {
    const Error& e = bytes.error();
    if (e.is(utils::help::kNotRegular) || e.is(utils::help::kTooLarge)) return refuse(e);
    return refuse(fmt::format("failed to open file at path: {} with error: {}", path, e.message()));
  }
  return Json(lossy_utf8(*bytes));
}

}  // namespace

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
  auto id = next_++;
  entries_.emplace(id, Entry{page, event});
  return id;
}

bool PageListeners::unlisten(const std::string& page, const std::string& event, Id id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A page removes only its own listeners.
  if (it == entries_.end() || it->second.page != page || it->second.event != event) return false;
  entries_.erase(it);
  return true;
}

bool PageListeners::listens(std::string_view page, std::string_view event) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_)
    if (e.page == page && e.event == event) return true;
  return false;
}

void PageListeners::forget(std::string_view page) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.page == page; });
}

// ---- the commands ----

PluginCommands::PluginCommands(App& app, const manifest::GrantTables& grants, AppIdentity identity,
                               CommandHandler commands)
    : app_(app), gate_(grants), identity_(std::move(identity)), commands_(std::move(commands)) {}

runtime::Task<CommandResult> PluginCommands::call(PageCall call) {
  auto admission = gate_.admit(call.command, call.origin);
  if (!admission) {
    LOG_WARN(LogType::Cmd, "refused call {}: {}", call.command, admission.error().message());
    co_return refuse(admission.error());
  }
  if (admission->route == manifest::Route::Plugin && is_shell_plugin(admission->plugin)) {
    auto op = plugin_call(*admission, call);
    co_return co_await std::move(op);
  }
  if (!commands_) co_return refuse(fmt::format("command {} not found", call.command));
  CommandCall c{std::move(call.command), std::move(call.args), std::move(call.origin.window_label),
                std::move(call.channel)};
  auto op = commands_(std::move(c));
  co_return co_await std::move(op);
}

runtime::Task<CommandResult> PluginCommands::plugin_call(const manifest::Admission& a, const PageCall& call) {
  const std::string& op = a.command;
  const Json& args = call.args;

  if (a.plugin == "window") {
    auto step = window_call(op, call);
    co_return co_await std::move(step);
  }
  if (a.plugin == "event") {
    auto event = text_arg(args, "event", op);
    if (!event) co_return std::unexpected(event.error());
    if (op == "listen") co_return Json(listeners_.listen(call.page, *event));
    if (op == "unlisten") {
      auto id = args.is_object() ? args.value("eventId", Json()) : Json();
      if (!id.is_number_unsigned())
        co_return refuse("invalid args `eventId` for command `unlisten`: expected a listener id");
      (void)listeners_.unlisten(call.page, *event, id.get<PageListeners::Id>());
      co_return Json();
    }
  }
  if (a.plugin == "app") {
    if (op == "name") co_return Json(identity_.name);
    if (op == "version") co_return Json(identity_.version);
  }
  if (a.plugin == "resources" && op == "close") {
    auto rid = args.is_object() ? args.value("rid", Json()) : Json();
    if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX)
      co_return refuse("invalid args `rid` for command `close`: expected a resource id");
    co_return answer(resource_table(app_)->close(rid.get<ResourceTable::Rid>()));
  }
  if (a.plugin == "path" && op == "join") {
    auto parts = args.is_object() ? args.value("paths", Json()) : Json();
    if (!parts.is_array()) co_return refuse("invalid args `paths` for command `join`: expected a list of strings");
    fs::path joined;
    for (const auto& p : parts) {
      if (!p.is_string()) co_return refuse("invalid args `paths` for command `join`: expected a list of strings");
      joined /= p.get<std::string>();  // an absolute part starts over, as a path push does
    }
    co_return Json(joined.string());
  }
  if (a.plugin == "clipboard-manager" && (op == "read_text" || op == "write_text")) {
    std::optional<std::string> text;
    if (op == "write_text") {
      auto t = text_arg(args, "text", op);
      if (!t) co_return std::unexpected(t.error());
      text = std::move(*t);
    }
    App* app = &app_;
    std::function<CommandResult()> step = [app, text]() -> CommandResult {
      auto clipboard = app->state_registry().try_state<Clipboard>();
      if (!clipboard) return refuse("the clipboard-manager plugin is not available");
      if (text) return answer(clipboard->write_text(*text));
      auto read = clipboard->read_text();
      if (!read) return refuse(read.error());
      return Json(lossy_utf8(*read));
    };
    auto run = on_main(app_, std::move(step));
    co_return co_await std::move(run);
  }
  if (a.plugin == "opener" && op == "open_url") {
    auto checked = opener_check(a, args);
    if (!checked) co_return checked;
    App* app = &app_;
    std::function<CommandResult()> step = [app, url = checked->get<std::string>()]() -> CommandResult {
      auto opener = app->state_registry().try_state<Opener>();
      if (!opener) return refuse("the opener plugin is not available");
      return answer(opener->open_url(url));
    };
    auto run = on_main(app_, std::move(step));
    co_return co_await std::move(run);
  }
  if (a.plugin == "dialog" && (op == "open" || op == "save")) {
    auto step = dialog_call(op, args);
    co_return co_await std::move(step);
  }
  if (a.plugin == "fs" && (op == "exists" || op == "read_text_file")) {
    auto step = fs_call(a, args);
    co_return co_await std::move(step);
  }
  co_return refuse(fmt::format("plugin:{}|{} is not available in this shell", a.plugin, op));
}

runtime::Task<CommandResult> PluginCommands::window_call(const std::string& op, const PageCall& call) {
  // The window named by `label`, else the caller's own.
  std::string label = call.origin.window_label;
  if (call.args.is_object())
    if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) label = it->get<std::string>();
  App* app = &app_;
  std::function<CommandResult()> step = [app, label, op, args = call.args] { return window_op(*app, label, op, args); };
  auto run = on_main(app_, std::move(step));
  co_return co_await std::move(run);
}

runtime::Task<CommandResult> PluginCommands::dialog_call(const std::string& op, const Json& args) {
  const Json empty = Json::object();
  const Json& o = args.is_object() ? (args.contains("options") && args["options"].is_object() ? args["options"] : args)
                                   : empty;
  auto filters = filters_of(o);
  if (!filters) co_return std::unexpected(filters.error());
  auto title = optional_text(o, "title");
  if (!title) co_return std::unexpected(title.error());
  auto default_path = optional_text(o, "defaultPath");
  if (!default_path) co_return std::unexpected(default_path.error());
  App* app = &app_;
  std::function<void(std::function<void(CommandResult)>)> start;
  if (op == "open") {
    auto multiple = flag_arg(o, "multiple", op, false);
    if (!multiple) co_return std::unexpected(multiple.error());
    auto directory = flag_arg(o, "directory", op, false);
    if (!directory) co_return std::unexpected(directory.error());
    OpenFileOptions options{title->value_or(""), std::move(*filters), *multiple, *directory, *default_path};
    start = [app, options](std::function<void(CommandResult)> respond) {
      auto dialogs = app->state_registry().try_state<FileDialogs>();
      if (!dialogs) return respond(refuse("the dialog plugin is not available"));
      bool many = options.multiple;
      dialogs->open(options, [respond, many](std::vector<std::string> paths) {
        if (paths.empty()) return respond(Json());  // cancelled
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
        respond(path ? Json(*path) : Json());
      });
    };
  }
  auto run = on_main_async(app_, std::move(start));
  co_return co_await std::move(run);
}

runtime::Task<CommandResult> PluginCommands::fs_call(const manifest::Admission& a, const Json& args) {
  auto path = text_arg(args, "path", a.command);
  if (!path) co_return std::unexpected(path.error());
  // No base folders here: a page names files by their full path, as the program hands them out.
  if (!fs::path(*path).is_absolute()) co_return refuse(fmt::format("path must be absolute: {}", *path));
  if (!manifest::scopes_admit(gate_.scopes_of(a), "path", *path))
    co_return refuse(fmt::format("forbidden path: {}", *path));
  std::function<CommandResult()> work;
  if (a.command == "exists") {
    work = [p = *path]() -> CommandResult {
      std::error_code ec;
      return Json(fs::exists(p, ec));
    };
  } else {
    work = [p = *path] { return read_text_file(p); };
  }
  auto run = blocking(std::move(work));
  co_return co_await std::move(run);
}

CommandResult PluginCommands::opener_check(const manifest::Admission& a, const Json& args) const {
  auto url = text_arg(args, "url", a.command);
  if (!url) return std::unexpected(url.error());
  if (!manifest::scopes_admit(gate_.scopes_of(a), "url", *url))
    return refuse(fmt::format("Not allowed to open url {}", *url));
  return Json(*url);
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not text either.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tolvane::platform::shell::plugins
