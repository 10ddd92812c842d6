/*
 * Runs plugin commands the way a page would, from the origin check through the plugin to a
 * recording shell, and compares the answers and the recorded effects. The fixture owns a runtime,
 * an app with a window "main" and the command dispatcher; its call() blocks until a command has
 * finished, and refusal() turns the outcome into comparable text. Calls that belong to no built-in
 * plugin end in the fixture's handler, which logs them. Derived fixtures remove services or add a
 * temporary folder, and a last test checks UTF-8 repair without any fixture.
 */
#include "platform/shell/plugins/plugin-commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/temp-dir.h"
#include "platform/shell/recording/recording-shell.h"
#include "platform/shell/resource-table.h"
#include "platform/manifest/app-manifest.h"

namespace tolvane::platform::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Built on first use and then shared by the tests, since function-local statics are initialised
// once.
const manifest::GrantTables& tables() {
  static const manifest::GrantTables t = manifest::build_grant_tables();
  return t;
}
const manifest::AppManifest& context() {
  static const manifest::AppManifest c = manifest::generate_context();
  return c;
}

class PluginCommandsTest : public ::testing::Test {
 protected:
  // `without` names the services the recording app is created without; the default leaves none
  // out.
  explicit PluginCommandsTest(std::vector<std::string> without = {}) : app(RecordingApp::create(std::move(without))) {
    main = app->add_window("main");
    plugins = std::make_unique<PluginCommands>(*app, tables(), identity_of(context()), [this](CommandCall c) {
      return handle(std::move(c));
    });
  }
  // The app is drained while this fixture's runtime is still the installed one; only then is the
  // earlier runtime put back and this one shut down.
  ~PluginCommandsTest() override {
    app->drain();
    runtime::install_shared(previous);
    rt->shutdown();
  }
  // The call is taken by value so that it lives in the coroutine's frame; a reference could dangle
  // if the task ran after the caller's object was gone.
  runtime::Task<CommandResult> handle(CommandCall c) {
    handled.push_back(c.name + " from " + c.window_label);
    co_return Json{{"handled", c.name}};
  }

  // Sends one command as a page of window `label` and waits for its outcome. `top` and `own` tell
  // the gate whether the page is the top frame and of the program's own origin.
  CommandResult call(std::string command, Json args = Json::object(), std::string label = "main", bool top = true,
                     bool own = true) {
    // The page id is derived from the label, so calls from "main" belong to "page-main", the id
    // the listener test looks up.
    PageCall c{std::move(command), std::move(args), manifest::CallOrigin{label, label, top, own}, "page-" + label, nullptr};
    auto r = runtime::block_on(*rt, plugins->call(std::move(c)));
    // Two layers of result: the outer one fails if the task itself did not complete, which is a
    // test failure, while the inner one carries the command's answer or refusal.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : CommandResult(std::unexpected(Json("join failed")));
  }
  // A success becomes "answered ..." so that comparing it with an expected refusal fails and shows
  // the answer that came instead.
  static std::string refusal(const CommandResult& r) {
    if (r) return "answered " + answer_text(*r);
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
  }

  // Declaration order matters here: members are initialised top to bottom, so the runtime is
  // installed before the app is created. Destruction runs the other way, so `plugins` goes before
  // the app it refers to.
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<RecordingWindow> main;
  std::unique_ptr<PluginCommands> plugins;
  std::vector<std::string> handled;
};

// Each row varies the command, the window label, the frame or the origin. The same is_maximized
// call passes from "main" and is refused from "settings", and app|version is refused once for its
// frame and once for its origin.
TEST_F(PluginCommandsTest, TheGateDecidesBeforeAnyPluginOrHandler) {
  struct Case {
    std::string command, label;
    bool top, own;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"plugin:window|is_maximized", "main", true, true, true},
      {"plugin:window|is_maximized", "settings", true, true, false},  // grants name only "main"
      {"plugin:window|destroy", "main", true, true, false},           // no grant
      {"plugin:clipboard-manager|clear", "main", true, true, false},
      {"plugin:fs|write_text_file", "main", true, true, false},
      {"plugin:shell|execute", "main", true, true, false},
      {"plugin:window-state|save_window_state", "main", true, true, false},
      {"plugin:app|version", "main", false, true, false},  // a sub-frame
      {"plugin:app|version", "main", true, false, false},  // a page of another origin
      {"get_profiles", "settings", true, true, true},      // the program's own commands pass from anywhere
      {"plugin:mihomo|get_version", "main", true, true, true},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, Json::object(), c.label, c.top, c.own);
    EXPECT_EQ(r.has_value(), c.admitted) << c.command << " from " << c.label << ": " << refusal(r);
    if (!c.admitted) { EXPECT_NE(refusal(r).find(c.command), std::string::npos) << "the refusal names the command"; }
  }
  // Application commands and the program's plugins reach the handler, under their full names.
  EXPECT_EQ(handled, (std::vector<std::string>{"get_profiles from settings", "plugin:mihomo|get_version from main"}));
  // This holds although is_maximized was admitted, since a query leaves no entry in the window's
  // call log.
  EXPECT_TRUE(main->calls().empty()) << "no refused call reached the window";
}

