// The GTK services against a real display (Xvfb) and a private session bus: dialogs found and
// answered as a user would, the clipboard round trip, the opener through a stand-in program, and
// notifications through a small notification server on the bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/fixed-address-bus.h"
#include "platform/shell-desktop/desktop-services.h"
#include "platform/shell-desktop/tests/gtk-test-loop.h"

using namespace tolvane;
using namespace tolvane::platform::shell;
using namespace tolvane::platform::shell::desktop;
using namespace tolvane::platform::shell::desktop::gtk_test;
namespace fs = std::filesystem;

namespace {

// The open dialog with this title, if any.
GtkWidget* find_dialog(const std::string& title) {
  return find_shown_window(title, [](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The buttons anywhere below the dialog's content box, which holds the message and the button row, in
// their order.
void collect_button_labels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_BUTTON(widget)) {
    out.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = kids; l; l = l->next) collect_button_labels(GTK_WIDGET(l->data), out);
  g_list_free(kids);
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  collect_button_labels(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), out);
  return out;
}

class DesktopServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(DesktopServices, AskAnswersWithTheButtonTheUserChose) {
  GtkDialogs dialogs(gtk_loop());
  struct Case {
    const char* what;
    int response;
    bool expected;
  } cases[] = {
      {"first button", GTK_RESPONSE_YES, true},
      {"second button", GTK_RESPONSE_NO, false},
      {"closed by the window manager", GTK_RESPONSE_DELETE_EVENT, false},
  };
  for (const auto& c : cases) {
    std::optional<bool> answer;
    int calls = 0;
    dialogs.ask("Restart required", "Restart now?", "Restart", "Later", [&](bool yes) {
      answer = yes;
      ++calls;
    });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog("Restart required")) != nullptr; })) << c.what;
    EXPECT_EQ(dialog_text(dialog), "Restart now?");
    EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Later", "Restart"}));
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); })) << c.what;
    EXPECT_EQ(*answer, c.expected) << c.what;
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_TRUE(pump_until([&] { return find_dialog("Restart required") == nullptr; })) << c.what;
  }
}

TEST_F(DesktopServices, AskFromAnotherThreadOpensTheDialogOnTheMainThread) {
  GtkDialogs dialogs(gtk_loop());
  std::atomic<bool> answered{false};
  std::thread::id answered_on;
  std::thread caller([&] {
    dialogs.ask("From a task", "Go on?", "Yes", "No", [&](bool) {
      answered_on = std::this_thread::get_id();
      answered = true;
    });
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog("From a task")) != nullptr; }));
  caller.join();
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(DesktopServices, ReviewErrorDialogReturnsAtOnceShowsTheMessageAsTextAndClosesOnOk) {
  GtkDialogs dialogs(gtk_loop());
  // Printf directives in a message are text: shown as they are, never read as a format.
  const std::string message = "core failed: %s %n %d 100%";
  // No loop runs while it is called: a call that waited for the click would never return.
  dialogs.show_error("Start-up failed", message);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog("Start-up failed")) != nullptr; }));
  EXPECT_EQ(dialog_text(dialog), message);
  EXPECT_EQ(button_labels(dialog).size(), 1u);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([&] { return find_dialog("Start-up failed") == nullptr; }));
}

