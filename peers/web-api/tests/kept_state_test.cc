// What the stand-in web API keeps across its runs: its kept document taken up by a new one, the
// documents that are not its own refused, a damaged file in its folder moved aside before anything
// is saved over it, and the program started again on its port at once while a client still holds a
// connection to the one that ended.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/runtime/manual-clock.h"
#include "libs/test-support/temp-dir.h"
#include "peers/core/tests/raw-client.h"
#include "peers/web-api/state-folder.h"
#include "peers/web-api/tests/api-answers.h"
#include "peers/web-api/tests/standin-process.h"
#include "platform/security/unique-fd.h"

namespace tolvane::peers::web_api {
namespace {

namespace fs = std::filesystem;
using core::testing::connect_tcp;
using core::testing::http_request;
using test_support::read_file;
using test_support::TempDir;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct KeptWebApiState : testing::ApiAnswers {
  // The stand-in as a new run finds it: a fresh one that takes up what this one kept.
  void restart() {
    const Json kept = api.kept();
    api = WebApi({{kPort, PortRole::Serves}});
    auto taken = api.restore(kept);
    ASSERT_TRUE(taken) << taken.error().full();
    // Taken up unchanged, so a run that changes nothing writes nothing.
    EXPECT_EQ(api.kept(), kept);
  }
  std::string reset_code(const std::string& email) {
    return Json::parse(api.answer(kPort, Request{.method = "GET", .target = "/test/codes"}).body).value(email, "");
  }
};

TEST_F(KeptWebApiState, ARestartedStandInKnowsItsAccountsSignInsAndOrdersAndKeepsNoSecretInTheClear) {
  Json registered = post("passport_register", "email=new%40tolvane.test&password=newcomer-pass&invite_code=", "");
  ASSERT_EQ(registered["status"], 200);
  const std::string newcomer = registered["data"]["api_auth"];
  ASSERT_EQ(test("/test/account", Json{{"email", "new@tolvane.test"}, {"balance", 100}})["status"], 200);
  const std::string paid = post("order_createOrder", "plan_id=3&price_type=month", newcomer)["data"]["trade_no"];
  ASSERT_EQ(post("order_payOrder", "trade_no=" + paid + "&payment_method=1", newcomer)["data"]["is_paied"], true);
  const std::string valid = sign_in("valid%40tolvane.test");
  const std::string pending = post("order_createOrder", "plan_id=4&price_type=month", valid)["data"]["trade_no"];
  ASSERT_EQ(post("forget_sendCode", "email=user%40tolvane.test", "")["status"], 200);
  ASSERT_EQ(post("forget_resetPassword", "email=user%40tolvane.test&email_code=" + reset_code("user@tolvane.test") + "&password=changed-pass", "")["status"],
            200);
  const std::string revoked = sign_in("valid95%40tolvane.test");
  test("/test/revoke", Json{{"email", "valid95@tolvane.test"}});
  const std::string sub_token = get("user_getSubscribe", newcomer)["data"]["token"];

  const std::string kept = api.kept().dump();
  for (const std::string& secret : {std::string("newcomer-pass"), std::string("changed-pass"), newcomer, valid, revoked})
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;

  restart();
  // The newcomer's plan, paid with the balance, and the order that paid it.
  Json page = get("user_getPageData&is_login=1", newcomer)["data"];
  EXPECT_EQ(page["plan_id"], 3);
  EXPECT_EQ(page["account_balance"], 0.0);
  EXPECT_EQ(get("user_getSubscribe", newcomer)["data"]["token"], sub_token);
  Json orders = get("order_getList", newcomer)["data"]["list"];
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["trade_no"], paid);
  EXPECT_EQ(orders[0]["status"], 3);
  // The other account's unpaid order is still the one to pay.
  EXPECT_EQ(get("cart_getData&plan_id=4&price_type=month", valid)["data"]["nopay_trade_no"], pending);
  // Passwords as they were changed, and sign-ins as they were ended.
  EXPECT_EQ(get("user_getInfo", revoked)["status"], 401);
  EXPECT_EQ(sign_in("user%40tolvane.test"), "");
  EXPECT_NE(sign_in("user%40tolvane.test", "changed-pass"), "");
  EXPECT_NE(sign_in("new%40tolvane.test", "newcomer-pass"), "");
  // Numbers go on from where they stood: a new order takes no kept order's number.
  ASSERT_EQ(post("order_cancelOrder", "trade_no=" + pending, valid)["status"], 200);
  const std::string next = post("order_createOrder", "plan_id=4&price_type=month", valid)["data"]["trade_no"];
  EXPECT_NE(next, pending);
  EXPECT_NE(next, paid);
}

TEST_F(KeptWebApiState, RefusesADocumentThatIsNotItsOwnAndKeepsTheBuiltInAccounts) {
  ASSERT_EQ(post("passport_register", "email=gone%40tolvane.test&password=gone-pass-1&invite_code=", "")["status"], 200);
  const std::string auth = sign_in("gone%40tolvane.test", "gone-pass-1");
  ASSERT_EQ(test("/test/account", Json{{"email", "gone@tolvane.test"}, {"balance", 500}})["status"], 200);
  ASSERT_EQ(post("order_createOrder", "plan_id=3&price_type=month", auth)["status"], 200);
  const Json good = api.kept();
  // The account registered above comes first: the seeded addresses sort after "gone@".
  ASSERT_EQ(good["accounts"][0]["email"], "gone@tolvane.test");

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"a list in place of the document", [](Json& d) { d = Json::array(); }},
      {"another format", [](Json& d) { d["format"] = 2; }},
      {"no accounts", [](Json& d) { d.erase("accounts"); }},
      {"a balance as text", [](Json& d) { d["accounts"][0]["balance"] = "12.50"; }},
      {"a plan id as a fraction", [](Json& d) { d["accounts"][0]["plan_id"] = 3.5; }},
      {"a password in the clear", [](Json& d) { d["accounts"][0]["password_hash"] = "gone-pass-1"; }},
      {"an address twice", [](Json& d) { d["accounts"].push_back(d["accounts"][0]); }},
      {"a sign-in of no account", [](Json& d) { d["sessions"][0]["email"] = "nobody@tolvane.test"; }},
      {"a sign-in issued past the serial", [](Json& d) { d["sessions"][0]["issued"] = d["serial"].get<unsigned long>() + 1; }},
      {"an order of a plan the shop does not list", [](Json& d) { d["orders"][0]["plan_id"] = 99; }},
      {"an order in no known state", [](Json& d) { d["orders"][0]["status"] = 7; }},
      {"a negative price", [](Json& d) { d["orders"][0]["price"] = -100; }},
  };
  for (const Case& c : cases) {
    Json doc = good;
    c.edit(doc);
    WebApi fresh({{kPort, PortRole::Serves}});
    auto taken = fresh.restore(doc);
    ASSERT_FALSE(taken) << c.what;
    EXPECT_FALSE(taken.error().full().empty()) << c.what;
    // Nothing of the document was taken: the built-in accounts, and no trace of the other one.
    api = std::move(fresh);
    EXPECT_NE(sign_in("valid%40tolvane.test"), "") << c.what;
    EXPECT_EQ(sign_in("gone%40tolvane.test", "gone-pass-1"), "") << c.what;
  }
}

