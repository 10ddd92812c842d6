/*
 * Answers web API requests from state held in memory, with no socket handling of its own: answer()
 * takes a port and a request and returns an Answer. Paths under /test/ go to test_route(), which
 * reads or changes the state the other paths use. Other requests are recorded and, unless they are
 * OPTIONS, pass to route(), where the knobs and the port's role decide what is broken before
 * action() or subscription() builds the reply. Accounts, sessions, codes and knobs persist between
 * requests, so a sign-in or registration has to come before the account actions.
 */
#include "peers/web-api/web-api.h"

#include <algorithm>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "peers/web-api/credentials.h"

namespace tolvane::peers::web_api {
namespace {

const std::vector<std::string> kDomains = {"tolvane.test", "mail.tolvane.test"};

// Value of one hex digit in either case, or -1 for another character: 'B' is lowered to 'b' and
// gives 11.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes form encoding: + becomes a space and %40 becomes 4 * 16 + 0 = 64, an @. An escape that is
// cut short or has a non-hex digit is copied unchanged, so "100%" and "%zz" come out as they went
// in.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Accepts the app's fixed origin, or a loopback origin with a port, whose number varies. The
// prefixes end in a colon so that the host name must be complete.
bool is_own_origin(std::string_view origin) {
  if (origin == "tolvane://localhost") return true;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (!origin.starts_with(prefix)) continue;
    std::string_view port = origin.substr(prefix.size());
    // The rest must be one to five digits up to the end of the string: "33001" passes,
    // "80.evil.test" does not. The empty check is needed because all_of is true for an empty
    // range.
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

Answer json_answer(const Json& body, unsigned status = 200) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

// Wraps an action's outcome as status, message and data. The status goes into the body alone and
// the HTTP status remains 200, so a client has to read the document to see a refusal.
Answer api(int status, const std::string& message, const Json& data = nullptr) {
  return json_answer(Json{{"status", status}, {"message", message}, {"data", data}});
}

Answer text(unsigned status, std::string body, std::string type = "text/plain; charset=utf-8") {
  Answer a;
  a.status = status;
  a.content_type = std::move(type);
  a.body = std::move(body);
  return a;
}

// The script shows the page's query string, which makes the parameters a link was opened with
// visible. It writes through textContent, so markup in the query appears as text.
std::string page(const std::string& title) {
  return fmt::format("<!doctype html><meta charset=utf-8><title>{0}</title><body style=\"font-family:sans-serif\"><h1>{0}</h1>"
                     "<p>Stand-in page of the service's web site.</p><p id=query></p>"
                     "<script>document.getElementById('query').textContent=location.search</script></body>",
                     title);
}

// The seeded accounts share their password, so its hash is made once.
const std::string& seeded_password_hash() {
  static const std::string hash = hash_password(WebApi::kPassword);
  return hash;
}

// Starts an account with the seeded password's hash and no subscription token. The caller has to
// set sub_token, and registration must also replace the hash.
Account account(std::string email, int plan_id, std::string plan, bool trial, bool expired, bool runout, int rate,
                double balance = 0, double commission = 0) {
  Account a;
  a.email = std::move(email);
  a.password_hash = seeded_password_hash();
  a.plan_id = plan_id;
  a.plan_name = std::move(plan);
  a.trial = trial;
  a.expired = expired;
  a.runout = runout;
  a.used_rate = rate;
  a.balance = balance;
  a.commission = commission;
  return a;
}

}  // namespace

// Splits at & and at the first = before decoding, so an encoded separator stays inside its value.
// Empty items are dropped and a name without = gets an empty value: "a=1&&b" gives a with "1" and
// b with "". Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    out.emplace_back(decode(item.substr(0, eq)), eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
  }
  return out;
}

// Of a repeated name the last value wins: "a=1&a=2" leaves a as "2".
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_pairs(text)) out[k] = v;
  return out;
}

// An unknown name gives nullopt, leaving the caller to decide what to do with it.
std::optional<PortRole> parse_role(std::string_view text) {
  if (text == "serves") return PortRole::Serves;
  if (text == "bad-base") return PortRole::BadBase;
  if (text == "bad-config") return PortRole::BadConfig;
  return std::nullopt;
}

