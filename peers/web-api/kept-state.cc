// The state the stand-in keeps across its runs, as one JSON document: {"format": 1, "serial",
// "accounts", "sessions", "orders"}. Passwords are in it only as their hashes and sign-ins only as
// the digests of their authorization values (credentials.h). Reading it back checks every field,
// since the answers trust the state (an order of a plan the shop does not list, a sign-in of no
// account); a document that fails any check changes nothing.
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "peers/web-api/credentials.h"
#include "peers/web-api/web-api.h"

namespace tolvane::peers::web_api {
namespace kept_parts {

// Written by kept and compared by restore: raising it makes restore refuse documents written
// before.
constexpr int kFormat = 1;

// What is wrong with the document, thrown by the readers below and caught by `restore`.
struct Refused {
  std::string what;
};

// Gives a reference into object, so the document must outlive its use. where only names the place
// in the message, as in: orders[2] has no "fee".
const Json& field(const Json& object, const std::string& where, const char* key) {
  if (!object.is_object()) throw Refused{fmt::format("{} is not an object", where)};
  auto it = object.find(key);
  if (it == object.end()) throw Refused{fmt::format("{} has no \"{}\"", where, key)};
  return *it;
}

std::string text(const Json& object, const std::string& where, const char* key) {
  const Json& v = field(object, where, key);
  if (!v.is_string()) throw Refused{fmt::format("{}.{} is not a text", where, key)};
  return v.get<std::string>();
}

bool flag(const Json& object, const std::string& where, const char* key) {
  const Json& v = field(object, where, key);
  if (!v.is_boolean()) throw Refused{fmt::format("{}.{} is not true or false", where, key)};
  return v.get<bool>();
}

// The JSON library keeps unsigned and signed whole numbers apart. An unsigned one is compared with
// high before the cast, since a value above the signed range would otherwise turn negative; high
// must therefore not be below zero. A number stored as floating point, even 3.0, takes neither
// branch and is refused.
long long integer(const Json& object, const std::string& where, const char* key, long long low, long long high) {
  const Json& v = field(object, where, key);
  bool fits = false;
  long long n = 0;
  if (v.is_number_unsigned()) {
    fits = v.get<unsigned long long>() <= static_cast<unsigned long long>(high);
    if (fits) n = static_cast<long long>(v.get<unsigned long long>());
  } else if (v.is_number_integer()) {
    n = v.get<long long>();
    fits = true;
  }
  if (!fits || n < low || n > high) throw Refused{fmt::format("{}.{} is not a whole number from {} to {}", where, key, low, high)};
  return n;
}

// Takes whole and fractional numbers, negative ones too. The limit also matters later: shop_action
// multiplies a balance by 100 before rounding, and 1e12 becomes 1e14, well within a 64-bit long.
double amount(const Json& object, const std::string& where, const char* key) {
  const Json& v = field(object, where, key);
  if (!v.is_number() || !std::isfinite(v.get<double>()) || std::fabs(v.get<double>()) > 1e12)
    throw Refused{fmt::format("{}.{} is not an amount", where, key)};
  return v.get<double>();
}

// Calls `read` with each item of the document's list `key` and where it stands ("orders[2]").
template <class Read>
void each(const Json& doc, const char* key, Read read) {
  // A missing list is refused by field; an empty one is accepted, and read is then not called.
  const Json& list = field(doc, "the state", key);
  if (!list.is_array()) throw Refused{fmt::format("\"{}\" is not a list", key)};
  for (std::size_t i = 0; i < list.size(); ++i) read(list[i], fmt::format("{}[{}]", key, i));
}

// The largest 32-bit int. restore uses it with both signs, so its casts to int lose nothing.
constexpr long long kInt = 2147483647;
constexpr long long kMoney = 1'000'000'000'000;  // hundredths of a yuan

}  // namespace kept_parts

// Writes the live state in the form restore reads: a key added, renamed or dropped in one must
// change in the other, as restore refuses a document that lacks a field it reads.
Json WebApi::kept() const {
  using namespace kept_parts;
  Json accounts = Json::array();
  for (const auto& [_, a] : accounts_)
    accounts.push_back(Json{{"email", a.email},
                            {"password_hash", a.password_hash},
                            {"sub_token", a.sub_token},
                            {"plan_id", a.plan_id},
                            {"plan_name", a.plan_name},
                            {"trial", a.trial},
                            {"expired", a.expired},
                            {"runout", a.runout},
                            {"used_rate", a.used_rate},
                            {"balance", a.balance},
                            {"commission", a.commission}});
  Json sessions = Json::array();
  // The digest is the map's key, so it is written beside the session's own fields; restore makes
  // it the key again.
  for (const auto& [digest, s] : sessions_) sessions.push_back(Json{{"digest", digest}, {"email", s.email}, {"issued", s.issued}});
  Json orders = Json::array();
  // Orders keep their sequence: order_getList reads them from the back to show the newest first.
  for (const ShopOrder& o : orders_)
    orders.push_back(Json{{"trade_no", o.trade_no},
                          {"email", o.email},
                          {"plan_id", o.plan_id},
                          {"type", o.type},
                          {"status", o.status},
                          {"price", o.price},
                          {"discount", o.discount},
                          {"balance", o.balance},
                          {"fee", o.fee},
                          {"payment_id", o.payment_id},
                          {"create_time", o.create_time},
                          {"update_profile", o.update_profile},
                          {"show_repair", o.show_repair}});
  return Json{{"format", kFormat}, {"serial", serial_}, {"accounts", accounts}, {"sessions", sessions}, {"orders", orders}};
}

// Fills local containers first and replaces the members only after the last check, so a Refused
// thrown on the way leaves the running state as it was. The reading order matters: serial bounds
// the sessions' issued numbers, and accounts must be complete before sessions and orders look up
// their addresses.
Status WebApi::restore(const Json& doc) {
  using namespace kept_parts;
  std::map<std::string, Account> accounts;
  std::map<std::string, Session> sessions;
  std::vector<ShopOrder> orders;
  unsigned long serial = 0;
  try {
    // Checked first, so that a document of format 2 is refused for that and not for some field it
    // lacks.
    if (integer(doc, "the state", "format", 0, kInt) != kFormat) throw Refused{"the state is of another format"};
    serial = static_cast<unsigned long>(integer(doc, "the state", "serial", 0, std::numeric_limits<long long>::max()));
    std::set<std::string> sub_tokens;
    each(doc, "accounts", [&](const Json& j, const std::string& where) {
      Account a;
      a.email = text(j, where, "email");
      a.password_hash = text(j, where, "password_hash");
      a.sub_token = text(j, where, "sub_token");
      a.plan_id = static_cast<int>(integer(j, where, "plan_id", -kInt, kInt));
      a.plan_name = text(j, where, "plan_name");
      a.trial = flag(j, where, "trial");
      a.expired = flag(j, where, "expired");
      a.runout = flag(j, where, "runout");
      a.used_rate = static_cast<int>(integer(j, where, "used_rate", -kInt, kInt));
      a.balance = amount(j, where, "balance");
      a.commission = amount(j, where, "commission");
      if (a.email.empty()) throw Refused{where + " has no address"};
      if (!is_password_hash(a.password_hash)) throw Refused{where + " has no password hash"};
      // insert gives false in second for a token seen before; the set exists only for this check.
      if (a.sub_token.empty() || !sub_tokens.insert(a.sub_token).second) throw Refused{where + "'s subscription token is empty or another's"};
      if (!accounts.emplace(a.email, a).second) throw Refused{where + " repeats an address"};
    });
    each(doc, "sessions", [&](const Json& j, const std::string& where) {
      const std::string digest = text(j, where, "digest");
      // With a serial of 12, an issued number of 12 passes and 13 is refused.
      Session s{text(j, where, "email"), static_cast<unsigned long>(integer(j, where, "issued", 0, static_cast<long long>(serial)))};
      if (!is_digest(digest)) throw Refused{where + " has no digest"};
      if (!accounts.contains(s.email)) throw Refused{where + " is of no account"};
      if (!sessions.emplace(digest, s).second) throw Refused{where + " repeats a digest"};
    });
    std::set<std::string> trade_numbers;
    each(doc, "orders", [&](const Json& j, const std::string& where) {
      ShopOrder o;
      o.trade_no = text(j, where, "trade_no");
      o.email = text(j, where, "email");
      o.plan_id = static_cast<int>(integer(j, where, "plan_id", -kInt, kInt));
      o.type = text(j, where, "type");
      // The shop sets 2 on cancelling and 3 on paying, and treats 0 as awaiting payment.
      o.status = static_cast<int>(integer(j, where, "status", 0, 4));
      o.price = integer(j, where, "price", 0, kMoney);
      o.discount = integer(j, where, "discount", 0, kMoney);
      o.balance = integer(j, where, "balance", 0, kMoney);
      o.fee = integer(j, where, "fee", 0, kMoney);
      o.payment_id = static_cast<int>(integer(j, where, "payment_id", -kInt, kInt));
      o.create_time = text(j, where, "create_time");
      o.update_profile = flag(j, where, "update_profile");
      o.show_repair = flag(j, where, "show_repair");
      if (o.trade_no.empty() || !trade_numbers.insert(o.trade_no).second) throw Refused{where + "'s trade number is empty or another's"};
      if (!accounts.contains(o.email)) throw Refused{where + " is of no account"};
      // Paying an order and showing its detail rely on the plan being found by this id, so an
      // unknown one must not get in.
      if (!is_plan(o.plan_id)) throw Refused{where + " is of a plan the shop does not list"};
      if (o.type.empty()) throw Refused{where + " has no price type"};
      orders.push_back(std::move(o));
    });
  } catch (const Refused& r) {
    return fail(r.what);
  }
  // Nothing below can be refused any more, so the four members change together.
  accounts_ = std::move(accounts);
  sessions_ = std::move(sessions);
  orders_ = std::move(orders);
  // Restoring the counter keeps new trade numbers from starting over: after 41 the next order gets
  // 20260000000042.
  serial_ = serial;
  return {};
}

}  // namespace tolvane::peers::web_api
