// The stand-in web API: its answers called directly, and the program as the account section meets
// it, a process on loopback ports.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/core/tests/raw-client.h"
#include "peers/web-api/tests/standin-process.h"
#include "peers/web-api/web-api.h"

namespace tolvane::peers::web_api {
namespace {

// Numbers for the role table alone: the fixture calls answer() directly, so nothing listens on
// them.
constexpr std::uint16_t kServes = 4001, kBadBase = 4002, kBadConfig = 4003;

struct WebApiAnswers : ::testing::Test {
  WebApi api{{{kServes, PortRole::Serves}, {kBadBase, PortRole::BadBase}, {kBadConfig, PortRole::BadConfig}}};

  Answer get(const std::string& target, const std::string& auth = "", std::uint16_t port = kServes) {
    // An empty auth stands for a request without the header, which the record keeps apart from a
    // header that is present.
    Request r{.method = "GET", .target = target, .authorization = auth, .has_authorization = !auth.empty()};
    return api.answer(port, r);
  }
  Answer post(const std::string& action, const std::string& form, const std::string& auth = "") {
    // The action travels in the query and the form in the body, and route() merges the two. The
    // form is spliced in as it stands, so callers percent-encode it: %40 for @.
    Request r{.method = "POST", .target = "/v2/api.php?_action=" + action, .body = form, .authorization = auth,
              .content_type = "application/x-www-form-urlencoded", .has_authorization = !auth.empty()};
    return api.answer(kServes, r);
  }
  static Json body(const Answer& a) { return Json::parse(a.body); }
  // Works for accounts that still have the shared seeded password. A refused sign-in has null
  // data, and converting the missing api_auth to a string then throws, which fails the test at
  // that point.
  std::string sign_in(const std::string& email) {
    Answer a = post("passport_login", "email=" + email + "&password=password1");
    return body(a)["data"]["api_auth"];
  }
};

// The two bad roles fail at different steps: BadBase already answers config.php without app_name,
// while BadConfig passes that and then leaves app_url out of config_getConfig. The kBadConfig
// lines check both halves, so a role that broke too much would show as well.
TEST_F(WebApiAnswers, PortRolesFailTheirCheckAndTheServingPortPassesBoth) {
  EXPECT_NE(get("/v2/config.php?r=1").body.find("\"app_name\""), std::string::npos);
  EXPECT_EQ(get("/v2/config.php?r=1", "", kBadBase).body.find("app_name"), std::string::npos);
  EXPECT_NE(get("/v2/config.php?r=1", "", kBadConfig).body.find("app_name"), std::string::npos);
  EXPECT_NE(get("/v2/api.php?_action=config_getConfig").body.find("app_url"), std::string::npos);
  EXPECT_EQ(get("/v2/api.php?_action=config_getConfig", "", kBadConfig).body.find("app_url"), std::string::npos);
  Json doc = body(get("/v2/config.php?r=1"));
  for (const char* link : {"home_url", "user_url", "kefu_url", "download_url", "cn_sub_url"})
    EXPECT_TRUE(doc[link].get<std::string>().starts_with("http://127.0.0.1:4001/")) << link;
  // The placeholders must arrive unexpanded, since filling in the address and token is left to the
  // reader of the document.
  EXPECT_NE(doc["kefu_url"].get<std::string>().find("{$email}"), std::string::npos);
  EXPECT_NE(doc["cn_sub_url"].get<std::string>().find("{$token}"), std::string::npos);
}

TEST_F(WebApiAnswers, SignInRegistrationAndResetFollowTheAccounts) {
  // The status compared here is the one inside the JSON body. The HTTP status of a refused action
  // is still 200.
  EXPECT_EQ(body(post("passport_login", "email=valid%40tolvane.test&password=wrong"))["status"], 400);
  std::string auth = sign_in("valid%40tolvane.test");
  EXPECT_FALSE(auth.empty());
  // Registration: a listed domain, a taken address refused, the invitation code recorded.
  EXPECT_EQ(body(post("passport_register", "email=new%40other.test&password=12345678&invite_code="))["status"], 400);
  // The domain is a listed one, so this 400 comes from the address being taken and not from the
  // domain check before it.
  EXPECT_EQ(body(post("passport_register", "email=valid%40tolvane.test&password=12345678&invite_code="))["status"], 400);
  Json reg = body(post("passport_register", "email=new%40mail.tolvane.test&password=12345678&invite_code="));
  EXPECT_EQ(reg["status"], 200);
  EXPECT_EQ(body(get("/v2/api.php?_action=user_getSubscribe", reg["data"]["api_auth"]))["data"]["plan_id"], 0);
  // Reset: the code the tests read back sets the new password.
  EXPECT_EQ(body(post("forget_sendCode", "email=nobody%40tolvane.test"))["status"], 400);
  EXPECT_EQ(body(post("forget_sendCode", "email=valid%40tolvane.test"))["status"], 200);
  // The codes are keyed by the decoded address, hence a plain @ here and %40 in the forms.
  std::string code = body(get("/test/codes"))["valid@tolvane.test"];
  // A wrong code must leave the stored one in place, because the next line uses it successfully.
  EXPECT_EQ(body(post("forget_resetPassword", "email=valid%40tolvane.test&email_code=x&password=newpass99"))["status"], 400);
  EXPECT_EQ(body(post("forget_resetPassword", "email=valid%40tolvane.test&email_code=" + code + "&password=newpass99"))["status"], 200);
  EXPECT_EQ(body(post("passport_login", "email=valid%40tolvane.test&password=newpass99"))["status"], 200);
}

TEST_F(WebApiAnswers, AccountActionsRefuseAMissingOrRevokedToken) {
  std::string auth = sign_in("valid95%40tolvane.test");
  // The page data needs is_login=1 to count as an account action. Without it the signed-out page
  // is returned with status 200 and the 401 check below would fail.
  for (const char* action : {"user_getSubscribe", "user_getInfo", "user_getPageData&is_login=1"}) {
    EXPECT_EQ(body(get(std::string("/v2/api.php?_action=") + action, auth))["status"], 200) << action;
    EXPECT_EQ(body(get(std::string("/v2/api.php?_action=") + action))["status"], 401) << action;
  }
  Json page = body(get("/v2/api.php?_action=user_getPageData&is_login=1", auth))["data"];
  EXPECT_EQ(page["plan_used_rate"], 95);
  EXPECT_EQ(page["commission_balance"], 8.8);
  // Revoking drops the account's sessions but not the account, so the same token that worked in
  // the loop is refused on the next line.
  EXPECT_EQ(api.answer(kServes, Request{.method = "POST", .target = "/test/revoke", .body = R"({"email":"valid95@tolvane.test"})"}).status, 200u);
  EXPECT_EQ(body(get("/v2/api.php?_action=user_getInfo", auth))["status"], 401);
  // Signed out, the page data is the invitation only.
  EXPECT_EQ(body(get("/v2/api.php?_action=user_getPageData&is_login=0"))["data"]["plan_id"], 0);
}

TEST_F(WebApiAnswers, PlanStatesOfTheSeededAccounts) {
  // email holds the part before the @; the loop adds the encoded domain. The flags are exclusive
  // between expired and runout, so each row shows one cause of an unusable plan or none.
  struct Case {
    const char* email;
    int plan_id;
    bool trial, expired, runout;
  };
  for (const Case& c : {Case{"none", 0, false, false, false}, Case{"trial-expired", 1, true, true, false},
                        Case{"trial-runout", 1, true, false, true}, Case{"paid-expired", 3, false, true, false},
                        Case{"paid-runout", 3, false, false, true}, Case{"valid", 3, false, false, false},
                        Case{"valid95", 4, false, false, false}}) {
    Json sub = body(get("/v2/api.php?_action=user_getSubscribe", sign_in(std::string(c.email) + "%40tolvane.test")))["data"];
    EXPECT_EQ(sub["plan_id"], c.plan_id) << c.email;
    EXPECT_EQ(sub["is_plan_try"], c.trial) << c.email;
    EXPECT_EQ(sub["is_plan_expire"], c.expired) << c.email;
    EXPECT_EQ(sub["is_plan_runout"], c.runout) << c.email;
  }
}

TEST_F(WebApiAnswers, SubscriptionsAndTheirKnobs) {
  std::string token = body(get("/v2/api.php?_action=user_getSubscribe", sign_in("valid%40tolvane.test")))["data"]["token"];
  // The default user agent is a browser's, which the refuse_backend_download knob lets through;
  // the refusal is tried by passing an agent that starts with clash-zelto.
  auto own = [&](const std::string& ua = "Mozilla/5.0") {
    return api.answer(kServes, Request{.method = "GET", .target = "/v2/sbs.php?tk=" + token, .user_agent = ua});
  };
  auto second = [&](const std::string& ua = "Mozilla/5.0") {
    return api.answer(kServes, Request{.method = "GET", .target = "/sub/" + token, .user_agent = ua});
  };
  EXPECT_NE(own().body.find("proxies:"), std::string::npos);
  EXPECT_NE(second().body.find("proxies:"), std::string::npos);
  EXPECT_EQ(get("/v2/sbs.php?tk=nope").status, 404u);
  auto knobs = [&](const std::string& json) {
    EXPECT_EQ(api.answer(kServes, Request{.method = "POST", .target = "/test/knobs", .body = json}).status, 200u);
  };
  knobs(R"({"default_sub_fails":true})");
  EXPECT_EQ(own().body.find("proxies"), std::string::npos);
  EXPECT_NE(second().body.find("proxies:"), std::string::npos);
  // Each post replaces the whole set of knobs, so default_sub_fails has to be repeated here to
  // stay on, and the post after this one turns both failures off by not naming them.
  knobs(R"({"default_sub_fails":true,"second_sub_fails":true})");
  EXPECT_EQ(second().body.find("proxies"), std::string::npos);
  knobs(R"({"refuse_backend_download":true})");
  EXPECT_EQ(own("clash-zelto/v2.0.0").status, 403u);
  EXPECT_EQ(second("clash-zelto/v2.0.0").status, 403u);
  EXPECT_NE(own().body.find("proxies:"), std::string::npos);
  knobs(R"({"stall":["passport_login"],"status_500":["site_getData"],"not_json":["user_getInfo"]})");
  // Stalling is a flag on the returned Answer, so this direct call comes back at once. The empty
  // form does not matter, as the knob is looked at before the action runs.
  EXPECT_TRUE(post("passport_login", "").stall);
  EXPECT_EQ(get("/v2/api.php?_action=site_getData").status, 500u);
  // No token is sent, yet the answer is the broken page and not a 401 document: the knob comes
  // before the sign-in check.
  Answer odd = get("/v2/api.php?_action=user_getInfo");
  EXPECT_EQ(odd.status, 200u);
  EXPECT_TRUE(Json::parse(odd.body, nullptr, false).is_discarded());
  // A number cannot become a set of names, so the conversion throws and the route turns that into
  // a 400.
  EXPECT_EQ(api.answer(kServes, Request{.method = "POST", .target = "/test/knobs", .body = R"({"stall":3})"}).status, 400u);
}

TEST_F(WebApiAnswers, RecordsEveryRequestAndAdmitsOnlyTheProgramsOrigins) {
  // The password tests the order of parsing: pairs are split at & first and decoded after, so
  // p%26q+r stays one value and becomes "p&q r".
  post("passport_login", "email=a%40b.c&password=p%26q+r", "tok en");
  get("/v2/api.php?_action=cart_getData&plan_id=3&user_email=null");
  Json rec = body(get("/test/record"));
  // Two entries, not three: requests under /test/ are left out of the record, including the one
  // that reads it.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["form"], (Json{{"email", "a@b.c"}, {"password", "p&q r"}}));
  EXPECT_EQ(rec[0]["authorization"], "tok en");
  EXPECT_EQ(rec[1]["authorization"], nullptr);
  EXPECT_EQ(rec[1]["query_text"], "_action=cart_getData&plan_id=3&user_email=null");
  EXPECT_EQ(rec[1]["query"]["user_email"], "null");

  // True when the answer echoes this exact origin and, for OPTIONS, is also a 204. An answer
  // without the header gives false.
  auto allowed = [&](const std::string& origin, const std::string& method = "GET") {
    Answer a = api.answer(kServes, Request{.method = method, .target = "/v2/api.php?_action=user_getInfo", .origin = origin});
    for (auto& [name, value] : a.headers)
      if (name == "Access-Control-Allow-Origin") return value == origin && (method != "OPTIONS" || a.status == 204);
    return false;
  };
  EXPECT_TRUE(allowed("tolvane://localhost"));
  EXPECT_TRUE(allowed("http://127.0.0.1:33001"));
  EXPECT_TRUE(allowed("http://127.0.0.1:33001", "OPTIONS"));
  EXPECT_FALSE(allowed("http://127.0.0.1.evil.test:1"));
  EXPECT_FALSE(allowed("https://evil.test"));
  EXPECT_FALSE(allowed(""));
}

// The program: N ports printed in order, each with its role, answering over real sockets.
TEST(WebApiProgram, ListensOnTheKernelsPortsWithTheirRoles) {
  // Two roles for three ports: they go to the first two in order, and the last port is expected to
  // serve normally.
  testing::StandInProcess program({"--ports", "3", "--roles", "bad-base,bad-config"});
  std::vector<std::uint16_t> ports = program.ports(3);
  ASSERT_EQ(ports.size(), 3u);
  using core::testing::connect_tcp;
  using core::testing::http_request;
  // Opens a new connection for each request, so no check depends on the state of an earlier one.
  auto has = [&](std::uint16_t port, const std::string& target, const char* text) {
    return http_request(connect_tcp(port), "GET", target).body.find(text) != std::string::npos;
  };
  EXPECT_FALSE(has(ports[0], "/v2/config.php?r=1", "app_name"));
  EXPECT_TRUE(has(ports[1], "/v2/config.php?r=1", "app_name"));
  EXPECT_FALSE(has(ports[1], "/v2/api.php?_action=config_getConfig", "app_url"));
  EXPECT_TRUE(has(ports[2], "/v2/api.php?_action=config_getConfig", "app_url"));
  auto pre = http_request(connect_tcp(ports[2]), "OPTIONS", "/v2/api.php?_action=passport_login",
                          "Origin: http://127.0.0.1:5000\r\nAccess-Control-Request-Method: POST\r\n"
                          "Access-Control-Request-Headers: authorization,content-type\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "http://127.0.0.1:5000");
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("Authorization"), std::string::npos);
  EXPECT_EQ(pre.headers["cache-control"], "no-store");
  // Its standard input closing ends it.
  EXPECT_EQ(program.end(), 0);
}

}  // namespace
}  // namespace tolvane::peers::web_api