// The steps share one window and depend on their order: maximize makes the next is_maximized
// answer true, and toggle_maximize takes it back to false. Setting a null theme returns to the
// system's, which reads "light" here.
TEST_F(PluginCommandsTest, WindowOperationsActOnTheWindowModel) {
  struct Step {
    std::string op;
    Json args;
    Json answer;  // the expected answer; a string starting with "!" is an expected refusal
  };
  const std::vector<Step> steps = {
      {"is_maximized", {}, false},
      {"maximize", {}, nullptr},
      {"is_maximized", {}, true},
      {"toggle_maximize", {}, nullptr},
      {"is_maximized", {}, false},
      {"is_fullscreen", {}, false},
      {"set_fullscreen", {{"value", true}}, nullptr},
      {"is_fullscreen", {}, true},
      {"set_fullscreen", {{"value", "yes"}}, "!invalid args `value` for command `set_fullscreen`: expected a boolean"},
      {"is_decorated", {}, true},
      {"set_decorations", {{"value", false}}, nullptr},
      {"is_decorated", {}, false},
      {"set_minimizable", {{"value", true}}, nullptr},
      {"theme", {}, "light"},
      {"set_theme", {{"value", "dark"}}, nullptr},
      {"theme", {}, "dark"},
      {"set_theme", {{"value", nullptr}}, nullptr},
      {"theme", {}, "light"},
      {"set_theme", {{"value", "blue"}}, "!invalid theme \"blue\""},
      {"is_visible", {}, true},
      {"minimize", {}, nullptr},
      {"is_minimized", {}, true},
      {"unminimize", {}, nullptr},
      {"is_minimized", {}, false},
      {"start_dragging", {}, nullptr},  // a press in a drag region of the page
      {"set_title", {{"title", "x"}}, "!plugin:window|set_title is not available in this shell"},
      {"is_visible", {{"label", "nope"}}, "!window not found: nope"},
  };
  for (const auto& s : steps) {
    // Rows with `{}` hold a null Json, not an empty object, so they are replaced by an object
    // before the label is added.
    Json args = s.args.is_object() ? s.args : Json::object();
    // A label given by the row wins, which lets the last step name a window that does not exist.
    if (!args.contains("label")) args["label"] = "main";
    auto r = call("plugin:window|" + s.op, args);
    // Only a leading "!" marks a refusal; plain strings such as "dark" are ordinary answers and
    // are compared below.
    if (s.answer.is_string() && s.answer.get<std::string>().starts_with("!")) {
      EXPECT_EQ(refusal(r), s.answer.get<std::string>().substr(1)) << s.op;
    } else {
      // Stops at the first unexpected refusal, as later steps build on the state this one should
      // have left.
      ASSERT_TRUE(r.has_value()) << s.op << ": " << refusal(r);
      EXPECT_EQ(*r, s.answer) << s.op;
    }
  }
  // Only operations that changed or moved the window are logged. The toggle appears as
  // "unmaximize" because the window was maximized at that point, and the refused theme "blue" and
  // set_title leave no trace.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"maximize", "unmaximize", "fullscreen on", "decorations off",
                                                     "minimizable on", "theme dark", "theme system", "minimize",
                                                     "unminimize", "start_dragging"}));
}

// Closes the window twice: first with a handler that prevents it, then without one. The command
// answers null in the first case as well, so success means that the close was requested, not that
// the window is gone.
TEST_F(PluginCommandsTest, CloseGoesThroughTheCloseRequestHandling) {
  std::vector<std::string> requests;
  app->set_run_event_handler([&](const AppHandle&, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::WindowCloseRequested) return;
    requests.push_back(e.window_label());
    e.prevent();
  });
  EXPECT_EQ(call("plugin:window|close", {{"label", "main"}}), CommandResult(Json()));
  // The queued work has to run before the request list and the window can be checked.
  app->drain();
  EXPECT_EQ(requests, std::vector<std::string>{"main"});
  EXPECT_NE(app->get_window("main"), nullptr) << "the handler kept it open";
  // Removing the handler lets the second close succeed. It also matters for lifetime: the handler
  // refers to the local `requests`, and the fixture's destructor drains the app after that local
  // is gone.
  app->set_run_event_handler(nullptr);
  EXPECT_TRUE(call("plugin:window|close", {{"label", "main"}}).has_value());
  app->drain();
  EXPECT_EQ(app->get_window("main"), nullptr);
}

