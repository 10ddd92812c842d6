// The stand-in shop: a fixed plan list (one plan hidden, one not for sale, descriptions carrying
// markup the client must not run), carts, three coupons and the account's orders. Prices are kept
// in hundredths of a yuan; an order is priced when it is created and its fee set when it is paid.
// Payment itself is a page of the stand-in's own: an order leaves "pending" only through the
// balance or a test route.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "peers/web-api/web-api.h"

namespace tolvane::peers::web_api {
namespace shop_parts {

// avg and save come from the plan table and are only shown, never used to price an order. For plan
// 3 they follow from the prices: a quarter costs 27000, which is 300 a day over 90 days and 3000
// less than three months at 10000.
struct Price {
  std::string type;
  std::string type_name;
  long hundredths;
  long avg;   // hundredths per day
  long save;  // hundredths
};

struct PlanDef {
  int id;
  std::string name;
  std::string content;
  bool show;
  bool sell;
  std::vector<Price> prices;
};

struct Method {
  int id;
  std::string name;
  double percent;
  long fixed;  // hundredths
};

// limit holds period names with the "_price" ending, such as "year_price"; an empty list lets the
// coupon apply to any period.
struct CouponDef {
  std::string code;
  int type;
  long value;  // hundredths for type 1, the percentage for type 2
  std::vector<std::string> limit;
};

const Price kReset{"reset", "重置流量", 2000, 0, 0};

// Built on the first call and unchanged afterwards, so the pointers find_plan and find_price give
// stay valid while the program runs.
const std::vector<PlanDef>& plans() {
  static const std::vector<PlanDef> list = {
      {3, "标准套餐",
       "<p>每月 <b>100 GB</b> 流量，<i>不限</i>设备</p><script>window.__planHacked = 'script'</script>"
       "<img src=x onerror=\"window.__planHacked = 'onerror'\"><ul><li>全部节点</li><li>在线客服</li></ul>",
       true, true,
       {{"month", "月付", 10000, 333, 0}, {"quarter", "季付", 27000, 300, 3000}, {"year", "年付", 96000, 263, 24000}}},
      {4, "高级套餐", "<p>每月 <b>500 GB</b> 流量</p><a href=\"javascript:window.__planHacked='link'\">详情</a>", true, true,
       {{"month", "月付", 20000, 667, 0}, {"year", "年付", 180000, 493, 60000}}},
      {5, "内部套餐", "<p>不公开</p>", false, true, {{"month", "月付", 100, 3, 0}}},
      {6, "停售套餐", "<p>已停售</p>", true, false, {{"month", "月付", 5000, 167, 0}}},
  };
  return list;
}

// order_payOrder refuses a method whose name contains "失败", so the third entry's name decides that
// it cannot be paid with.
const std::vector<Method> kMethods = {
    {1, "支付宝", 3, 50},
    {2, "微信支付", 0, 0},
    {3, "银联（通道失败）", 0, 0},
};

const std::vector<CouponDef> kCoupons = {
    {"OFF15", 2, 15, {}},
    {"MINUS5", 1, 500, {}},
    {"YEAR10", 2, 10, {"year_price"}},
};

std::string money(long hundredths) { return fmt::format("{}.{:02}", hundredths / 100, std::labs(hundredths % 100)); }

// status goes into the JSON body; the Answer's own status field is left at its default.
Answer reply(int status, const std::string& message, const Json& data = nullptr) {
  Answer a;
  a.body = Json{{"status", status}, {"message", message}, {"data", data}}.dump();
  return a;
}

// Compares ids as text, so an argument that is empty, not a number or written "03" simply finds
// nothing and needs no parsing.
const PlanDef* find_plan(const std::string& id) {
  for (auto& p : plans())
    if (std::to_string(p.id) == id) return &p;
  return nullptr;
}

// The reset price is in no plan's list; it is found for every plan, before the list is searched.
const Price* find_price(const PlanDef& plan, const std::string& type) {
  if (type == "reset") return &kReset;
  for (auto& p : plan.prices)
    if (p.type == type) return &p;
  return nullptr;
}

const CouponDef* find_coupon(const std::string& code) {
  for (auto& c : kCoupons)
    if (c.code == code) return &c;
  return nullptr;
}

Json price_json(const Price& p) {
  return Json{{"type", p.type}, {"type_name", p.type_name}, {"price_format", money(p.hundredths)}, {"price_avg", money(p.avg)},
              {"price_save", money(p.save)}};
}

Json plan_json(const PlanDef& plan, bool reset_only = false) {
  Json prices = Json::array();
  if (reset_only) prices.push_back(price_json(kReset));
  else
    for (auto& p : plan.prices) prices.push_back(price_json(p));
  return Json{{"id", plan.id}, {"name", plan.name}, {"content_show", plan.content}, {"show", plan.show}, {"sell", plan.sell}, {"price_list", prices}};
}

Json methods_json() {
  Json out = Json::array();
  for (auto& m : kMethods)
    out.push_back(Json{{"id", m.id}, {"name", m.name}, {"handling_fee_percent", m.percent}, {"handling_fee_fixed", m.fixed / 100.0}});
  return out;
}

Json coupon_json(const CouponDef& c) {
  Json out{{"code", c.code}, {"type", c.type}, {"value", c.value}};
  if (!c.limit.empty()) out["limit_period"] = c.limit;
  return out;
}

// What is left to pay before the handling fee. For an order made by order_createOrder it is not
// below zero, since discount and balance are both capped there: 10000 less 1500 less 2000 leaves
// 6500.
long due(const ShopOrder& o) { return o.price - o.discount - o.balance; }

// order_money is in yuan and includes the fee, while the discount, balance and handling amounts
// stay in hundredths. A due of 6500 with a fee of 245 gives 67.45.
Json order_json(const ShopOrder& o) {
  const PlanDef* plan = find_plan(std::to_string(o.plan_id));
  return Json{{"trade_no", o.trade_no},
              {"status", o.status},
              {"period", o.type + "_price"},
              {"order_money", static_cast<double>(due(o) + o.fee) / 100.0},
              {"create_time", o.create_time},
              {"plan_name", plan ? plan->name : ""},
              {"payment", Json{{"id", o.payment_id}}},
              {"discount_amount", o.discount},
              {"balance_amount", o.balance},
              {"handling_amount", o.fee}};
}

std::string now_text() {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

}  // namespace shop_parts

// Hidden and discontinued plans count too, so an order of one can still be restored.
bool WebApi::is_plan(int plan_id) { return shop_parts::find_plan(std::to_string(plan_id)) != nullptr; }

// Answers one shop call by its name; nullopt means the name is none of the shop's. The plan list
// needs no account. The other actions get 401 when who is null, so the code after that check may
// use who without testing it again.
std::optional<Answer> WebApi::shop_action(const std::string& name, const std::string& self, const std::map<std::string, std::string>& args,
                                          Account* who) {
  using namespace shop_parts;
  auto arg = [&](const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
  };
  if (name == "plan_getList") {
    Json list = Json::array();
    for (auto& p : plans()) list.push_back(plan_json(p));
    return reply(200, "", Json{{"list", list}});
  }
  // Each name here except order_cancelOrder needs its own branch below: what falls through them
  // all is handled as a cancellation.
  static const std::set<std::string> kActions = {"cart_getData", "coupon_check", "order_createOrder", "order_payOrder",
                                                 "order_getList", "order_getDetail", "order_cancelOrder"};
  if (!kActions.contains(name)) return std::nullopt;
  if (!who) return reply(401, "请先登录");
  // Another account's order is not found, just like an unknown number. The pointer goes into
  // orders_, so it must not be used after an order is added.
  auto mine = [&](const std::string& trade_no) -> ShopOrder* {
    for (auto& o : orders_)
      if (o.trade_no == trade_no && o.email == who->email) return &o;
    return nullptr;
  };
  auto pending = [&]() -> ShopOrder* {
    for (auto& o : orders_)
      if (o.email == who->email && o.status == 0) return &o;
    return nullptr;
  };

  if (name == "cart_getData") {
    const PlanDef* plan = find_plan(arg("plan_id"));
    if (!plan || !plan->sell) return reply(400, "套餐不存在或已停售");
    ShopOrder* open = pending();
    return reply(200, "",
                 Json{{"plan_info", plan_json(*plan, arg("price_type") == "reset")},
                      {"payment_method", methods_json()},
                      {"user_account_balance", who->balance},
                      {"page_type", who->plan_id == plan->id ? "renew" : "new"},
                      {"nopay_trade_no", open ? open->trade_no : ""}});
  }
  if (name == "coupon_check") {
    const CouponDef* c = find_coupon(arg("code"));
    if (!c) return reply(400, "优惠券不存在");
    return reply(200, "", coupon_json(*c));
  }
  if (name == "order_createOrder") {
    if (ShopOrder* open = pending()) return reply(400, fmt::format("您有未支付的订单 {}，请先支付或取消", open->trade_no));
    const PlanDef* plan = find_plan(arg("plan_id"));
    const Price* price = plan && plan->sell ? find_price(*plan, arg("price_type")) : nullptr;
    if (!price) return reply(400, "套餐或周期不存在");
    ShopOrder o;
    // serial_ also numbers subscription tokens and moves on even when the coupon is refused below,
    // so trade numbers can have gaps. Serial 7 gives 20260000000007.
    o.trade_no = fmt::format("2026{:010}", ++serial_);
    o.email = who->email;
    o.plan_id = plan->id;
    o.type = price->type;
    o.price = price->hundredths;
    o.create_time = now_text();
    if (std::string code = arg("coupon_code"); !code.empty()) {
      const CouponDef* c = find_coupon(code);
      if (!c) return reply(400, "优惠券不存在");
      // The type is a bare "month" while the limit holds "year_price", so the ending is added
      // before comparing: YEAR10 is refused for a month.
      if (!c->limit.empty() && std::find(c->limit.begin(), c->limit.end(), o.type + "_price") == c->limit.end())
        return reply(400, "优惠券不适用于该周期");
      o.discount = c->type == 1 ? c->value : std::lround(static_cast<double>(o.price) * static_cast<double>(c->value) / 100.0);
      // A fixed coupon can exceed the price: MINUS5 on plan 5's 100 takes off 100 and leaves
      // nothing due.
      o.discount = std::min(o.discount, o.price);
    }
    // Rounded because the balance is a double in yuan: 19.99 times 100 comes out just below 1999,
    // and cutting it off would lose a hundredth.
    long available = std::lround(who->balance * 100);
    // This only notes the balance's share in the order. Nothing is taken from the account here, so
    // cancelling has nothing to give back.
    if (available > 0) o.balance = std::min(o.price - o.discount, available);
    orders_.push_back(o);
    return reply(200, "订单已创建", Json{{"trade_no", o.trade_no}});
  }
  if (name == "order_payOrder") {
    ShopOrder* o = mine(arg("trade_no"));
    if (!o) return reply(400, "订单不存在");
    if (o->status != 0) return reply(400, "订单不是待支付状态");
    if (due(*o) <= 0) {
      // The balance and the coupon cover everything: the plan is the account's at once.
      who->balance -= static_cast<double>(o->balance) / 100.0;
      // With the status no longer 0, a second call is turned away above and the balance is not
      // taken twice.
      o->status = 3;
      o->update_profile = true;
      who->plan_id = o->plan_id;
      who->plan_name = find_plan(std::to_string(o->plan_id))->name;
      who->expired = who->runout = false;
      return reply(200, "支付成功", Json{{"is_paied", true}});
    }
    const Method* method = nullptr;
    for (auto& m : kMethods)
      if (std::to_string(m.id) == arg("payment_method")) method = &m;
    if (!method || method->name.find("失败") != std::string::npos) return reply(400, "支付方式不可用");
    o->payment_id = method->id;
    // Assigned, not added, and worked out from due, which leaves the fee out, so choosing another
    // method later replaces the fee. For 6500 by method 1, 195 plus 50 makes 245.
    o->fee = std::lround(static_cast<double>(due(*o)) * method->percent / 100.0) + method->fixed;
    return reply(200, "", Json{{"is_paied", false}, {"pay_url", fmt::format("{}/pay.html?trade_no={}&money={}", self, o->trade_no, money(due(*o) + o->fee))}});
  }
  if (name == "order_getList") {
    Json list = Json::array();
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it)
      if (it->email == who->email) list.push_back(order_json(*it));
    return reply(200, "", Json{{"list", list}});
  }
  if (name == "order_getDetail") {
    ShopOrder* o = mine(arg("trade_no"));
    if (!o) return reply(400, "订单不存在");
    const PlanDef* plan = find_plan(std::to_string(o->plan_id));
    return reply(200, "",
                 Json{{"order_info", order_json(*o)},
                      {"plan_info", plan_json(*plan, o->type == "reset")},
                      {"price_info", Json{{"type", o->type}, {"price_format", money(o->price)}}},
                      {"payment_method", methods_json()},
                      {"update_profile", o->update_profile},
                      {"show_repair", o->show_repair}});
  }
  // order_cancelOrder
  ShopOrder* o = mine(arg("trade_no"));
  if (!o) return reply(400, "订单不存在");
  if (o->status != 0) return reply(400, "只有待支付的订单可以取消");
  o->status = 2;
  return reply(200, "订单已取消", Json{{"trade_no", o->trade_no}});
}

// Changes orders and accounts directly for tests, finding an order by its trade number alone,
// whoever owns it; nullopt means the path is none of these.
std::optional<Answer> WebApi::shop_test(const std::string& path, const Json& body) {
  using namespace shop_parts;
  if (path == "/test/order") {
    std::string trade_no = body.value("trade_no", "");
    auto it = std::find_if(orders_.begin(), orders_.end(), [&](const ShopOrder& o) { return o.trade_no == trade_no; });
    if (it == orders_.end()) return reply(404, "no such order");
    // value keeps the current setting when the key is absent, so a body needs just the fields it
    // changes.
    it->status = body.value("status", it->status);
    it->update_profile = body.value("update_profile", it->update_profile);
    it->show_repair = body.value("show_repair", it->show_repair);
    // Tests the resulting status, so the account also gets the order's plan when the order already
    // stood at 3 and the body changed something else.
    if (it->status == 3) {
      Account& a = accounts_[it->email];
      a.plan_id = it->plan_id;
      a.plan_name = find_plan(std::to_string(it->plan_id))->name;
      a.expired = a.runout = false;
    }
    return reply(200, "", order_json(*it));
  }
  if (path == "/test/new-token") {
    auto it = accounts_.find(body.value("email", ""));
    if (it == accounts_.end()) return reply(404, "no such account");
    // Replaces the token, so the account no longer holds the old one. Serial 12 gives "sub0012".
    it->second.sub_token = fmt::format("sub{:04}", ++serial_);
    return reply(200, "", Json{{"token", it->second.sub_token}});
  }
  if (path == "/test/account") {
    // The plan state of an account, as a test needs it: {email, expired?, runout?, plan_id?, balance?}.
    auto it = accounts_.find(body.value("email", ""));
    if (it == accounts_.end()) return reply(404, "no such account");
    Account& a = it->second;
    a.expired = body.value("expired", a.expired);
    a.runout = body.value("runout", a.runout);
    a.plan_id = body.value("plan_id", a.plan_id);
    a.balance = body.value("balance", a.balance);
    return reply(200, "", Json{{"email", a.email}});
  }
  return std::nullopt;
}

}  // namespace tolvane::peers::web_api
