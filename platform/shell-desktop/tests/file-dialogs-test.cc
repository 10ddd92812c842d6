// The GTK file choosers on a real display (Xvfb): the options as the real chooser shows them, the
// paths it answers, the overwrite question of a save, the hop onto the main thread, and a round
// trip from a page's "plugin:dialog|open" and "plugin:dialog|save" through the plugin layer.
//
// The chooser works asynchronously: a selection waits for its folder to load, and an accept of a
// save first asks GIO about the file. So every step pumps the main loop until the chooser shows
// the state the step set, and every answer is awaited by pumping as well.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "platform/shell-desktop/file-dialogs.h"
#include "platform/shell-desktop/tests/gtk-test-loop.h"
#include "platform/shell/plugins/plugin-commands.h"
#include "platform/manifest/grant-table.h"

using namespace tolvane;
using namespace tolvane::platform::shell;
using namespace tolvane::platform::shell::desktop;
using namespace tolvane::platform::shell::desktop::gtk_test;
namespace fs = std::filesystem;

namespace {

// Set once by main before the tests run and removed by main after them; each fixture folder lies
// beneath it.
fs::path g_home;  // this run's private user folders

// The shown file chooser with this title, if any.
GtkFileChooser* find_chooser(const std::string& title) {
  // The kind check comes before the cast, so a message dialog that happens to carry the same title
  // is passed over.
  GtkWidget* w = find_shown_window(title, [](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  return w ? GTK_FILE_CHOOSER(w) : nullptr;
}

// Each poll stores its result in `chooser`, so the last search is the answer. It is null when the
// pump's time limit runs out, so callers assert on it before use.
GtkFileChooser* wait_for_chooser(const std::string& title) {
  GtkFileChooser* chooser = nullptr;
  pump_until([&] { return (chooser = find_chooser(title)) != nullptr; });
  return chooser;
}

// The names are sorted because tests compare whole lists, and the chooser's own order should not
// matter. An empty selection is a null list and gives an empty vector.
std::vector<std::string> selected(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = names; l; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
  // The caller owns both the list and its strings, so both are freed.
  g_slist_free_full(names, g_free);
  std::sort(out.begin(), out.end());
  return out;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  // The folder is null while the chooser has none. Turning that into "" lets a poll compare safely
  // until the folder is set.
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

// Reads the text of the name entry, which exists for saves. It is a bare name such as "old.zip",
// without its folder.
std::string current_name(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

struct ShownFilter {
  std::string name;
  // Borrowed from the chooser: valid only while the chooser still holds the filter.
  GtkFileFilter* filter;
};

std::vector<ShownFilter> filters(GtkFileChooser* chooser) {
  std::vector<ShownFilter> out;
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = list; l; l = l->next) {
    auto* f = GTK_FILE_FILTER(l->data);
    out.push_back({gtk_file_filter_get_name(f) ? gtk_file_filter_get_name(f) : "", f});
  }
  // Only the list cells belong to the caller here. The filters stay the chooser's, so they are not
  // released.
  g_slist_free(list);
  return out;
}

// Asks GTK itself whether a name passes, so a pattern is judged by the matcher the chooser uses.
// Only the display name is filled in and flagged, which is all that a pattern rule needs.
bool passes(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name.c_str(), nullptr};
  return gtk_file_filter_filter(filter, &info);
}

// A folder of its own for each test.
class FileDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name makes the folder unique within the fixture. A second fixture in this file
    // would need to keep its test names distinct from these.
    dir_ = g_home / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The parent folder must exist already: the stream does not create it, and a failed open goes
  // unreported here. That is why tests create "backups" before touching files in it.
  fs::path touch(const std::string& name) {
    auto p = dir_ / name;
    std::ofstream(p) << "x";
    return p;
  }
  fs::path dir_;
};

// The answers of one open call.
struct OpenAnswer {
  // Unset until the callback runs, so an empty list, which means cancelled, differs from no answer
  // yet.
  std::optional<std::vector<std::string>> paths;
  // Counted so that a test can tell one answer from a repeated one, which `paths` alone would
  // hide.
  int calls = 0;
  // The callback holds a pointer to this object, so the object must stay in place and outlive the
  // call that it was given to.
  std::function<void(std::vector<std::string>)> callback() {
    return [this](std::vector<std::string> p) {
      std::sort(p.begin(), p.end());
      paths = std::move(p);
      ++calls;
    };
  }
};

struct SaveAnswer {
  // A cancelled save answers with nullopt, the same value `path` starts with, so a separate flag
  // has to say that the answer has arrived.
  bool answered = false;
  std::optional<std::string> path;
  int calls = 0;
  std::function<void(std::optional<std::string>)> callback() {
    return [this](std::optional<std::string> p) {
      path = std::move(p);
      answered = true;
      ++calls;
    };
  }
};

// Each case is checked twice: the pattern text itself, then what GTK matches with it. In "ps1"
// each letter becomes a pair and the digit stays, giving "*.[pP][sS]1". A leading dot is not
// doubled, "*" and "" both match everything, and glob characters are escaped, so "a*" matches
// "x.a*" but not "x.ab". The non-ASCII "ü" passes through unchanged, without a case pair.
TEST(ExtensionPattern, MatchesTheExtensionInAnyCaseAndNothingElse) {
  struct Case {
    const char* extension;
    const char* pattern;
    std::vector<std::string> pass, refuse;
  } cases[] = {
      {"zip", "*.[zZ][iI][pP]", {"backup.zip", "BACKUP.ZIP", "b.Zip", "a b.zip"}, {"backup.zip.txt", "backupzip", "zip"}},
      {"ps1", "*.[pP][sS]1", {"run.ps1", "RUN.PS1"}, {"run.ps2", "run.ps"}},
      {".png", "*.[pP][nN][gG]", {"icon.PNG"}, {"icon.ico"}},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]", {"a.TAR.gz"}, {"a.gz", "a.tar"}},
      {"*", "*", {"anything", "a.zip"}, {}},
      {"", "*", {"anything"}, {}},
      {"a*", "*.[aA]\\*", {"x.a*", "x.A*"}, {"x.ab", "x.a"}},
      {"[1]", "*.\\[1\\]", {"x.[1]"}, {"x.1"}},
      {"ü", "*.ü", {"x.ü"}, {"x.u"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_pattern(c.extension), c.pattern) << c.extension;
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference. Sinking it makes this test the owner, so the
    // unref below frees it.
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, extension_pattern(c.extension).c_str());
    for (const auto& name : c.pass) EXPECT_TRUE(passes(filter, name)) << c.extension << " " << name;
    for (const auto& name : c.refuse) EXPECT_FALSE(passes(filter, name)) << c.extension << " " << name;
    g_object_unref(filter);
  }
}

// Runs three sets of options through one GtkFileDialogs. Each case opens, compares the real
// widget's state, dismisses the chooser, and then waits for the answer and for the window to go.
TEST_F(FileDialogsTest, OpenShowsItsOptionsOnTheChooserAndCancelAnswersNothing) {
  GtkFileDialogs dialogs(gtk_loop());
  struct Case {
    const char* what;
    OpenFileOptions options;
    const char* title;
    GtkFileChooserAction action;
    bool multiple;
    std::vector<std::string> filter_names;
    // How the user leaves the chooser: the Cancel button or closing the window. Both must give one
    // empty answer.
    int response;
  };
  // An empty title falls back to "Open File" or, for a folder, "Open Folder". The "Nothing" filter
  // has no extensions and must not be shown, so three filters given become two on the chooser.
  const std::vector<Case> cases = {
      {"a backup",
       {"Import Backup", {{"Backup File", {"zip"}}}, false, false, std::nullopt},
       "Import Backup",
       GTK_FILE_CHOOSER_ACTION_OPEN,
       false,
       {"Backup File"},
       GTK_RESPONSE_CANCEL},
      {"several files, two filters, no title",
       {"", {{"Tray Icon Image", {"png", "ico"}}, {"Shell Script", {"sh", "bat", "ps1"}}, {"Nothing", {}}}, true, false,
        std::nullopt},
       "Open File",
       GTK_FILE_CHOOSER_ACTION_OPEN,
       true,
       {"Tray Icon Image", "Shell Script"},
       GTK_RESPONSE_DELETE_EVENT},
      {"a folder: filters would only hide folders",
       {"", {{"Backup File", {"zip"}}}, false, true, std::nullopt},
       "Open Folder",
       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
       false,
       {},
       GTK_RESPONSE_CANCEL},
  };
  for (const auto& c : cases) {
    OpenAnswer answer;
    dialogs.open(c.options, answer.callback());
    GtkFileChooser* chooser = wait_for_chooser(c.title);
    ASSERT_NE(chooser, nullptr) << c.what;
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action) << c.what;
    EXPECT_EQ(bool(gtk_file_chooser_get_select_multiple(chooser)), c.multiple) << c.what;
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser))) << c.what;
    EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser)) << c.what;
    auto shown = filters(chooser);
    // Compares the names as a list, so the order of the filters counts as well as their presence.
    std::vector<std::string> names;
    for (const auto& f : shown) names.push_back(f.name);
    EXPECT_EQ(names, c.filter_names) << c.what;
    // Only the second case shows two filters. Its names check that one filter covers several
    // extensions, as "tray.ICO" passes by the second extension of the first filter, and that the
    // two do not mix.
    if (shown.size() == 2) {
      EXPECT_TRUE(passes(shown[0].filter, "tray.ICO"));
      EXPECT_FALSE(passes(shown[0].filter, "run.sh"));
      EXPECT_TRUE(passes(shown[1].filter, "start.PS1"));
      EXPECT_FALSE(passes(shown[1].filter, "tray.png"));
      EXPECT_EQ(gtk_file_chooser_get_filter(chooser), shown[0].filter) << "the first filter is the one in force";
    }
    EXPECT_FALSE(answer.paths) << "nothing answered before the user did";
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    // The response may be handled in a later turn of the loop, so the answer is awaited rather
    // than read at once.
    ASSERT_TRUE(pump_until([&] { return answer.paths.has_value(); })) << c.what;
    EXPECT_TRUE(answer.paths->empty()) << c.what;
    EXPECT_EQ(answer.calls, 1) << c.what;
    // Closing may also take further turns, so the loop is pumped until no shown chooser has this
    // title.
    EXPECT_TRUE(pump_until([&] { return find_chooser(c.title) == nullptr; })) << c.what;
  }
}