WebApi::WebApi(std::vector<std::pair<std::uint16_t, PortRole>> ports) {
  for (auto& [port, role] : ports) roles_[port] = role;
  const std::string d = "@tolvane.test";
  for (Account a : {
           account("none" + d, 0, "", false, false, false, 0),
           account("trial-expired" + d, 1, "试用套餐", true, true, false, 20),
           account("trial-runout" + d, 1, "试用套餐", true, false, true, 100),
           account("paid-expired" + d, 3, "标准套餐", false, true, false, 30),
           account("paid-runout" + d, 3, "标准套餐", false, false, true, 100),
           account("valid" + d, 3, "标准套餐", false, false, false, 40, 12.5, 0),
           account("user" + d, 3, "标准套餐", false, false, false, 40, 0, 0),
           account("valid95" + d, 4, "高级套餐", false, false, false, 95, 0, 8.8),
       }) {
    // serial_ is one counter for several uses: subscription tokens here, the age of sessions and
    // the reset codes. It must keep rising, or tokens would repeat and the oldest session could
    // not be told.
    a.sub_token = fmt::format("sub{:04}", ++serial_);
    accounts_[a.email] = a;
  }
}

std::string WebApi::origin_of(std::uint16_t port) const { return fmt::format("http://127.0.0.1:{}", port); }

// Creates a session and returns its token. The map is keyed by the token's digest, so the token
// itself exists only in the returned string and signed_in() has to digest what a request sends to
// find it.
std::string WebApi::issue_token(const std::string& email) {
  std::string token = new_authorization();
  std::vector<std::map<std::string, Session>::iterator> own;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second.email == email) own.push_back(it);
  // At the cap, the session with the lowest issue number goes before the new one is added, so an
  // account never exceeds the limit through this method. The cap must be at least 1, since
  // min_element on an empty list would give nothing to dereference.
  if (own.size() >= kSessionsPerAccount)
    sessions_.erase(*std::min_element(own.begin(), own.end(), [](auto a, auto b) { return a->second.issued < b->second.issued; }));
  sessions_[authorization_digest(token)] = Session{email, ++serial_};
  return token;
}

// Goes from the request's token to its session and from there to the account. Null means no such
// session, because it was never issued, was revoked or was pushed out by newer ones. The pointer
// refers into accounts_, so changes through it are kept.
Account* WebApi::signed_in(const Request& request) {
  auto it = sessions_.find(authorization_digest(request.authorization));
  if (it == sessions_.end()) return nullptr;
  auto acc = accounts_.find(it->second.email);
  return acc == accounts_.end() ? nullptr : &acc->second;
}

Answer WebApi::answer(std::uint16_t port, const Request& request) {
  auto role_it = roles_.find(port);
  // A port without an entry in the table behaves as a serving one.
  PortRole role = role_it == roles_.end() ? PortRole::Serves : role_it->second;
  std::string_view target = request.target;
  std::string path(target.substr(0, target.find('?')));
  Answer a;
  // Test requests skip the record and the knobs, so reading the record does not add to it and a
  // fault that has been switched on can always be switched off again.
  if (path.starts_with("/test/")) {
    a = test_route(path, request);
  } else {
    std::string query = target.find('?') == std::string_view::npos ? "" : std::string(target.substr(target.find('?') + 1));
    Json q = Json::object();
    // The object keeps the last value of a repeated name; query_text beside it preserves the
    // order, the duplicates and the encoding.
    for (auto& [k, v] : parse_pairs(query)) q[k] = v;
    Json entry{{"port", port},
               {"method", request.method},
               {"path", path},
               {"query_text", query},
               {"query", q},
               {"form", nullptr},
               {"authorization", request.has_authorization ? Json(request.authorization) : Json(nullptr)},
               {"user_agent", request.user_agent}};
    // For other methods form stays null and there is no body key, so a reader can tell a POST with
    // an empty form, which has {}, from a GET.
    if (request.method == "POST") {
      Json form = Json::object();
      for (auto& [k, v] : parse_pairs(request.body)) form[k] = v;
      entry["form"] = form;
      entry["body"] = request.body;
    }
    // OPTIONS is answered before roles and knobs, so a browser's preflight succeeds and the fault
    // shows in the request that follows. The entry is stored after route() has read it, since
    // push_back moves it away.
    a = request.method == "OPTIONS" ? text(204, "") : route(port, role, request, entry);
    record_.push_back(std::move(entry));
  }
  // Every answer admits the program's own origins, with the header the account section sends.
  if (is_own_origin(request.origin)) {
    // Echoes the caller's origin because several are accepted and the header can name just one;
    // Vary tells caches that the answer depends on it. Another origin still gets its answer, but
    // without this header a browser keeps it from the page's script.
    a.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    a.headers.emplace_back("Vary", "Origin");
    a.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
    a.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    a.headers.emplace_back("Access-Control-Max-Age", "600");
  }
  return a;
}

