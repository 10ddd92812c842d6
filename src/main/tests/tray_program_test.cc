// The program as a process with the headless shell's test switch: tray choices, icon clicks and
// global-shortcut presses injected as the desktop's user would make them, their effects read back
// from the recorded tray, window, shortcuts and notifications.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "libs/test-support/temp-dir.h"
#include "libs/transport/http-client.h"
#include "src/main/tests/program-process.h"

namespace tolvane::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The test routes of one started program.
class TestRoutes {
 public:
  explicit TestRoutes(test_support::Program& program) {
    EXPECT_TRUE(program.says("token=")) << program.err();
    const std::string out = program.out();
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\S*token=([A-Za-z0-9_\-]+))")))
      port_ = m[1].str(), token_ = m[2].str();
  }
  // The answer's status and its JSON body.
  std::pair<unsigned, Json> call(const std::string& method, const std::string& route) {
    boost::asio::io_context io;
    transport::TcpSocket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))}, ec);
    if (ec) return {0, Json(ec.message())};
    transport::Request req;
    req.method = method;
    req.target = route + (route.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    req.fields.set("Host", "127.0.0.1:" + port_);
    std::string carry;
    if (!transport::write_request_now(socket, req)) return {0, Json("not sent")};
    auto res = transport::read_response_now(socket, carry);
    if (!res) return {0, Json(res.error().message())};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  Json get(const std::string& route) { return call("GET", route).second; }
  unsigned post(const std::string& route) { return call("POST", route).first; }
  [[nodiscard]] bool ready() const { return !port_.empty(); }

 private:
  std::string port_, token_;
};

// Whether `done` holds within `limit` (real time: another process acts).
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const Json* item(const Json& menu, const std::string& id) {
  for (const auto& i : menu) {
    if (i.value("id", "") == id) return &i;
    if (i.contains("children"))
      if (const Json* found = item(i["children"], id)) return found;
  }
  return nullptr;
}

bool checked(TestRoutes& routes, const std::string& id) {
  const Json* i = nullptr;
  Json tray = routes.get("/test/tray");
  return tray.is_object() && (i = item(tray["menu"], id)) && i->value("checked", false);
}

std::vector<std::string> notification_titles(TestRoutes& routes) {
  std::vector<std::string> out;
  for (const auto& n : routes.get("/test/notifications")) out.push_back(n.value("title", ""));
  return out;
}

// The program's own folders for its core, below `root`, for as long as this lives.
class PrivateFolders {
 public:
  explicit PrivateFolders(const fs::path& root) {
    for (const char* name : kNames) {
      fs::create_directories(root / name);
      ::setenv(name, (root / name).c_str(), 1);
    }
    ::setenv("TOLVANE_HEADLESS_TEST_SWITCH", "1", 1);
  }
  ~PrivateFolders() {
    for (const char* name : kNames) ::unsetenv(name);
    ::unsetenv("TOLVANE_HEADLESS_TEST_SWITCH");
  }

 private:
  static constexpr const char* kNames[] = {"TOLVANE_RUNTIME_DIR", "TOLVANE_LOCK_DIR", "TOLVANE_TEMP_DIR",
                                           "TOLVANE_PROC_DIR", "TOLVANE_SERVICE_MANAGER_DIR"};
};

class TrayProgram : public ::testing::Test {
 protected:
  void start(const std::string& zelto) {
    fs::create_directories(home);
    std::ofstream(home / "zelto.yaml") << zelto;
    program.emplace(data, std::vector<std::string>{});
    routes.emplace(*program);
    ASSERT_TRUE(routes->ready()) << program->out();
    // The start-up's tray step has built the menu.
    ASSERT_TRUE(within(60s, [&] { return item(routes->get("/test/tray").value("menu", Json::array()), "tray_dashboard"); }))
        << routes->get("/test/tray").dump() << "\n" << program->err();
  }
  Json window() { return routes->get("/test/window"); }
  bool logged(const std::string& text) { return test_support::home_logged(home, text, 30s); }
  // Window operations closer than 625 ms apart are refused as one: the next one waits past that.
  static void past_window_gap() { std::this_thread::sleep_for(700ms); }

  test_support::TempDir tmp{"tvn-tray-program"};
  PrivateFolders folders{tmp.path};
  const fs::path data = tmp.path / "data";
  const fs::path home = data / "net.tolvane.vpn.desktop";
  std::optional<test_support::Program> program;
  std::optional<TestRoutes> routes;
};

TEST_F(TrayProgram, MenuChoicesIconClicksAndHotkeysActOnTheProgram) {
  start("language: en\nhotkeys:\n  - open_or_close_dashboard,Ctrl+Alt+D\n");
  ASSERT_TRUE(window().value("exists", false)) << window().dump();
  EXPECT_FALSE(window().value("visible", true)) << "hidden until a page has loaded";
  const Json keys = routes->get("/test/shortcuts");
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_TRUE(keys[0].get<std::string>().starts_with("Control+Alt+KeyD")) << keys.dump();

  // The dashboard item brings the window forward.
  ASSERT_EQ(routes->post("/test/tray/menu?id=tray_dashboard"), 200u);
  ASSERT_TRUE(within(30s, [&] { return window().value("visible", false); })) << window().dump();

  // The hotkey toggles it away again, with its notification.
  past_window_gap();
  ASSERT_EQ(routes->post("/test/shortcut/press?key=Ctrl%2BAlt%2BD"), 200u);
  ASSERT_EQ(routes->post("/test/shortcut/release?key=Ctrl%2BAlt%2BD"), 200u);
  ASSERT_TRUE(within(30s, [&] { return !window().value("visible", true); })) << window().dump();
  EXPECT_TRUE(within(30s, [&] { return notification_titles(*routes).size() == 1; }));
  EXPECT_EQ(routes->post("/test/shortcut/press?key=Ctrl%2BAlt%2BX"), 404u);

  // Lightweight mode from the menu: the window goes, the item is checked.
  ASSERT_EQ(routes->post("/test/tray/menu?id=tray_lightweight_mode"), 200u);
  ASSERT_TRUE(within(30s, [&] { return !window().value("exists", true); })) << window().dump();
  EXPECT_TRUE(within(30s, [&] { return checked(*routes, "tray_lightweight_mode"); })) << routes->get("/test/tray").dump();

  // A left click on the icon leaves it and brings the window back.
  past_window_gap();
  ASSERT_EQ(routes->post("/test/tray/press?button=left"), 200u);
  ASSERT_EQ(routes->post("/test/tray/release?button=left"), 200u);
  ASSERT_TRUE(within(30s, [&] { return window().value("exists", false); })) << window().dump();
  EXPECT_TRUE(logged("轻量模式已关闭")) << test_support::home_logs(home);
  EXPECT_TRUE(within(30s, [&] { return !checked(*routes, "tray_lightweight_mode"); }));

  // The close button hides the window; the program goes on.
  ASSERT_EQ(routes->call("POST", "/test/window/close").second, (Json{{"exists", true}}));
  EXPECT_FALSE(window().value("visible", true));

  // The exit item quits the program.
  std::this_thread::sleep_for(350ms);  // past the tray's 300 ms between two choices
  ASSERT_EQ(routes->post("/test/tray/menu?id=tray_exit"), 200u);
  EXPECT_EQ(program->wait(60s), 0) << program->err();
}

}  // namespace
}  // namespace tolvane::main