// Three rounds on one folder tree: a preselected file, several files under a filter, and a
// subfolder. Each waits until the chooser shows the state it needs before accepting, because the
// accept answers with what is selected at that moment.
TEST_F(FileDialogsTest, OpenAnswersTheChosenFilesAndFolders) {
  GtkFileDialogs dialogs(gtk_loop());
  fs::create_directories(dir_ / "backups");
  // The two extensions differ in case, so the filter round also shows that "zip" lets B.ZIP
  // through.
  auto a = touch("backups/a.zip").string(), b = touch("backups/B.ZIP").string();
  touch("backups/notes.txt");
  fs::create_directories(dir_ / "folders" / "sub folder");
  const auto backups = (dir_ / "backups").string(), folders = (dir_ / "folders").string();
  const auto sub = (dir_ / "folders" / "sub folder").string();

  {  // a file as the default path: its folder opens with it selected
    OpenAnswer answer;
    dialogs.open({"One backup", {{"Backup File", {"zip"}}}, false, false, a}, answer.callback());
    auto* chooser = wait_for_chooser("One backup");
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(pump_until([&] { return selected(chooser) == std::vector<std::string>{a}; })) << current_folder(chooser);
    EXPECT_EQ(current_folder(chooser), backups);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return answer.paths.has_value(); }));
    EXPECT_EQ(*answer.paths, std::vector<std::string>{a});
    EXPECT_EQ(answer.calls, 1);
  }
  {  // a folder as the default path opens there; several files chosen come back together, and
     // "all" under the filter is every backup in any case of its extension but not the notes
    OpenAnswer answer;
    dialogs.open({"Some backups", {{"Backup File", {"zip"}}}, true, false, backups}, answer.callback());
    auto* chooser = wait_for_chooser("Some backups");
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == backups; }));
    auto both = std::vector<std::string>{b, a};
    // Sorted by bytes like `selected` and the answer: "B.ZIP" comes before "a.zip" because
    // capitals sort first.
    std::sort(both.begin(), both.end());
    // Selects what the folder shows once its listing has arrived.
    ASSERT_TRUE(pump_until([&] {
      // Repeated on every poll because a select-all reaches only the rows already listed. A single
      // early call could pick nothing or just one of the two files.
      gtk_file_chooser_select_all(chooser);
      return selected(chooser) == both;
    })) << ::testing::PrintToString(selected(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return answer.paths.has_value(); }));
    EXPECT_EQ(*answer.paths, both);
  }
  {  // a folder
    OpenAnswer answer;
    dialogs.open({"A folder", {}, false, true, folders}, answer.callback());
    auto* chooser = wait_for_chooser("A folder");
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == folders; }));
    // Selected only after the parent folder is current, so that opening the parent does not
    // compete with this selection.
    gtk_file_chooser_select_filename(chooser, sub.c_str());
    ASSERT_TRUE(pump_until([&] { return selected(chooser) == std::vector<std::string>{sub}; }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return answer.paths.has_value(); }));
    EXPECT_EQ(*answer.paths, std::vector<std::string>{sub});
  }
}