// Picks the handler by path. It takes path and query_text from the record entry, so answer() must
// have filled in both before the call.
Answer WebApi::route(std::uint16_t port, PortRole role, const Request& request, Json& record) {
  const std::string path = record["path"];
  const std::string self = origin_of(port);
  // Gives the broken answer switched on for a name, which is an action's name or "config.php". If
  // a name is in several sets, stall wins over status 500, and that over the HTML page.
  auto faulty = [&](const std::string& name) -> std::optional<Answer> {
    if (knobs_.stall.contains(name)) {
      Answer s;
      s.stall = true;
      return s;
    }
    if (knobs_.status_500.contains(name)) return text(500, "internal error");
    if (knobs_.not_json.contains(name)) return text(200, "<html><body>维护中 data</body></html>", "text/html; charset=utf-8");
    return std::nullopt;
  };
  if (path == "/v2/config.php") {
    if (auto f = faulty("config.php")) return *f;
    // Valid JSON with status 200 but none of the expected fields, so a client that checks the
    // status or the syntax alone would accept this port.
    if (role == PortRole::BadBase) return json_answer(Json{{"name", "not the service"}});
    // The links are built on the port that was asked, so following one leads back to the same
    // role.
    return json_answer(Json{{"app_name", "TolvaneVPN stand-in"},
                            {"home_url", self + "/index.html?from=desktop&_type=data"},
                            {"user_url", self + "/user.html?from=desktop&_type=data"},
                            {"kefu_url", self + "/kefu.html?from=desktop&email={$email}"},
                            {"download_url", self + "/download.html?from=desktop&_type=code"},
                            {"cn_sub_url", self + "/sub/{$token}"}});
  }
  if (path == "/v2/api.php") {
    std::map<std::string, std::string> args = parse_form(record["query_text"].get<std::string>());
    // The action is taken from the query before the form is merged, so an _action field in the
    // body cannot change which action runs. For other names the form's value replaces the query's.
    const std::string name = args["_action"];
    if (request.method == "POST")
      for (auto& [k, v] : parse_form(request.body)) args[k] = v;
    if (auto f = faulty(name)) return *f;
    return action(name, role, port, args, request);
  }
  if (path == "/v2/sbs.php") return subscription(parse_form(record["query_text"].get<std::string>())["tk"], false, request);
  // Drops the five characters of "/sub/" and takes the rest of the path as the token.
  if (path.starts_with("/sub/")) return subscription(path.substr(5), true, request);
  if (path == "/banner.svg")
    return text(200,
                "<svg xmlns='http://www.w3.org/2000/svg' width='800' height='200'><defs><linearGradient id='g'>"
                "<stop offset='0' stop-color='#3a7bd5'/><stop offset='1' stop-color='#00d2ff'/></linearGradient></defs>"
                "<rect width='800' height='200' fill='url(#g)'/><text x='40' y='115' font-size='48' fill='white' "
                "font-family='sans-serif'>TolvaneVPN</text></svg>",
                "image/svg+xml");
  if (path == "/kefu.html") return text(200, page("Customer service"), "text/html; charset=utf-8");
  if (path == "/pay.html") return text(200, page("Payment"), "text/html; charset=utf-8");
  if (path == "/download.html") return text(200, page("Download"), "text/html; charset=utf-8");
  if (path.starts_with("/detail-")) return text(200, page("Site detail"), "text/html; charset=utf-8");
  return text(404, "not found");
}

