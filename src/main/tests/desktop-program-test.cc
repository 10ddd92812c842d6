// The real tolvanevpn on a display (Xvfb) as a user starts it: the desktop shell comes up without a
// degraded setup, reaches the window-state step, keeps its web view's data in the shell's own folder
// outside the application home, and ends on SIGTERM; a configured hotkey typed with xdotool toggles
// the window, and a combination another client holds is refused; in a tray host (trayer) the icon's
// left click brings the window forward and its right click opens the menu; the window keeps the
// program's pages when its page goes elsewhere or asks for a window, and the opener gets the address.
#include <signal.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/test-support/command-output.h"
#include "libs/test-support/end-with-test.h"
#include "libs/test-support/fifo.h"
#include "libs/test-support/held-port.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "src/main/tests/program-process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::test_support::Program;

class ReviewDesktopSetup : public ::testing::Test {
 protected:
  ReviewDesktopSetup() {
    // Every folder the desktop shell or the program may touch lies in this test's folder.
    for (auto [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                    std::pair{"XDG_STATE_HOME", "state"}})
      ::setenv(variable, (tmp.path / folder).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  fs::path runtime_dir() {
    auto dir = tmp.path / "runtime";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
  }
  std::string logs() { return tolvane::test_support::home_logs(home); }
  bool logged(const std::string& text, std::chrono::milliseconds limit) {
    return tolvane::test_support::home_logged(home, text, limit);
  }

  tolvane::test_support::TempDir tmp{"tvn-desktop-program"};
  const fs::path data = tmp.path / "data";
  const fs::path home = data / "net.tolvane.vpn.desktop";
};

TEST_F(ReviewDesktopSetup, TheDesktopProgramStartsWithoutADegradedSetup) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  fs::create_directories(data);
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("初始化窗口状态管理...", 60s)) << program.err() << "\n" << logs();
  // The setup's last step has run: the window-core stage follows the window-state step.
  ASSERT_TRUE(logged("Initializing signal handlers...", 30s)) << program.err() << "\n" << logs();
  EXPECT_TRUE(program.running()) << program.err();
  EXPECT_EQ(program.out().find("http://127.0.0.1:"), std::string::npos) << "the headless shell came up instead";
  EXPECT_EQ(program.err().find("panic during app setup"), std::string::npos) << program.err();
  EXPECT_EQ(logs().find("降级继续启动"), std::string::npos) << logs();
  EXPECT_EQ(logs().find("Failed to setup window state"), std::string::npos) << logs();

  // The web view's profile is in the shell's own folder, never in the application home.
  EXPECT_TRUE(fs::is_directory(data / "net.tolvane.vpn.app" / "EBWebView"));
  EXPECT_TRUE(fs::is_regular_file(home / "zelto.yaml"));
  EXPECT_FALSE(fs::exists(home / "EBWebView"));

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

// Whether the program's main window is mapped on the display, as xdotool sees it.
bool window_shown() {
  return std::system("xdotool search --onlyvisible --name '^TolvaneVPN$' >/dev/null 2>&1") == 0;
}

bool within(std::chrono::milliseconds limit, bool want_shown) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (window_shown() != want_shown) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST_F(ReviewDesktopSetup, ATypedHotkeyTogglesTheWindowAndAHeldCombinationIsRefused) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  // Another program holds Ctrl+Alt+K before this one starts.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\nhotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n"
                                        "  - quit,Ctrl+Alt+K\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("Failed to register hotkey Ctrl+Alt+K -> quit", 60s)) << program.err() << "\n" << logs();
  EXPECT_EQ(logs().find("Failed to register hotkey Ctrl+Alt+D"), std::string::npos) << logs();
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err();