TEST_F(PluginCommandsTest, ClipboardWritesAndReadsThroughTheService) {
  // No window is labelled "x", yet the write succeeds: the clipboard command does not resolve a
  // label as the window commands do.
  EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "http://127.0.0.1:7890/sub"}, {"label", "x"}}),
            CommandResult(Json()));
  EXPECT_EQ(call("plugin:clipboard-manager|read_text"), CommandResult(Json("http://127.0.0.1:7890/sub")));
  EXPECT_EQ(refusal(call("plugin:clipboard-manager|write_text", {{"text", 5}})),
            "invalid args `text` for command `write_text`: expected a string");
}

// Same setup, but the app is created without the three services whose commands are called below.
class WithoutServicesTest : public PluginCommandsTest {
 protected:
  WithoutServicesTest() : PluginCommandsTest({"clipboard-manager", "opener", "dialog"}) {}
};

// The refusal names the plugin, not the command, which sets it apart from a refusal by the gate.
// The same commands succeed in the other tests, where the services exist.
TEST_F(WithoutServicesTest, AMissingServiceIsARefusalNotACrash) {
  EXPECT_EQ(refusal(call("plugin:clipboard-manager|read_text")), "the clipboard-manager plugin is not available");
  EXPECT_EQ(refusal(call("plugin:opener|open_url", {{"url", "https://127.0.0.1/"}})), "the opener plugin is not available");
  EXPECT_EQ(refusal(call("plugin:dialog|open", Json::object())), "the dialog plugin is not available");
}

// The scheme decides: http and https pass, including a port or a query, and the others are refused
// with the full address in the message.
TEST_F(PluginCommandsTest, OpenerOpensOnlyHttpAndHttpsAddresses) {
  for (auto url : {"http://127.0.0.1:9090/ui", "https://127.0.0.1/docs?a=1"})
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", url}}).has_value()) << url;
  for (auto url : {"mailto:someone@127.0.0.1", "file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/"})
    EXPECT_EQ(refusal(call("plugin:opener|open_url", {{"url", url}})), std::string("Not allowed to open url ") + url);
  // Having just the two admitted addresses here shows that the refused ones were turned away
  // before the opener was asked.
  EXPECT_EQ(app->opener->opened(), (std::vector<std::string>{"http://127.0.0.1:9090/ui", "https://127.0.0.1/docs?a=1"}));
}

// Each prepared answer serves one dialog. A dialog opened with no answer left counts as cancelled
// and gives null, which is not an error.
TEST_F(PluginCommandsTest, FileDialogsAnswerPathsOrNullWhenCancelled) {
  app->file_dialogs->answer_open({"/home/u/backup.zip"});
  // Options may be nested under "options", as here, or stand directly among the arguments, as
  // "multiple" does in the next open call.
  Json backup{{"multiple", false}, {"directory", false}, {"filters", {{{"name", "Backup File"}, {"extensions", {"zip"}}}}}};
  // Without "multiple" the answer is a single path string; with it the answer is a list.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", backup}}), CommandResult(Json("/home/u/backup.zip")));
  app->file_dialogs->answer_open({"/a.png", "/b.ico"});
  EXPECT_EQ(call("plugin:dialog|open", {{"multiple", true}}), CommandResult(Json({"/a.png", "/b.ico"})));
  EXPECT_EQ(call("plugin:dialog|open", Json::object()), CommandResult(Json())) << "cancelled";
  app->file_dialogs->answer_save("/home/u/out.zip");
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "backup-2026.zip"}}}}),
            CommandResult(Json("/home/u/out.zip")));
  EXPECT_EQ(call("plugin:dialog|save", Json::object()), CommandResult(Json())) << "cancelled";
  EXPECT_EQ(refusal(call("plugin:dialog|open", {{"filters", "zip"}})),
            "invalid dialog filters: expected a list of {name, extensions}");

  auto opened = app->file_dialogs->opened();
  // Four open calls but three dialogs: the cancelled one was shown, while the one with malformed
  // filters was refused before a dialog opened.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].filters, (std::vector<FileFilter>{{"Backup File", {"zip"}}}));
  EXPECT_FALSE(opened[0].multiple);
  EXPECT_TRUE(opened[1].multiple);
  auto saved = app->file_dialogs->saved();
  // The cancelled save counts as well; the first record shows that "defaultPath" reached the
  // dialog.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].default_path, "backup-2026.zip");
}