Answer WebApi::action(const std::string& name, PortRole role, std::uint16_t port, const std::map<std::string, std::string>& args,
                      const Request& request) {
  // A missing argument reads as an empty string, so the actions below cannot tell it from one sent
  // empty.
  auto arg = [&](const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
  };
  const std::string self = origin_of(port);
  if (name == "passport_login") {
    auto it = accounts_.find(arg("email"));
    // An unknown address and a wrong password get the same answer.
    if (it == accounts_.end() || !password_matches(it->second.password_hash, arg("password"))) return api(400, "邮箱或密码错误");
    return api(200, "登录成功", Json{{"api_auth", issue_token(it->first)}, {"sub_token", it->second.sub_token}});
  }
  if (name == "passport_register") {
    std::string email = arg("email");
    auto at = email.find('@');
    if (at == std::string::npos || at == 0) return api(400, "邮箱格式不正确");
    if (std::find(kDomains.begin(), kDomains.end(), email.substr(at + 1)) == kDomains.end()) return api(400, "不支持该邮箱后缀");
    if (accounts_.contains(email)) return api(400, "该邮箱已被注册");
    if (arg("password").size() < 8) return api(400, "密码至少 8 位");
    Account a = account(email, 0, "", false, false, false, 0);
    // Needed before the account is stored: account() filled in the seeded hash, and without this
    // line the new account would accept the shared password instead of its own.
    a.password_hash = hash_password(arg("password"));
    a.sub_token = fmt::format("sub{:04}", ++serial_);
    accounts_[email] = a;
    return api(200, "注册成功", Json{{"api_auth", issue_token(email)}, {"sub_token", a.sub_token}});
  }
  if (name == "forget_sendCode") {
    if (!accounts_.contains(arg("email"))) return api(400, "该邮箱未注册");
    // With serial_ at 8 the code is 8 * 7919 + 104729 = 168081. The modulo keeps it within six
    // digits and the format pads a shorter one with zeros. The increment makes the next request
    // give a different code, which replaces the earlier one for that address.
    codes_[arg("email")] = fmt::format("{:06}", (serial_++ * 7919 + 104729) % 1000000);
    return api(200, "验证码已发送");
  }
  if (name == "forget_resetPassword") {
    auto code = codes_.find(arg("email"));
    if (code == codes_.end() || code->second != arg("email_code")) return api(400, "验证码错误");
    // Returns before the code is erased, so the same code can be sent again with a longer
    // password.
    if (arg("password").size() < 8) return api(400, "密码至少 8 位");
    // forget_sendCode stores a code just for an address found in accounts_, so the operator[]
    // finds the account here and does not create one. Erasing the code afterwards makes it work
    // once.
    accounts_[arg("email")].password_hash = hash_password(arg("password"));
    codes_.erase(code);
    return api(200, "密码已重置");
  }
  if (name == "config_getConfig") {
    // The same list that registration checks against, so the suffixes offered to the user are the
    // ones accepted.
    Json data{{"email_whitelist_suffix", kDomains}};
    if (role != PortRole::BadConfig) data["app_url"] = self;
    return api(200, "", data);
  }
  if (name == "home_getPageData") {
    // The titles mix plain markup with a script, a mouse handler and an onerror attribute. Each of
    // the three would set window.__newsHacked to its own name, so a page that shows titles
    // unfiltered reveals which kind it ran.
    Json news = Json::array({
        Json{{"title", "<b>新节点上线</b><script>window.__newsHacked = 'script'</script>"}, {"link_page", "sites"}, {"link_url", ""}, {"link_text", "查看"}},
        Json{{"title", "<span onmouseover=\"window.__newsHacked = 'handler'\">会员限时 <i>八折</i></span>"},
             {"link_page", ""},
             {"link_url", self + "/download.html"},
             {"link_text", ""}},
        Json{{"title", "<img src=x onerror=\"window.__newsHacked = 'onerror'\">维护通知"}, {"link_page", ""}, {"link_url", ""}, {"link_text", ""}},
        Json{{"title", "<a href=\"" + self + "/news/routes.html\">线路说明</a>"}, {"link_page", ""}, {"link_url", ""}, {"link_text", ""}},
    });
    return api(200, "", Json{{"reg_text", "注册即送 3 天试用。\n邀请好友再得 7 天。"},
                             {"banner_list", Json::array({Json{{"img_url", self + "/banner.svg"}, {"link_page", "plans"}, {"link_url", ""}},
                                                          Json{{"img_url", self + "/banner.svg"}, {"link_page", ""}, {"link_url", ""}}})},
                             {"news_list", news}});
  }
  if (name == "site_getData") {
    // detail is sent as the string "1" or "", not as a boolean. In the lists below, the second
    // group names the key "gone", which has no entry in site_list, so a reader has to cope with a
    // key without a site.
    auto site = [](const char* key, const char* n, const char* brief, const char* link, bool detail) {
      return Json{{"key", key}, {"name", n}, {"brief", brief}, {"link", link}, {"detail", detail ? Json("1") : Json("")}};
    };
    return api(200, "",
               Json{{"icon_url", self + "/icons/"},
                    {"group_list", Json::array({Json{{"name", "视频"}, {"site_keys", {"video", "films"}}},
                                                Json{{"name", "社交"}, {"site_keys", {"chat", "gone", "forum"}}}})},
                    {"site_list", Json::array({site("video", "Video Site", "Videos from everywhere, in every size.", "https://video.example.test", false),
                                               site("films", "Film Guide", "Reviews and listings of the week's films, with trailers.", "https://films.example.test", true),
                                               site("chat", "Chat", "Messages and calls.", "https://chat.example.test", false),
                                               site("forum", "Forum", "Talk about anything.", "https://forum.example.test", false)})}});
  }
  // Must come before the sign-in check: the signed-out page is served without a token whenever
  // is_login is something other than "1", including when it is missing.
  if (name == "user_getPageData" && arg("is_login") != "1")
    return api(200, "", Json{{"reg_text", "登录后查看套餐与余额。"}, {"plan_id", 0}});
  // The account actions need a sign-in the service still accepts.
  Account* who = signed_in(request);
  // who may be null in this call, since the check that follows covers just the three user actions.
  // An empty result means the name is not a shop action and the search goes on.
  if (auto shop = shop_action(name, self, args, who)) return *shop;
  if (name == "user_getSubscribe" || name == "user_getInfo" || name == "user_getPageData") {
    if (!who) return api(401, "请先登录");
    const Account& a = *who;
    // The rate can be printed as gigabytes because the plan total below is fixed at 100: a rate of
    // 95 gives "95.00 GB" of "100.00 GB".
    const std::string used = fmt::format("{:.2f} GB", static_cast<double>(a.used_rate));
    if (name == "user_getInfo") return api(200, "", Json{{"email", a.email}});
    if (name == "user_getSubscribe")
      return api(200, "",
                 Json{{"plan_id", a.plan_id},
                      {"plan", Json{{"name", a.plan_name}}},
                      {"is_plan_try", a.trial},
                      {"is_plan_expire", a.expired},
                      {"is_plan_runout", a.runout},
                      {"token", a.sub_token},
                      {"plan_expire_date", "2027-12-31"},
                      {"plan_data_total", "100.00 GB"},
                      {"plan_data_used", used}});
    return api(200, "",
               Json{{"reg_text", ""},
                    {"plan_id", a.plan_id},
                    {"plan_name", a.plan_name},
                    {"is_plan_try", a.trial},
                    {"is_plan_expire", a.expired},
                    {"is_plan_runout", a.runout},
                    {"plan_expire_date", "2027-12-31"},
                    {"plan_expire_day", 380},
                    {"plan_reset_time", "2027-01-01"},
                    {"plan_used_rate", a.used_rate},
                    {"plan_data_used", used},
                    {"plan_data_total", "100.00 GB"},
                    {"account_balance", a.balance},
                    {"commission_balance", a.commission}});
  }
  return api(404, fmt::format("unknown action {}", name));
}