  // Typed on the display, the dashboard hotkey hides the window, then, past the window operations'
  // 625 ms gap, brings it back.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  EXPECT_TRUE(logged("Window toggle result: Hidden", 30s)) << logs();
  EXPECT_TRUE(within(30s, false)) << "the window stayed on the display";
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  EXPECT_TRUE(logged("Window toggle result: Shown", 30s)) << logs();
  EXPECT_TRUE(within(30s, true)) << "the window did not come back";
  // The refused combination does nothing here: the other client has it.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  EXPECT_TRUE(program.running()) << program.err();
  XCloseDisplay(other);

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

// The xdotool command's standard output, trimmed of its last newline.
std::string xdotool(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("xdotool " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// How many of the program's windows are mapped (the main window, an open menu).
int shown_program_windows() {
  const std::string ids = xdotool("search --onlyvisible --class tolvanevpn");
  return ids.empty() ? 0 : static_cast<int>(std::count(ids.begin(), ids.end(), '\n')) + 1;
}

// An XEmbed tray host on this display (trayer), as a panel's notification area; it ends with the
// object, or with the test.
struct TrayHost {
  TrayHost() {
    const pid_t test_pid = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      tolvane::test_support::end_with_test(test_pid);
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "48",
               "--heighttype", "pixel", "--height", "48", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TrayHost() {
    if (pid <= 0) return;  // already reaped
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  // Whether the host shows its window (and so holds the tray) within `limit`.
  bool shown(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (xdotool("search --onlyvisible --class trayer").empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  pid_t pid = -1;
};

TEST_F(ReviewDesktopSetup, TheTrayIconInATrayHostClicksAndOpensItsMenu) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  TrayHost tray_host;
  const pid_t host = tray_host.pid;
  fs::create_directories(home);
  // At debug level the log says when the hotkey is held: the tray and the hotkeys are set up side by
  // side, so the tray being up says nothing of the hotkey.
  std::ofstream(home / "zelto.yaml") << "language: en\napp_log_level: debug\n"
                                        "hotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(logged("System tray created successfully", 60s)) << program.err() << "\n" << logs();
  ASSERT_TRUE(logged("Successfully registered hotkey Ctrl+Alt+D -> open_or_close_dashboard", 60s)) << logs();
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err();
  // The icon is embedded once the host's window holds a child of the program's size.
  std::string host_window;
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool host_ended = false;
  while ((host_window = xdotool("search --onlyvisible --class trayer")).empty() && std::chrono::steady_clock::now() < until) {
    if ((host_ended = ::waitpid(host, nullptr, WNOHANG) == host)) {
      tray_host.pid = 0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(host_ended) << "the tray host ended before showing its window";
  ASSERT_FALSE(host_window.empty()) << "no tray host";
  host_window = host_window.substr(0, host_window.find('\n'));

  // A left click on the icon runs the click action: the window comes forward again after the
  // dashboard hotkey hid it.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+d"), 0);
  ASSERT_TRUE(within(30s, false)) << "the hotkey did not hide the window\n" << logs();
  std::this_thread::sleep_for(700ms);  // past the window operations' 625 ms gap
  ASSERT_EQ(std::system(("xdotool mousemove --window " + host_window + " 24 24 click 1").c_str()), 0);
  EXPECT_TRUE(logged("tray event: MainWindow", 30s)) << logs();
  EXPECT_TRUE(within(30s, true)) << "the icon's click did not bring the window back";

  // A right click opens the menu; its first item, chosen from the keyboard, is the dashboard's.
  const int before = shown_program_windows();
  std::this_thread::sleep_for(350ms);  // past the tray's 300 ms between two clicks
  ASSERT_EQ(std::system(("xdotool mousemove --window " + host_window + " 24 24 click 3").c_str()), 0);
  const auto menu_until = std::chrono::steady_clock::now() + 30s;
  while (shown_program_windows() <= before && std::chrono::steady_clock::now() < menu_until)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(shown_program_windows(), before) << "no menu opened";
  if (const char* shot = std::getenv("TOLVANE_TRAY_SHOT")) std::system(("import -window root " + std::string(shot)).c_str());
  ASSERT_EQ(std::system("xdotool key Down Return"), 0);
  EXPECT_TRUE(logged("托盘菜单点击: 打开窗口", 30s)) << logs();

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Runs one asynchronous operation on `io` for at most `limit` (real time: another process answers):
// its result, or none when it is still pending, which it then stays for good (the caller stops
// using `io`).
template <class Start>
std::optional<boost::system::error_code> run_for(asio::io_context& io, std::chrono::milliseconds limit, Start start) {
  std::optional<boost::system::error_code> result;
  start([&](boost::system::error_code ec, auto&&...) { result = ec; });
  io.restart();
  while (!result && io.run_one_for(limit) > 0) {
  }
  return result;
}

// A site elsewhere on a loopback port: every request gets a small page of its own.
class OutsideSite {
 public:
  OutsideSite() {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OutsideSite() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), in(16 * 1024) {}
    tcp::socket socket;
    asio::streambuf in;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket));
      asio::async_read_until(c->socket, c->in, "\r\n\r\n", [this, c](boost::system::error_code read, std::size_t) {
        if (read) return;
        asio::async_write(c->socket, asio::buffer(answer_), [c](boost::system::error_code, std::size_t) {});
      });
      accept();
    });
  }

  const std::string page_ = "<html><body><p>elsewhere</p></body></html>";
  const std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(page_.size()) + "\r\n\r\n" + page_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// The program's page through WebKit's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER): a script the
// test sends runs in the page as the page's own scripts do.
class PageInspector {
 public:
  explicit PageInspector(std::uint16_t port) : server_(asio::ip::make_address("127.0.0.1"), port) {}

  // Connects to the page the inspector lists, once it lists one, within `limit`.
  bool connect(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> socket;
    while (!broken_ && !(socket = listed_page()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200ms);
    if (!socket) return false;
    ws_.emplace(io_);
    if (!op(10s, [&](auto h) { ws_->next_layer().async_connect(server_, h); })) return false;
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    if (!op(10s, [&](auto h) { ws_->async_handshake(host, *socket, h); })) return false;
    while (target_.empty())
      if (!next(20s)) return false;
    return true;
  }

  // The value of `expression` in the page, or none when the page does not answer within `limit`;
  // `gesture` runs it as in a click's handler, where the page may open windows.
  std::optional<Json> evaluate(const std::string& expression, bool gesture = false, std::chrono::milliseconds limit = 20s) {
    if (!ws_ || broken_) return std::nullopt;
    const int id = ++last_id_;
    const Json inner{{"id", id},
                     {"method", "Runtime.evaluate"},
                     {"params", {{"expression", expression}, {"returnByValue", true}, {"emulateUserGesture", gesture}}}};
    const std::string text =
        Json{{"id", id}, {"method", "Target.sendMessageToTarget"}, {"params", {{"targetId", target_}, {"message", inner.dump()}}}}
            .dump();
    if (!op(10s, [&](auto h) { ws_->async_write(asio::buffer(text), h); })) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!reply) return std::nullopt;
      if (reply->from_page && reply->message.value("id", -1) == id) {
        const Json r = reply->message.value("result", Json::object());
        if (r.value("wasThrown", false) || !r.contains("result")) return std::nullopt;
        return r["result"].value("value", Json());
      }
    }
    return std::nullopt;
  }

  // A command through the page's bridge, as the page's own code calls it: its answer, {"ok": true,
  // "value": …} or {"ok": false, "error": …}, or none when none came within `limit`.
  std::optional<Json> call(const std::string& command, const Json& args, std::chrono::milliseconds limit) {
    const std::string slot = "window.__testAnswers[" + std::to_string(++last_call_) + "]";
    if (evaluate("window.__testAnswers = window.__testAnswers || {}; window.__TOLVANE_BRIDGE__.invoke(" + Json(command).dump() + ", " + args.dump() +
                 ").then((value) => (" + slot + " = { ok: true, value }), (error) => (" + slot +
                 " = { ok: false, error: String(error?.message ?? JSON.stringify(error)) })); 'sent'") != Json("sent"))
      return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto answer = evaluate(slot + " ?? null");
      if (!answer) return std::nullopt;
      if (!answer->is_null()) return answer;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  template <class Start>
  bool op(std::chrono::milliseconds limit, Start start) {
    if (broken_) return false;
    auto result = run_for(io_, limit, std::move(start));
    if (!result) broken_ = true;
    return result && !*result;
  }

  // The inspector's socket path of the first page its target list names.
  std::optional<std::string> listed_page() {
    tcp::socket s(io_);
    if (!op(5s, [&](auto h) { s.async_connect(server_, h); })) return std::nullopt;  // nothing listens yet
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/", 11};
    request.set(beast::http::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    if (!op(5s, [&](auto h) { beast::http::async_write(s, request, h); }) ||
        !op(5s, [&](auto h) { beast::http::async_read(s, buffer, response, h); }))
      return std::nullopt;
    std::smatch m;
    const std::string body = response.body();
    if (!std::regex_search(body, m, std::regex(R"(/socket/\d+/\d+/WebPage)"))) return std::nullopt;
    return m.str();
  }

  // A message of the inspector's own, or one the page's target sent through it.
  struct Received {
    bool from_page = false;
    Json message;
  };
  std::optional<Received> next(std::chrono::milliseconds limit) {
    for (;;) {
      beast::flat_buffer buffer;
      if (!op(limit, [&](auto h) { ws_->async_read(buffer, h); })) return std::nullopt;
      Json m = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!m.is_object()) continue;
      const std::string method = m.value("method", "");
      if (method == "Target.targetCreated") {
        const Json info = m["params"].value("targetInfo", Json::object());
        if (info.value("type", "") == "page") target_ = info.value("targetId", "");
      }
      if (method == "Target.dispatchMessageFromTarget") {
        Json inner = Json::parse(m["params"].value("message", ""), nullptr, false);
        if (inner.is_object()) return Received{true, std::move(inner)};
        continue;
      }
      return Received{false, std::move(m)};
    }
  }

  asio::io_context io_;
  tcp::endpoint server_;
  std::optional<beast::websocket::stream<tcp::socket>> ws_;
  std::string target_;
  int last_id_ = 0;
  int last_call_ = 0;
  bool broken_ = false;
};

// WebKit's remote inspector in the program started next, on a port of the test's own.
struct InspectorServer {
  InspectorServer() {
    tolvane::test_support::HeldPort held;
    held.release();
    port = held.port();
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + held.text()).c_str(), 1);
  }
  ~InspectorServer() { ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER"); }
  InspectorServer(const InspectorServer&) = delete;
  InspectorServer& operator=(const InspectorServer&) = delete;
  std::uint16_t port = 0;
};

// Connects to the program's page once it shows the program's own address with its bridge.
bool reach_program_page(PageInspector& page, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!page.connect(limit)) return false;
  while (page.evaluate("window.__TOLVANE_BRIDGE__ ? location.href : ''") != Json("tolvane://localhost/")) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The program with WebKit's inspector and this test's xdg-open first on its PATH, which records
// every address it is handed.
class DesktopNavigation : public ReviewDesktopSetup {
 protected:
  DesktopNavigation() {
    const fs::path bin = tmp.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) old_path = path;
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  ~DesktopNavigation() override { ::setenv("PATH", old_path.c_str(), 1); }
  std::string opened() {
    std::ifstream in(opened_file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool opened_within(const std::string& url, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (opened().find(url + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  InspectorServer inspector;
  const fs::path opened_file = tmp.path / "opened";
  std::string old_path;
};

// The page leaves the program's pages by itself (as a link's default or a redirect would), for a
// site that answers and for one that does not, and asks for a window of its own: the window keeps
// its document (not the site's page, not WebKit's error page) and the opener gets every address.
TEST_F(DesktopNavigation, TheWindowKeepsTheProgramsPageAndTheOpenerGetsTheRest) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  OutsideSite site;
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\n";
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err() << "\n" << logs();
  PageInspector page(inspector.port);
  ASSERT_TRUE(reach_program_page(page, 60s)) << "the program's page with its bridge never came\n" << program.err();

  tolvane::test_support::HeldPort refusing;
  refusing.release();
  const std::string answered = site.url("/leave"), unanswered = "http://127.0.0.1:" + refusing.text() + "/nowhere",
                    window = site.url("/window"), targeted = site.url("/targeted");
  ASSERT_EQ(page.evaluate("window.__kept = 'kept'; 'set'"), Json("set"));
  for (const auto& url : {answered, unanswered}) {
    ASSERT_EQ(page.evaluate("location.href = '" + url + "'; 'sent'"), Json("sent"));
    EXPECT_TRUE(opened_within(url, 30s)) << url << "\n" << opened() << "\n" << logs();
  }
  // A new window asked for by a script and by a form with a target (as a link with one would).
  ASSERT_EQ(page.evaluate("window.open('" + window + "'); 'sent'", /*gesture=*/true), Json("sent"));
  EXPECT_TRUE(opened_within(window, 30s)) << opened() << "\n" << logs();
  ASSERT_EQ(page.evaluate("const f = document.createElement('form'); f.method = 'get'; f.target = '_blank';"
                          "f.action = '" + targeted + "'; document.body.append(f); f.submit(); f.remove(); 'sent'",
                          /*gesture=*/true),
            Json("sent"));
  EXPECT_TRUE(opened_within(targeted + "?", 30s)) << opened() << "\n" << logs();

  EXPECT_EQ(page.evaluate("[location.href, window.__kept, !!window.__TOLVANE_BRIDGE__].join(' ')"),
            Json("tolvane://localhost/ kept true"));
  EXPECT_EQ(shown_program_windows(), 1) << "a second window opened";
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}


// A settings patch through the page's bridge. The start-up's own configuration update refuses others
// while it runs ("configuration update is already running"): the patch is asked again until it has
// ended.
std::optional<Json> patch_settings(PageInspector& page, const Json& payload) {
  auto answer = page.call("patch_zelto_config", Json{{"payload", payload}}, 60s);
  for (int i = 0; i < 100 && answer && answer->dump().find("configuration update is already running") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
    answer = page.call("patch_zelto_config", Json{{"payload", payload}}, 60s);
  }
  return answer;
}

// How many processes that `parent` started run a program file named `name`.
int children_named(pid_t parent, const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (fs::path(program).filename() == name) ++count;
  }
  return count;
}

// The three files the program and its stand-ins read from the configuration folder are FIFOs: none
// of them is waited on, so the window shows, turning start with the system on answers (the task
// scheduler's stand-in refuses its store) and leaves no stand-in waiting, and SIGTERM ends the
// program as on any other start.
TEST_F(ReviewDesktopSetup, AuditFifosInPlaceOfTheFilesItReadsStopNothing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  const fs::path config = tmp.path / "config";
  const fs::path fifos[] = {config / "net.tolvane.vpn.app" / "window_state.json",
                            config / "tolvane-registry" / "HKEY_CURRENT_USER.json",
                            config / "tolvane-registry" / "TaskScheduler.json"};
  for (const auto& f : fifos) tolvane::test_support::make_fifo(f);
  fs::create_directories(home);
  std::ofstream(home / "zelto.yaml") << "language: en\n";
  InspectorServer inspector;
  // The task's definition names its user, as a login session sets it.
  const bool had_user = std::getenv("USER") != nullptr;
  if (!had_user) ::setenv("USER", "tolvane-tester", 1);
  Program program(data, {}, /*display=*/true);
  if (!had_user) ::unsetenv("USER");
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err() << "\n" << logs();
  EXPECT_TRUE(logged("the window state is not read", 30s)) << logs();

  PageInspector page(inspector.port);
  ASSERT_TRUE(reach_program_page(page, 60s)) << "the program's page with its bridge never came\n" << program.err();
  auto answer = patch_settings(page, {{"enable_auto_launch", true}});
  ASSERT_TRUE(answer.has_value()) << "turning start with the system on never answered\n" << logs();
  EXPECT_FALSE(answer->value("ok", true)) << answer->dump();
  EXPECT_NE(answer->dump().find("is not a regular file"), std::string::npos) << answer->dump() << "\n" << logs();
  EXPECT_EQ(children_named(program.pid(), "schtasks"), 0) << "a task-scheduler stand-in still waits";

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
}

// The lines of `text` that report an error or a critical fault: the log's level word and GLib's
// "-CRITICAL **" and "-ERROR **" lines.
std::string error_lines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" ERROR ") != std::string::npos || line.find("CRITICAL") != std::string::npos ||
        line.find("-ERROR **") != std::string::npos)
      out += line + "\n";
  return out;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A first start of the desktop shell as a new user's, on a display with a tray and a session bus of
// its own: nothing fails, so neither its output nor its log holds an ERROR or CRITICAL line. The
// desktop knows the program: GIO, asked as the user's other programs ask it, lists its entry as
// registered and default for both schemes; the scheme's entry and the login start validate and name
// the program's icon, which is in the user's theme; the window carries the icon for the window
// manager.
class DesktopKeptStart : public ReviewDesktopSetup {
 protected:
  // The machine's core-execution lock, temporary folder, process list and service manager are the
  // test's own: a core another run leaves on the machine is no fault of this start.
  static std::string made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir.string();
  }
  // A new user's home but for the mixed port, which is the test's own: the default one is any
  // program's on a shared machine, and a core that finds it taken fails, rightly with an ERROR.
  void own_mixed_port() {
    tolvane::test_support::HeldPort mixed;
    mixed.release();
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << mixed.text() << "\n";
    std::ofstream(home / "zelto.yaml") << "zelto_mixed_port: " << mixed.text() << "\n";
  }
  tolvane::test_support::ScopedEnv lock{"TOLVANE_LOCK_DIR", made(tmp.path / "lock")};
  tolvane::test_support::ScopedEnv temp{"TOLVANE_TEMP_DIR", made(tmp.path / "temp")};
  tolvane::test_support::ScopedEnv proc{"TOLVANE_PROC_DIR", made(tmp.path / "proc")};
  tolvane::test_support::ScopedEnv manager{"TOLVANE_SERVICE_MANAGER_DIR", made(tmp.path / "service-manager")};
};

TEST_F(DesktopKeptStart, TheDesktopShellStartsCleanAndTheDesktopKnowsTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs on a session bus of its own";
  // The tray is there before the program: its icon is docked as soon as it is made.
  TrayHost tray_host;
  ASSERT_TRUE(tray_host.shown(30s)) << "no tray host";
  own_mixed_port();
  InspectorServer inspector;
  const bool had_user = std::getenv("USER") != nullptr;
  if (!had_user) ::setenv("USER", "tolvane-tester", 1);
  Program program(data, {}, /*display=*/true);
  if (!had_user) ::unsetenv("USER");
  ASSERT_TRUE(logged("System tray created successfully", 60s)) << program.err() << "\n" << logs();
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err() << "\n" << logs();
  ASSERT_TRUE(logged("[Setup] start-up sequence done", 60s)) << logs();

  const fs::path config = tmp.path / "config", entry = data / "applications" / "tolvanevpn.desktop";
  const auto registered = [&] {
    return file_text(config / "mimeapps.list").find("clash-zelto=tolvanevpn.desktop") != std::string::npos;
  };
  ASSERT_TRUE(eventually(registered, 60s)) << "the schemes were never registered\n" << logs();
  const std::string desktop = "env XDG_DATA_HOME='" + data.string() + "' XDG_CONFIG_HOME='" + config.string() +
                              "' XDG_DATA_DIRS=/nonexistent XDG_CONFIG_DIRS=/nonexistent ";
  for (const std::string type : {"x-scheme-handler/clash", "x-scheme-handler/clash-zelto"}) {
    const std::string gio = tolvane::test_support::command_output(desktop + "gio mime " + type);
    EXPECT_TRUE(gio.substr(0, gio.find('\n')).ends_with(": tolvanevpn.desktop")) << gio;
    EXPECT_NE(gio.find("Registered applications:\n\ttolvanevpn.desktop"), std::string::npos) << gio;
  }
  EXPECT_NE(file_text(entry).find("\nIcon=tolvanevpn\n"), std::string::npos) << file_text(entry);
  const fs::path theme = data / "icons" / "hicolor";
  const fs::path png = theme / "32x32" / "apps" / "tolvanevpn.png";
  EXPECT_EQ(tolvane::test_support::command_output("identify -format %wx%h '" + png.string() + "'"), "32x32");
  EXPECT_NE(file_text(theme / "scalable" / "apps" / "tolvanevpn.svg").find("<svg"), std::string::npos);
  EXPECT_EQ(tolvane::test_support::command_output("desktop-file-validate '" + entry.string() + "'"), "");

  const std::string window = xdotool("search --onlyvisible --name '^TolvaneVPN$'");
  ASSERT_FALSE(window.empty());
  const std::string icon =
      tolvane::test_support::command_output("xprop -id " + window.substr(0, window.find('\n')) + " _NET_WM_ICON");
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);

  // Start with the system names the same icon.
  PageInspector page(inspector.port);
  ASSERT_TRUE(reach_program_page(page, 60s)) << "the program's page with its bridge never came\n" << program.err();
  const auto on = patch_settings(page, {{"enable_auto_launch", true}});
  ASSERT_TRUE(on.has_value()) << logs();
  EXPECT_TRUE(on->value("ok", false)) << on->dump() << "\n" << logs();
  // The user's task, or the admin task where the test runs as root: one entry either way.
  std::vector<fs::path> logins;
  for (const auto& e : fs::directory_iterator(config / "autostart")) logins.push_back(e.path());
  ASSERT_EQ(logins.size(), 1u) << logs();
  const fs::path login = logins.front();
  EXPECT_NE(file_text(login).find("\nIcon=tolvanevpn\n"), std::string::npos) << file_text(login);
  EXPECT_EQ(tolvane::test_support::command_output("desktop-file-validate '" + login.string() + "'"), "");
  const auto off = patch_settings(page, {{"enable_auto_launch", false}});
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->value("ok", false)) << off->dump();
  EXPECT_FALSE(fs::exists(login));

  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
  // A fault names its place: the whole output and log come with it.
  EXPECT_EQ(error_lines(program.out()), "") << program.out();
  EXPECT_EQ(error_lines(program.err()), "") << program.err() << "\n" << logs();
  EXPECT_EQ(error_lines(logs()), "") << logs();
}

// The page's commands run on the desktop shell's command thread, not on its main thread, where the
// windows belong: a command that looks for the main window (the profile switch, to tell the page of
// it; the inspector's toggle) asks the main thread for it, answers, and leaves the program running.
TEST_F(DesktopKeptStart, CommandsThatLookForTheWindowAnswerFromTheCommandThread) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
  own_mixed_port();
  InspectorServer inspector;
  Program program(data, {}, /*display=*/true);
  ASSERT_TRUE(within(60s, true)) << "the window never showed\n" << program.err() << "\n" << logs();
  PageInspector page(inspector.port);
  ASSERT_TRUE(reach_program_page(page, 60s)) << "the program's page with its bridge never came\n" << program.err();
  ASSERT_TRUE(logged("[Setup] start-up sequence done", 60s)) << logs();

  const auto created = page.call("create_profile", {{"item", {{"type", "local"}}}}, 60s);
  ASSERT_TRUE(created.has_value()) << program.err() << "\n" << logs();
  ASSERT_TRUE(created->value("ok", false)) << created->dump();
  const auto listed = page.call("get_profiles", Json::object(), 30s);
  ASSERT_TRUE(listed.has_value());
  const Json items = (*listed)["value"].value("items", Json::array());
  std::string uid;
  for (const auto& item : items)
    if (item.value("type", "") == "local") uid = item.value("uid", "");
  ASSERT_FALSE(uid.empty()) << listed->dump();
  // The first profile is current already; a switch to it runs the whole switch again.
  std::optional<Json> switched;
  for (int i = 0; i < 100; ++i) {
    switched = page.call("patch_profiles_config", {{"profiles", {{"current", uid}}}}, 60s);
    if (!switched || switched->dump().find("already") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(switched.has_value()) << "the switch never answered\n" << program.err() << "\n" << logs();
  EXPECT_TRUE(switched->value("ok", false)) << switched->dump() << "\n" << logs();

  for (int toggle = 0; toggle < 2; ++toggle) {
    const auto inspected = page.call("open_devtools", Json::object(), 30s);
    ASSERT_TRUE(inspected.has_value()) << "the inspector's toggle never answered\n" << program.err();
    EXPECT_TRUE(inspected->value("ok", false)) << inspected->dump();
  }
  EXPECT_TRUE(program.running()) << program.err();
  EXPECT_EQ(page.evaluate("location.href"), Json("tolvane://localhost/"));

  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait(30s).has_value()) << "still running after SIGTERM\n" << program.err();
  EXPECT_EQ(program.wait(0s), 0) << program.err();
  EXPECT_EQ(program.err().find("called off its owner's thread"), std::string::npos) << program.err();
}

}  // namespace