TEST_F(KeptWebApiState, AnAccountsOldestSignInEndsPastItsLimit) {
  const std::string first = sign_in("valid%40tolvane.test");
  const std::string other = sign_in("user%40tolvane.test");
  std::string last;
  for (std::size_t i = 0; i < WebApi::kSessionsPerAccount; ++i) last = sign_in("valid%40tolvane.test");
  EXPECT_EQ(get("user_getInfo", first)["status"], 401);
  EXPECT_EQ(get("user_getInfo", last)["status"], 200);
  EXPECT_EQ(get("user_getInfo", other)["status"], 200);
  EXPECT_EQ(api.kept()["sessions"].size(), WebApi::kSessionsPerAccount + 1);
}

struct KeptStateFolder : ::testing::Test {
  TempDir tmp{"tvn-kept"};
  fs::path dir = tmp.path / "web-api";
  // The time stamp of the copies: 2026-01-01T00:00:00Z, and it does not move.
  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Clock> previous = set_clock(manual);
  ~KeptStateFolder() override { set_clock(previous); }
};

TEST_F(KeptStateFolder, ADamagedFileIsMovedAsideWithItsBytesBeforeAnythingIsSaved) {
  auto opened = StateFolder::open(dir);
  ASSERT_TRUE(opened && *opened);
  StateFolder& folder = **opened;
  const fs::path elsewhere = tmp.path / "elsewhere.json";
  write_text(elsewhere, R"({"format": 1})");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string bytes;  // what the copy must hold; empty for one that is no regular file
  };
  const std::string truncated = R"({"format": 1, "serial": 4, "accounts": [{"email")";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"a truncated document", [&](const fs::path& p) { write_text(p, truncated); }, truncated},
      {"a page in place of JSON", [](const fs::path& p) { write_text(p, "<html>"); }, "<html>"},
      {"a document nested past the limit", [&](const fs::path& p) { write_text(p, deep); }, deep},
      {"a file over the size limit",
       [](const fs::path& p) {
         write_text(p, "");
         fs::resize_file(p, StateFolder::kMaxBytes + 1);
       },
       ""},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.make(folder.file());
    auto loaded = folder.load();
    EXPECT_FALSE(loaded) << c.what;
    auto aside = folder.keep_aside();
    ASSERT_TRUE(aside) << c.what << ": " << aside.error().full();
    // Every copy of the same second has a name of its own: an earlier one is never replaced.
    EXPECT_EQ(aside->filename(), "state.json.bad-20260101-000000" + (i == 0 ? std::string() : "-" + std::to_string(i))) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.file()))) << c.what;
    if (!c.bytes.empty()) { EXPECT_EQ(read_file(*aside), c.bytes) << c.what; }
  }
  EXPECT_EQ(read_file(elsewhere), R"({"format": 1})");
  EXPECT_EQ(fs::file_size(dir / "state.json.bad-20260101-000000-3"), StateFolder::kMaxBytes + 1);

  // The next save writes a file of its own, for this user alone, and reads back.
  auto saved = folder.save(Json{{"format", 1}, {"serial", 7}});
  ASSERT_TRUE(saved) << saved.error().full();
  struct stat st {};
  ASSERT_EQ(::stat(folder.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = folder.load();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((**again)["serial"], 7);
}

TEST_F(KeptStateFolder, OneStandInHoldsTheFolderAtATime) {
  auto first = StateFolder::open(dir);
  ASSERT_TRUE(first && *first);
  auto second = StateFolder::open(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = StateFolder::open(dir);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

// The program, as `make run` starts it: a port and a folder of its own.
struct KeptWebApiProgram : ::testing::Test {
  TempDir tmp{"tvn-kept-run"};
  fs::path dir = tmp.path / "web-api";

  static Json call(std::uint16_t port, const std::string& action, const std::string& form = "", const std::string& auth = "") {
    // The stand-in reads a POST body as a form whatever its declared type.
    const std::string headers = auth.empty() ? "" : "Authorization: " + auth + "\r\n";
    auto reply = http_request(connect_tcp(port), form.empty() ? "GET" : "POST", "/v2/api.php?_action=" + action, headers, form);
    return Json::parse(reply.body, nullptr, false);
  }
};

TEST_F(KeptWebApiProgram, StartsAgainOnItsPortAtOnceWhileAClientHoldsAConnectionAndKnowsItsSignIns) {
  std::uint16_t port = 0;
  std::string auth;
  platform::security::UniqueFd held;
  {
    testing::StandInProcess first({"--port", "0", "--state-dir", dir.string()});
    auto ports = first.ports();
    ASSERT_EQ(ports.size(), 1u);
    port = ports[0];
    Json registered = call(port, "passport_register", "email=kept%40tolvane.test&password=kept-pass-1&invite_code=");
    ASSERT_EQ(registered["status"], 200) << registered.dump();
    auth = registered["data"]["api_auth"];
    // A client that keeps its connection after an answer, as the page's browser does; the stand-in
    // ends under it, so its side of the connection is the one still closing.
    held.reset(connect_tcp(port));
    ASSERT_EQ(core::testing::http_request_kept_open(held.get(), "GET", "/v2/config.php?r=1").status, 200);
    EXPECT_EQ(first.end(), 0);
  }
  testing::StandInProcess second({"--port", std::to_string(port), "--state-dir", dir.string()}, tmp.path / "second.err");
  ASSERT_EQ(second.ports(), std::vector<std::uint16_t>{port}) << read_file(tmp.path / "second.err");
  EXPECT_EQ(call(port, "user_getInfo", "", auth)["data"]["email"], "kept@tolvane.test");
  EXPECT_EQ(call(port, "passport_login", "email=kept%40tolvane.test&password=kept-pass-1")["status"], 200);
  // While it runs, another stand-in on the same folder is refused and says why.
  testing::StandInProcess third({"--port", "0", "--state-dir", dir.string()}, tmp.path / "third.err");
  EXPECT_EQ(third.wait(), 3);
  EXPECT_NE(read_file(tmp.path / "third.err").find("another stand-in web API keeps its state in " + dir.string()), std::string::npos);
  held.reset();
  EXPECT_EQ(second.end(), 0);
}

TEST_F(KeptWebApiProgram, RefusesAPortAnotherProgramListensOn) {
  // Whether or not that program asked to share its address, a listener's port stays its own.
  for (int reuse : {0, 1}) {
    platform::security::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    ASSERT_GE(fd, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const fs::path errors = tmp.path / ("taken-" + std::to_string(reuse) + ".err");
    testing::StandInProcess program({"--port", port, "--state-dir", dir.string()}, errors);
    EXPECT_EQ(program.wait(), 2) << reuse;
    EXPECT_NE(read_file(errors).find("cannot listen on 127.0.0.1:" + port + ": Address already in use"), std::string::npos) << read_file(errors);
  }
}

TEST_F(KeptWebApiProgram, SaysWhenItsKeptStateIsDamagedAndStartsFromTheBuiltInAccounts) {
  const std::string damaged = R"({"format": 1, "serial": 9, "accounts": [)";
  fs::create_directories(dir);
  write_text(dir / "state.json", damaged);
  testing::StandInProcess program({"--port", "0", "--state-dir", dir.string()}, tmp.path / "program.err");
  auto ports = program.ports();
  ASSERT_EQ(ports.size(), 1u) << read_file(tmp.path / "program.err");
  const std::string said = read_file(tmp.path / "program.err");
  EXPECT_NE(said.find("the kept state " + (dir / "state.json").string() + " cannot be used"), std::string::npos) << said;
  EXPECT_NE(said.find("it is kept aside as " + (dir / "state.json.bad-").string()), std::string::npos) << said;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("state.json.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  // The built-in accounts answer, and the next change is kept in a new file.
  EXPECT_EQ(call(ports[0], "passport_login", "email=valid%40tolvane.test&password=password1")["status"], 200);
  Json kept = Json::parse(read_file(dir / "state.json"), nullptr, false);
  EXPECT_EQ(kept["format"], 1);
  EXPECT_EQ(kept["sessions"].size(), 1u);
  EXPECT_EQ(program.end(), 0);
}

}  // namespace
}  // namespace tolvane::peers::web_api