// Serves both subscription addresses; second selects which failure knob applies. The order decides
// what a caller sees: a stall hides everything else, and an unknown token gets 404 even while
// downloads are refused or failing.
Answer WebApi::subscription(const std::string& token, bool second, const Request& request) {
  if (knobs_.stall.contains("sub")) {
    Answer s;
    s.stall = true;
    return s;
  }
  const Account* owner = nullptr;
  // accounts_ is keyed by address, so finding a token's owner takes a scan.
  for (auto& [_, a] : accounts_)
    if (a.sub_token == token) owner = &a;
  if (!owner) return text(404, "unknown subscription");
  // Matches the start of the user agent, so "clash-zelto/v2.0.0" is refused whatever its version,
  // while a browser still gets the list.
  if (knobs_.refuse_backend_download && request.user_agent.starts_with("clash-zelto")) return text(403, "downloads refused");
  // The failure is an HTML page with status 200, so a downloader notices it by the content and not
  // by the status.
  if (second ? knobs_.second_sub_fails : knobs_.default_sub_fails)
    return text(200, "<html><body>subscription service unavailable</body></html>", "text/html; charset=utf-8");
  // Doubled braces are fmt's escape for literal ones; {0} is the owner's address. The proxies
  // point at loopback, so using the list sends nothing to an outside server.
  std::string yaml = fmt::format(
      "# TolvaneVPN stand-in subscription of {0}\n"
      "proxies:\n"
      "  - {{name: \"TolvaneVPN HK 01\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: standin}}\n"
      "  - {{name: \"TolvaneVPN JP 01\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: standin}}\n"
      "proxy-groups:\n"
      "  - {{name: TolvaneVPN, type: select, proxies: [\"TolvaneVPN HK 01\", \"TolvaneVPN JP 01\"]}}\n"
      "rules:\n"
      "  - MATCH,TolvaneVPN\n",
      owner->email);
  Answer a = text(200, yaml, "text/yaml; charset=utf-8");
  a.headers.emplace_back("Content-Disposition", "attachment; filename=TOLVANEVPN.yaml");
  return a;
}