// The default path of a save has three readings: a bare name fills in the name only, a full path
// sets folder and name, and an existing folder sets the folder only.
TEST_F(FileDialogsTest, SaveProposesTheNameAndFolderAndAnswersThePath) {
  GtkFileDialogs dialogs(gtk_loop());
  {  // a bare name: the proposed name, overwrite confirmation on
    SaveAnswer answer;
    dialogs.save({"", {{"Backup File", {"zip"}}}, "tolvane-backup-2026-12-16.zip"}, answer.callback());
    auto* chooser = wait_for_chooser("Save File");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    EXPECT_EQ(current_name(chooser), "tolvane-backup-2026-12-16.zip");
    ASSERT_EQ(filters(chooser).size(), 1u);
    EXPECT_EQ(filters(chooser)[0].name, "Backup File");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return answer.answered; }));
    // A cancelled save is nullopt rather than an empty string, so callers need not treat "" as a
    // special path.
    EXPECT_EQ(answer.path, std::nullopt);
    EXPECT_EQ(answer.calls, 1);
  }
  {  // a path: its folder and its name; the file need not exist
    SaveAnswer answer;
    // The file is deliberately not created: an existing one would bring up the overwrite question
    // and hold back the answer.
    auto target = (dir_ / "new backup.zip").string();
    dialogs.save({"Export Backup", {}, target}, answer.callback());
    auto* chooser = wait_for_chooser("Export Backup");
    ASSERT_NE(chooser, nullptr);
    // The accept joins the typed name to the current folder, so the folder must be in place before
    // it.
    ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == dir_.string(); }));
    EXPECT_EQ(current_name(chooser), "new backup.zip");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return answer.answered; }));
    EXPECT_EQ(answer.path, target);
    EXPECT_EQ(answer.calls, 1);
  }
  {  // a folder: the folder, no name
    SaveAnswer answer;
    dialogs.save({"Into a folder", {}, dir_.string()}, answer.callback());
    auto* chooser = wait_for_chooser("Into a folder");
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == dir_.string(); }));
    EXPECT_EQ(current_name(chooser), "");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(pump_until([&] { return answer.answered; }));
    EXPECT_EQ(answer.path, std::nullopt);
  }
}