// Adds a temporary folder with an "icons" directory. `tmp` must stay declared before `dir`, which
// is initialised from its path.
class FsTest : public PluginCommandsTest {
 protected:
  FsTest() { fs::create_directories(dir / "icons"); }
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  test_support::TempDir tmp{"tolvane-plugins"};
  const fs::path dir = tmp.path;
};

TEST_F(FsTest, ExistsAndReadTextFileOnRealFiles) {
  write(dir / "local.yaml", "proxies: []\nname: 配置\n");
  // The length is 11 bytes: "ok " is 3, the two invalid bytes make 5, " end " makes 10, and the
  // lone lead byte \xc3 is the last.
  write(dir / "broken.txt", std::string("ok \xff\xfe end \xc3", 11));
  struct Case {
    std::string command;
    std::string path;
    Json answer;  // "!" prefix: the refusal
  };
  // A folder exists but cannot be read as text, and relative paths are refused by both commands
  // before the file system matters. In broken.txt each of the three invalid bytes becomes its own
  // U+FFFD, while the valid non-ASCII text of local.yaml comes back unchanged.
  const std::vector<Case> cases = {
      {"exists", (dir / "local.yaml").string(), true},
      {"exists", (dir / "icons").string(), true},
      {"exists", (dir / "missing.png").string(), false},
      {"read_text_file", (dir / "local.yaml").string(), "proxies: []\nname: 配置\n"},
      {"read_text_file", (dir / "broken.txt").string(), "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
      {"read_text_file", (dir / "missing.txt").string(),
       "!failed to open file at path: " + (dir / "missing.txt").string() + " with error: No such file or directory"},
      {"read_text_file", (dir / "icons").string(), "!\"" + (dir / "icons").string() + "\" is not a regular file (a folder)"},
      {"read_text_file", "icons/common.png", "!path must be absolute: icons/common.png"},
      {"exists", "../etc/passwd", "!path must be absolute: ../etc/passwd"},
  };
  for (const auto& c : cases) {
    auto r = call("plugin:fs|" + c.command, {{"path", c.path}});
    if (c.answer.is_string() && c.answer.get<std::string>().starts_with("!")) {
      EXPECT_EQ(refusal(r), c.answer.get<std::string>().substr(1)) << c.command << " " << c.path;
    } else {
      EXPECT_EQ(r, CommandResult(c.answer)) << c.command << " " << c.path << ": " << refusal(r);
    }
  }
  // The answer must survive the bridge's serialisation.
  auto r = call("plugin:fs|read_text_file", {{"path", (dir / "broken.txt").string()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_NO_THROW((void)answer_text(*r));
}

// A page's read of a FIFO, a device or an oversized file answers at once with a refusal.
TEST_F(FsTest, ReviewFifoReadTextFileAlwaysAnswers) {
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The temporary stream creates an empty file and closes it at the end of the statement, before
  // the resize.
  std::ofstream(dir / "huge.log");
  // One byte over the limit: 16 << 20 is 16777216, so the file is 16777217 bytes long without its
  // data being written.
  fs::resize_file(dir / "huge.log", (std::uint64_t{16} << 20) + 1);  // sparse
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir / "fifo").string(), "\"" + (dir / "fifo").string() + "\" is not a regular file (a FIFO)"},
      {"/dev/zero", "\"/dev/zero\" is not a regular file (a character device)"},
      {(dir / "huge.log").string(), "\"" + (dir / "huge.log").string() + "\" is larger than 16 MiB"},
  };
  for (const auto& [path, refused] : cases)
    EXPECT_EQ(refusal(call("plugin:fs|read_text_file", {{"path", path}})), refused) << path;
}

// A path cut at a NUL would name the file before it: "local.yaml\0.png" must not read "local.yaml".
TEST_F(FsTest, AuditAPathWithANulByteIsRefused) {
  write(dir / "local.yaml", "secret: 1\n");
  // The explicit length of 5 keeps the NUL and the four characters after it; built from the bare
  // literal, the string would end at the NUL and be empty.
  const std::string cut = (dir / "local.yaml").string() + std::string("\0.png", 5);
  for (const char* command : {"read_text_file", "exists"})
    EXPECT_EQ(refusal(call(std::string("plugin:fs|") + command, {{"path", cut}})), "path must not contain a NUL byte")
        << command;
}

TEST_F(PluginCommandsTest, PathJoinAppNameVersionAndResources) {
  struct Join {
    Json paths;
    Json answer;
  };
  // An absolute part discards what came before it, so "/a" and "/b" join to "/b", and an empty
  // list joins to an empty string.
  for (const auto& j : std::vector<Join>{{{"/home/u/.local/share/app", "icons"}, "/home/u/.local/share/app/icons"},
                                         {{"/a", "b", "c.png"}, "/a/b/c.png"},
                                         {{"/a", "/b"}, "/b"},
                                         {Json::array(), ""}})
    EXPECT_EQ(call("plugin:path|join", {{"paths", j.paths}}), CommandResult(j.answer)) << j.paths.dump();
  EXPECT_EQ(refusal(call("plugin:path|join", {{"paths", {"/a", 1}}})),
            "invalid args `paths` for command `join`: expected a list of strings");

  auto manifest = manifest::generate_context();
  EXPECT_EQ(call("plugin:app|name"), CommandResult(Json(manifest.product_name)));
  EXPECT_EQ(call("plugin:app|version"), CommandResult(Json(manifest.version)));
  // Pins the version in the manifest, so raising it there means changing this line too.
  EXPECT_EQ(manifest.version, "2.0.2");

  // This is the table the close command works on, because resource_table() returns the one
  // registered with the app; an id added here can therefore be closed by a page.
  auto table = resource_table(*app);
  // An empty local type is enough, as the table holds resources as shared_ptr<void>.
  struct Update {};
  auto rid = table->add(std::make_shared<Update>());
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), CommandResult(Json()));
  EXPECT_EQ(table->size(), 0u);
  // The first close erased the entry, so closing the same id again is refused.
  EXPECT_EQ(refusal(call("plugin:resources|close", {{"rid", rid}})), "resource id " + std::to_string(rid) + " is invalid");
  // A string is refused even when it spells a number; ids must be JSON numbers.
  EXPECT_EQ(refusal(call("plugin:resources|close", {{"rid", "1"}})),
            "invalid args `rid` for command `close`: expected a resource id");
}