// The two reads come first and accept any method; everything after them changes state and needs a
// POST. Resetting the record comes before the body is parsed, so it works with whatever body is
// sent.
Answer WebApi::test_route(const std::string& path, const Request& request) {
  if (path == "/test/record") return json_answer(Json(record_));
  if (path == "/test/codes") return json_answer(Json(codes_));
  if (request.method != "POST") return text(405, "method not allowed");
  if (path == "/test/reset-record") {
    record_.clear();
    return json_answer(Json::object());
  }
  // An empty body counts as {}. With exceptions turned off, bad JSON gives a discarded value, and
  // a valid non-object such as [1] is refused too, because the value() lookups below work on
  // objects.
  Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return text(400, "a JSON object is expected");
  if (path == "/test/revoke") {
    std::string email = body.value("email", "");
    // Ends the account's sessions at once and leaves its password alone, so a new sign-in still
    // works.
    std::erase_if(sessions_, [&](const auto& t) { return t.second.email == email; });
    return json_answer(Json::object());
  }
  if (auto shop = shop_test(path, body)) return *shop;
  if (path == "/test/knobs") {
    // Built from defaults and assigned after all fields have converted. A knob left out is
    // therefore switched off, {} clears them all, and a field of the wrong type throws before
    // knobs_ has changed, so the earlier settings stay in force.
    Knobs k;
    try {
      k.default_sub_fails = body.value("default_sub_fails", false);
      k.second_sub_fails = body.value("second_sub_fails", false);
      k.refuse_backend_download = body.value("refuse_backend_download", false);
      k.stall = body.value("stall", std::set<std::string>{});
      k.status_500 = body.value("status_500", std::set<std::string>{});
      k.not_json = body.value("not_json", std::set<std::string>{});
    } catch (const Json::exception& e) {
      return text(400, e.what());
    }
    knobs_ = std::move(k);
    return json_answer(body);
  }
  return text(404, "not found");
}

}  // namespace tolvane::peers::web_api