// The chooser asks about an existing file in a dialog of its own that runs a nested loop: the
// question is answered from a timer of that loop.
struct Confirmation {
  // The question is recognised by having this chooser as its parent window.
  GtkFileChooser* chooser;
  int response;
  // Becomes 1 when the question is answered. While it is 0 the timer is still installed, which the
  // test uses to decide on its removal.
  int asked = 0;
  std::string text{};
};

// Timer callback, given a Confirmation as its data. It keeps running until the question is on
// screen, then records its text, answers it and ends its own timer. The Confirmation must
// therefore outlive the timer.
gboolean answer_confirmation(gpointer data) {
  auto* c = static_cast<Confirmation*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // All three conditions are needed: toplevels also include hidden windows and the chooser
    // itself, and another message dialog must not be answered by mistake.
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        gtk_window_get_transient_for(w) == GTK_WINDOW(c->chooser)) {
      gchar* text = nullptr;
      // Reading the property yields a copy that must be freed. It is read before the response,
      // since the dialog may be destroyed once it is answered.
      g_object_get(w, "text", &text, nullptr);
      c->text = text ? text : "";
      g_free(text);
      ++c->asked;
      gtk_dialog_response(GTK_DIALOG(w), c->response);
      // This early return needs its own free of the list. The windows in it belong to GTK.
      g_list_free(all);
      return G_SOURCE_REMOVE;
    }
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