// A listener is found by page and event name together: the same event on another page, or another
// event on this page, does not match.
TEST_F(PluginCommandsTest, EventListenersBelongToTheirPage) {
  auto id = call("plugin:event|listen", {{"event", "zelto://refresh-profiles"}, {"handler", 3}});
  ASSERT_TRUE(id.has_value() && answer_tree(*id).is_number_unsigned()) << refusal(id);
  const auto number = answer_tree(*id).get<std::uint64_t>();
  auto& listeners = plugins->listeners();
  EXPECT_TRUE(listeners.listens("page-main", "zelto://refresh-profiles"));
  EXPECT_FALSE(listeners.listens("page-main", "profile-changed"));
  EXPECT_FALSE(listeners.listens("page-other", "zelto://refresh-profiles"));
  // Another page cannot remove it.
  EXPECT_FALSE(listeners.unlisten("page-other", "zelto://refresh-profiles", number));
  // The listener survived the other page's attempt, and its own page now removes it with the id
  // that listen returned.
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "zelto://refresh-profiles"}, {"eventId", number}}),
            CommandResult(Json()));
  EXPECT_FALSE(listeners.listens("page-main", "zelto://refresh-profiles"));
  EXPECT_EQ(refusal(call("plugin:event|listen", {{"event", 7}})),
            "invalid args `event` for command `listen`: expected a string");
  (void)listeners.listen("page-gone", "a");
  // Drops the listeners of a page by its id alone, without needing their numbers.
  listeners.forget("page-gone");
  EXPECT_FALSE(listeners.listens("page-gone", "a"));
}

// Valid text passes unchanged, and in these rows each byte of an invalid sequence is replaced
// separately: the three-byte surrogate gives three marks, the four-byte value past the range gives
// four, and the cut sequence after "a" gives two.
TEST(LossyUtf8, KeepsTextAndReplacesWhatIsNot) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"配置 ✓ 😀", "配置 ✓ 😀"},
                                         {"\xC0\xAF", r + r},              // overlong "/"
                                         {"\xED\xA0\x80", r + r + r},      // a surrogate
                                         {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
                                         {"a\xE2\x82", "a" + r + r},       // cut short
                                         {"\x80x", r + "x"}})
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane::platform::shell::plugins
