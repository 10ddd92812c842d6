// The stand-in of the VPN service's web API: accounts, plans, the site directory and the
// subscription documents, kept in memory and answered as the client's account section expects
// them. It is no real service: mails are not sent (a reset code is readable by the tests) and
// subscriptions point at no working server.
//
// The answers are pure functions of the request and the state, so tests call `answer` directly;
// the program (main.cc) only carries requests to it from its listeners. Each listener has a role,
// so that one process stands for a whole list of API hosts: one failing the base check, one
// failing the configuration check, one passing both. What outlives a run (accounts, balances,
// orders, sign-ins) is `kept()` as one JSON document and `restore`d from it (kept-state.cc); the
// program writes it to a folder when told to (state-folder.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace tolvane::peers::web_api {

using Json = nlohmann::json;

// What one listener does with the two first-start checks.
enum class PortRole {
  Serves,      // passes both checks
  BadBase,     // "/v2/config.php" answers without "app_name"
  BadConfig,   // `config_getConfig` answers without "app_url"
};

[[nodiscard]] std::optional<PortRole> parse_role(std::string_view text);

// Faults the tests switch on while the program runs (POST /test/knobs, a JSON object of these).
struct Knobs {
  bool default_sub_fails = false;    // "/v2/sbs.php" answers without a subscription
  bool second_sub_fails = false;     // so does "/sub/<token>"
  bool refuse_backend_download = false;  // both refuse the back end's download (its user agent)
  std::set<std::string> stall;       // actions (or "config.php", "sub") that never answer
  std::set<std::string> status_500;  // actions answering HTTP 500
  std::set<std::string> not_json;    // actions answering 200 with a body that is not JSON
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string body{};
  std::string origin{};         // the Origin header, or ""
  std::string authorization{};  // the Authorization header, or ""
  std::string user_agent{};
  std::string content_type{};
  bool has_authorization = false;
};

struct Answer {
  unsigned status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // hold the connection open without answering
};

struct Account {
  std::string email;
  std::string password_hash;  // credentials.h
  std::string sub_token;
  int plan_id = 0;
  std::string plan_name;
  bool trial = false;
  bool expired = false;
  bool runout = false;
  int used_rate = 0;
  double balance = 0;
  double commission = 0;
};

// One order of the shop. Amounts in hundredths of a yuan, as the service keeps them.
struct ShopOrder {
  std::string trade_no;
  std::string email;
  int plan_id = 0;
  std::string type;  // the price type: "month", "year", "reset", ...
  int status = 0;    // 0 pending, 1 activating, 2 cancelled, 3 completed, 4 offset
  long price = 0;
  long discount = 0;
  long balance = 0;
  long fee = 0;
  int payment_id = 0;
  std::string create_time;
  bool update_profile = false;
  bool show_repair = false;
};

// A sign-in the service accepts, kept under the digest of its authorization value.
struct Session {
  std::string email;
  unsigned long issued = 0;  // the serial it was issued under: the lowest is the oldest
};

class WebApi {
 public:
  // `ports` are the listeners' ports in order with their roles; `self` is the address the links
  // and the icon base point at (a loopback origin of the first serving port).
  WebApi(std::vector<std::pair<std::uint16_t, PortRole>> ports);

  [[nodiscard]] Answer answer(std::uint16_t port, const Request& request);

  // The seeded accounts' password.
  static constexpr const char* kPassword = "password1";
  // Sign-ins kept per account; a further one ends the oldest, so that the kept state stays bounded.
  static constexpr std::size_t kSessionsPerAccount = 100;

  // The state worth keeping across runs: accounts, sign-ins, orders and the serial their numbers
  // come from. Request records, reset codes and knobs are the run's own.
  [[nodiscard]] Json kept() const;
  // Takes the state from a `kept()` document. A document that is not one (a wrong type, a missing
  // field, a sign-in or order of no account, a repeated address) is refused with what is wrong,
  // and the state stays as it was.
  [[nodiscard]] Status restore(const Json& kept);

 private:
  Answer route(std::uint16_t port, PortRole role, const Request& request, Json& record);
  Answer action(const std::string& name, PortRole role, std::uint16_t port, const std::map<std::string, std::string>& args,
                const Request& request);
  Answer test_route(const std::string& path, const Request& request);
  // The shop's actions (shop.cc): plans, cart, coupons and orders; nullopt for another action.
  std::optional<Answer> shop_action(const std::string& name, const std::string& self, const std::map<std::string, std::string>& args,
                                    Account* who);
  // The shop's test routes: "/test/order" marks an order, "/test/new-token" gives an account a new
  // subscription token; nullopt for another path.
  std::optional<Answer> shop_test(const std::string& path, const Json& body);
  // Whether the shop lists a plan of this id (shop.cc), for the orders `restore` takes.
  [[nodiscard]] static bool is_plan(int plan_id);
  Answer subscription(const std::string& token, bool second, const Request& request);
  [[nodiscard]] std::string origin_of(std::uint16_t port) const;
  Account* signed_in(const Request& request);
  std::string issue_token(const std::string& email);

  std::map<std::uint16_t, PortRole> roles_;
  std::map<std::string, Account> accounts_;      // by e-mail address
  std::map<std::string, Session> sessions_;     // digest of the authorization value -> sign-in
  std::map<std::string, std::string> codes_;     // e-mail address -> reset code
  std::vector<Json> record_;
  Knobs knobs_;
  std::vector<ShopOrder> orders_;
  unsigned long serial_ = 0;
};

// The form or query encoding read back: "+" as a blank, "%XX" escapes; later names win.
[[nodiscard]] std::map<std::string, std::string> parse_form(std::string_view text);
// The same, keeping every pair in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text);

}  // namespace tolvane::peers::web_api