// Accepts the same chooser twice: the first time the question is declined, the second time
// confirmed. Only the second may produce an answer.
TEST_F(FileDialogsTest, SavingOverAnExistingFileAsksFirst) {
  GtkFileDialogs dialogs(gtk_loop());
  auto existing = touch("old.zip").string();
  SaveAnswer answer;
  dialogs.save({"Replace?", {}, existing}, answer.callback());
  auto* chooser = wait_for_chooser("Replace?");
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == dir_.string(); }));
  EXPECT_EQ(current_name(chooser), "old.zip");

  // Declined: the chooser stays open and nothing is answered.
  Confirmation declined{chooser, GTK_RESPONSE_CANCEL};
  // The timer must be running before the accept. The question's nested loop holds up the code that
  // started it, so nothing after that point could answer it.
  guint timer = g_timeout_add(10, answer_confirmation, &declined);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  bool asked = pump_until([&] { return declined.asked > 0; });
  // An unanswered timer still points at `declined` on this stack, so it is removed before the
  // assert can leave the test. After an answer it has ended itself, and its id must not be removed
  // again.
  if (!asked) g_source_remove(timer);
  ASSERT_TRUE(asked);
  EXPECT_NE(declined.text.find("old.zip"), std::string::npos) << declined.text;
  // Up to 50 turns of the loop, none of them blocking, give a wrongly sent answer the chance to
  // arrive before the check that there is none.
  for (int i = 0; i < 50; ++i) gtk_main_iteration_do(FALSE);
  EXPECT_FALSE(answer.answered);
  ASSERT_EQ(find_chooser("Replace?"), chooser);

  // Confirmed: the path comes back.
  Confirmation confirmed{chooser, GTK_RESPONSE_ACCEPT};
  // The first timer ended with its answer, so the second question needs a new one with its own
  // record.
  timer = g_timeout_add(10, answer_confirmation, &confirmed);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // Waits for the final answer rather than for the question, because the path comes only after the
  // question is closed.
  asked = pump_until([&] { return answer.answered; });
  if (confirmed.asked == 0) g_source_remove(timer);
  ASSERT_TRUE(asked);
  // One question for one accept: the confirmation must not lead to a second one.
  EXPECT_EQ(confirmed.asked, 1);
  EXPECT_EQ(answer.path, existing);
  EXPECT_EQ(answer.calls, 1);
}