TEST_F(DesktopServices, ClipboardKeepsTheTextExactly) {
  GtkClipboardService clipboard(gtk_loop());
  for (std::string text : {"https://127.0.0.1:7890/sub?token=a&b=c", "代理 ✓ — ünïcode", "two\nlines\n", " "}) {
    ASSERT_TRUE(clipboard.write_text(text));
    auto back = clipboard.read_text();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(DesktopServices, ClipboardWorksFromAnotherThread) {
  GtkClipboardService clipboard(gtk_loop());
  std::atomic<bool> done{false};
  Result<std::string> back;
  std::thread caller([&] {
    (void)clipboard.write_text("export https_proxy=http://127.0.0.1:7897");
    back = clipboard.read_text();
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  caller.join();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "export https_proxy=http://127.0.0.1:7897");
}

TEST(Opener, AdmitsOnlyWebAddressesAndLocalFiles) {
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://127.0.0.1:9090/ui", true},
      {"https://127.0.0.1/a?b=1&c=%20", true},
      {"HTTPS://127.0.0.1/", true},
      {"file:///tmp/profile%20one.yaml", true},
      {"mailto:someone@127.0.0.1", false},
      {"javascript:alert(1)", false},
      {"tolvane://localhost/", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://127.0.0.1/", false},
      {"file:relative/path", false},
      {"http:", false},
      {"http:/127.0.0.1", false},
      {"http:///etc/passwd", false},
      {"--help", false},
      {"-a http://127.0.0.1/", false},
      {"http://127.0.0.1/a b", false},
      {"http://127.0.0.1/\nline", false},
      {"", false},
      {":", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_admits(c.url), c.admitted) << c.url;
}

class OpenerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tolvane-opener-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "opened.txt";
    program_ = dir_ / "fake-xdg-open";
    std::ofstream(program_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                            << "'; done\n";
    fs::permissions(program_, fs::perms::owner_all);
    previous_ = runtime::install_shared(std::make_shared<runtime::Runtime>(runtime::sizing_for(2)));
  }
  void TearDown() override {
    runtime::install_shared(previous_);
    fs::remove_all(dir_);
  }
  // The lines the stand-in program wrote, once it has written `count` of them.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      lines.clear();
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  fs::path dir_, log_, program_;
  std::shared_ptr<runtime::Runtime> previous_;
};

TEST_F(OpenerProgram, HandsEachTargetOverAsOneArgument) {
  XdgOpener opener(program_.string());
  auto file = dir_ / "my profile.yaml";
  std::ofstream(file) << "proxies: []\n";
  ASSERT_TRUE(opener.open_url("https://127.0.0.1/a?b=1&c=;rm"));
  EXPECT_EQ(opened(1), (std::vector<std::string>{"https://127.0.0.1/a?b=1&c=;rm"}));
  ASSERT_TRUE(opener.open_path(file.string()));
  auto lines = opened(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "file://" + (dir_ / "my%20profile.yaml").string());
}

TEST_F(OpenerProgram, RefusesWhatItMayNotOpenWithoutStartingAnything) {
  XdgOpener opener(program_.string());
  auto refused = opener.open_url("mailto:someone@127.0.0.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "not allowed to open url: mailto:someone@127.0.0.1");
  for (const std::string& path : std::vector<std::string>{"relative/file.txt", (dir_ / "missing.txt").string(), ""})
    EXPECT_FALSE(opener.open_path(path).has_value()) << path;
  // A target that is admitted proves the program still runs; nothing before it was written.
  ASSERT_TRUE(opener.open_url("http://127.0.0.1/"));
  EXPECT_EQ(opened(1), (std::vector<std::string>{"http://127.0.0.1/"}));
}

TEST_F(OpenerProgram, AMissingOpenerIsReported) {
  XdgOpener opener((dir_ / "no-such-program").string());
  auto r = opener.open_url("https://127.0.0.1/");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("https://127.0.0.1/"), std::string::npos) << r.error().message();
}

// A notification server on the session bus that records what it is asked to show.
class NotificationServer {
 public:
  struct Shown {
    std::string app, summary, body;
  };
  enum class Reply { Always, Never };
  explicit NotificationServer(Reply reply = Reply::Always) : reply_(reply) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~NotificationServer() {
    // A source on the server's own context, run by its loop: a quit that came before the loop runs
    // (a test that ended early) is not lost, as a bare g_main_loop_quit would be, with the join
    // waiting forever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface></node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "tolvane", "1", "1.2"));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      std::size_t count;
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back({app, summary, body});
        count = self->shown_.size();
      }
      if (self->reply_ == Reply::Never) {
        self->held_.push_back(call);  // answered only when the server goes
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", guint32(count)));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  void serve() {
    auto* ctx = ctx_;
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto* conn = address ? g_dbus_connection_new_for_address_sync(
                               address,
                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                               nullptr, nullptr, nullptr)
                         : nullptr;
    g_free(address);
    if (conn) {
      auto* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    for (auto* call : held_) g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 0u));
    if (conn) {
      // The held answers reach the bus before the server leaves it: a connection closed with them
      // still queued leaves each caller a "disconnected without replying" failure, logged during
      // whatever test runs next.
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx);
  }

  Reply reply_;
  std::vector<GDBusMethodInvocation*> held_;  // the server thread's own
  // Made before the thread starts and freed after it ends: the destructor reaches them at any time.
  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> owned_{false};
  std::vector<Shown> shown_;
};

TEST(Notifications, WithoutAServerTheFailureIsLoggedAndWithOneTheTextArrives) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  logging::ScopedCapture logs;
  BusNotifications notifications("TolvaneVPN");
  // The bus is private to this test: nobody shows notifications yet.
  ASSERT_TRUE(notifications.show("No server", "nobody listens"));
  EXPECT_TRUE(pump_until([&] { return logs->contains("notification not shown"); }));

  NotificationServer server;
  ASSERT_TRUE(server.owned()) << "could not take the notification name on the test bus";
  ASSERT_TRUE(notifications.show("Proxy <on>", "Mixed port 7897 & \"system\" proxy"));
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 1; }));
  auto shown = server.shown();
  EXPECT_EQ(shown[0].app, "TolvaneVPN");
  EXPECT_EQ(shown[0].summary, "Proxy <on>");
  EXPECT_EQ(shown[0].body, "Mixed port 7897 & \"system\" proxy");
}

// A notification server that takes the request and never answers holds no caller: each show
// returns before the server has even seen its request.
TEST(ReviewNotify, AServerThatNeverAnswersHoldsNoCaller) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  NotificationServer server(NotificationServer::Reply::Never);
  ASSERT_TRUE(server.owned());
  BusNotifications notifications("TolvaneVPN");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notifications.show("Stalled " + std::to_string(i), "no answer"));
  EXPECT_TRUE(server.shown().empty());
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 3; }));
}

// The session bus closes (as at a logout) and comes back at the same address: a notification while
// it is gone is logged as not shown and ends nothing (GIO's shared connection would end this
// process as the bus closed), and the next one after it came back reaches the server there.
TEST(Notifications, ABusThatClosedEndsNothingAndOneThatCameBackIsReached) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  char folder[] = "/tmp/tvn-own-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Removed {
    fs::path folder;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } removed{folder};
  test_support::FixedAddressBus bus(removed.folder / "bus");
  ASSERT_TRUE(bus.start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  BusNotifications notifications("TolvaneVPN");
  {
    NotificationServer server;
    ASSERT_TRUE(server.owned());
    ASSERT_TRUE(notifications.show("First", "on the first bus"));
    ASSERT_TRUE(pump_until([&] { return server.shown().size() == 1; }));
  }
  bus.stop();
  {
    logging::ScopedCapture logs;
    ASSERT_TRUE(notifications.show("Gone", "no bus"));
    EXPECT_TRUE(pump_until([&] { return logs->contains("notification not shown"); }));
  }
  ASSERT_TRUE(bus.start());
  NotificationServer server;
  ASSERT_TRUE(server.owned());
  ASSERT_TRUE(notifications.show("Back", "on the same address"));
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 1; }));
  EXPECT_EQ(server.shown()[0].summary, "Back");
}

}  // namespace