TEST_F(FileDialogsTest, CalledFromAnotherThreadTheChooserOpensOnTheMainThread) {
  GtkFileDialogs dialogs(gtk_loop());
  // Set after `answered_on` is written. Being atomic, it makes that id visible to the pumping
  // thread even if the callback were to run on another thread.
  std::atomic<bool> answered{false};
  std::thread::id answered_on;
  // This thread joins before it pumps, so an open that waited for the main loop would never let
  // the join return. Both variables captured by reference belong to the test, not to the caller,
  // so they remain valid for the late callback.
  std::thread caller([&] {
    dialogs.open({"From a task", {}, false, false, std::nullopt}, [&](std::vector<std::string>) {
      answered_on = std::this_thread::get_id();
      answered = true;
    });
  });
  // The caller returns at once, before anyone has chosen anything.
  caller.join();
  auto* chooser = wait_for_chooser("From a task");
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  // The loop was built on this thread, so the main thread and the test's thread are the same.
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// An application whose main thread is this test's GTK loop, with the file choosers as its only
// service: enough for the plugin layer.
class GtkTestApp final : public App {
 public:
  // Posted tasks run only while the test pumps GTK. Blocking this thread on a page's result would
  // therefore stall that result.
  Status run_on_main_thread(std::function<void()> task) override { return loop.post(std::move(task)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == loop.main_thread; }
  Status emit(std::string_view, const Answer&) override { return {}; }
  ListenerId listen(std::string, std::function<void(const Json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<Window>> windows() override { return {}; }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions&) override { return fail("no windows here"); }
  void exit(int) override {}
  void restart() override {}
  // Takes the id of the thread that constructs the app, so the app must be created on the thread
  // that pumps GTK.
  MainLoop loop = gtk_loop();
};

// Three calls go through the whole plugin layer: an open that answers a file, a save, and a
// cancelled open. The calls block on other threads, while this one drives the choosers and polls
// for the results.
TEST_F(FileDialogsTest, APagesDialogCallsReachTheChooserAndAnswerPaths) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  // The earlier shared runtime is kept so that it can be put back at the end of the test.
  auto previous = runtime::install_shared(rt);
  static const platform::manifest::GrantTables grants = platform::manifest::build_grant_tables();
  auto app = std::make_shared<GtkTestApp>();
  // The explicit type registers the chooser as FileDialogs rather than under its concrete class.
  app->state_registry().manage<FileDialogs>(std::make_shared<GtkFileDialogs>(app->loop));
  plugins::PluginCommands commands(*app, grants, plugins::AppIdentity{},
                                   [](CommandCall) -> runtime::Task<CommandResult> { co_return Json(); });
  // The page's call runs on the runtime while this thread, the main one, shows the chooser.
  auto call = [&](std::string command, Json args) {
    // The async policy forces a thread of its own; a deferred call would never report ready to the
    // polls below. The command and arguments move into the closure because `call` returns before
    // they are used, while `commands` and `rt` are only referenced and must outlive the future.
    return std::async(std::launch::async, [&, command = std::move(command), args = std::move(args)] {
      plugins::PageCall c{command, args, platform::manifest::CallOrigin{"main", "main", true, true}, "page-main", nullptr};
      auto r = runtime::block_on(*rt, commands.call(std::move(c)));
      // The outer result says whether the task finished at all, the inner one what the command
      // answered. A failed join becomes an error value, so the comparisons below fail instead of
      // reading a missing result.
      return r ? *r : CommandResult(std::unexpected(Json("join failed")));
    });
  };
  // A zero wait only polls. Waiting longer would stop the pumping that the call depends on.
  auto ready = [](std::future<CommandResult>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  auto backup = touch("backup.zip").string();

  auto opened = call("plugin:dialog|open",
                     {{"options",
                       {{"title", "Import"},
                        {"multiple", false},
                        {"directory", false},
                        {"defaultPath", backup},
                        {"filters", {{{"name", "Backup File"}, {"extensions", {"zip"}}}}}}}});
  auto* chooser = wait_for_chooser("Import");
  ASSERT_NE(chooser, nullptr);
  ASSERT_EQ(filters(chooser).size(), 1u);
  EXPECT_EQ(filters(chooser)[0].name, "Backup File");
  ASSERT_TRUE(pump_until([&] { return selected(chooser) == std::vector<std::string>{backup}; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return ready(opened); }));
  // With "multiple" false the page gets one plain string, not a list with one entry.
  EXPECT_EQ(opened.get(), CommandResult(Json(backup)));

  auto saved = call("plugin:dialog|save", {{"options", {{"defaultPath", "export.zip"}}}});
  chooser = wait_for_chooser("Save File");
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(current_name(chooser), "export.zip");
  // A bare default name leaves the folder open, so the test chooses one. This makes the expected
  // path dir_ / "export.zip".
  gtk_file_chooser_set_current_folder(chooser, dir_.c_str());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == dir_.string(); }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return ready(saved); }));
  EXPECT_EQ(saved.get(), CommandResult(Json((dir_ / "export.zip").string())));

  auto cancelled = call("plugin:dialog|open", {{"options", {{"title", "Cancel me"}}}});
  chooser = wait_for_chooser("Cancel me");
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return ready(cancelled); }));
  // Cancelling is a success with an empty Json value, neither an error nor an empty list.
  EXPECT_EQ(cancelled.get(), CommandResult(Json()));

  // Puts the earlier runtime back first, so the shared one is no longer this one when it shuts
  // down.
  runtime::install_shared(previous);
  rt->shutdown();
}

}  // namespace

// The chooser keeps recent files and its own settings in the user's folders: each run gets
// private ones, so parallel runs never meet and the real home stays untouched.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must be a writable array, because mkdtemp replaces the X characters in place with the name it
  // created.
  char tmpl[] = "/tmp/tolvane-file-dialogs-XXXXXX";
  // Setup failures exit with 2, apart from the 1 that a failed test gives.
  if (!mkdtemp(tmpl)) return 2;
  g_home = tmpl;
  // Each variable's name doubles as its folder's name, as in g_home / "XDG_CACHE_HOME". This has
  // to happen before GTK starts, since GLib looks these folders up once and remembers them.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    auto p = g_home / var;
    fs::create_directories(p);
    setenv(var, p.c_str(), 1);
  }
  // Keeps settings in this process's memory, so chooser settings are neither read from nor written
  // to the user's store.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // The checking form returns false where gtk_init would end the process, which leaves room to
  // remove the folder first.
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "no display\n");
    fs::remove_all(g_home);
    return 2;
  }
  // The result is held so that the folder can be removed before returning, whether or not tests
  // failed.
  int rc = RUN_ALL_TESTS();
  fs::remove_all(g_home);
  return rc;
}
