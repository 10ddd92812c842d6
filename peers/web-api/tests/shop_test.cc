// The stand-in shop's answers called directly: what is listed, what a cart offers, the coupons,
// an order's life from creation through payment or cancelling, and the test routes that move it.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/web-api/tests/api-answers.h"
#include "peers/web-api/web-api.h"

namespace tolvane::peers::web_api {
namespace {

// GoogleTest builds a new fixture for each test, so orders, balances and sign-ins made in one test
// do not reach the next.
struct ShopAnswers : testing::ApiAnswers {};

// Hidden and unsold plans are part of the answer, flagged by "show" and "sell", so leaving them
// out is up to the client. The same goes for the script tag in the description, which arrives
// unescaped.
TEST_F(ShopAnswers, ThePlanListCarriesHiddenAndUnsoldPlansAndMarkup) {
  Json list = get("plan_getList")["data"]["list"];
  ASSERT_EQ(list.size(), 4u);
  int hidden = 0, unsold = 0;
  for (auto& p : list) {
    // Each comparison adds 0 or 1, so these are counts of plans.
    hidden += p["show"] == false;
    unsold += p["sell"] == false;
  }
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(unsold, 1);
  EXPECT_NE(list[0]["content_show"].get<std::string>().find("<script>"), std::string::npos);
  EXPECT_EQ(list[0]["price_list"][0]["price_format"], "100.00");
}

TEST_F(ShopAnswers, TheCartNeedsASignInAndNamesTheOpenOrder) {
  EXPECT_EQ(get("cart_getData&plan_id=3")["status"], 401);
  std::string auth = sign_in("valid%40tolvane.test");
  Json cart = get("cart_getData&plan_id=3", auth)["data"];
  // The page type depends on the plan asked for: the same account gets "renew" for plan 3 and
  // "new" for plan 4.
  EXPECT_EQ(cart["page_type"], "renew");
  EXPECT_EQ(cart["nopay_trade_no"], "");
  // The cart gives the balance in whole units, 12.5, while an order's amounts are in hundredths,
  // where the same sum is 1250.
  EXPECT_EQ(cart["user_account_balance"], 12.5);
  EXPECT_EQ(get("cart_getData&plan_id=4", auth)["data"]["page_type"], "new");
  EXPECT_EQ(get("cart_getData&plan_id=3&price_type=reset", auth)["data"]["plan_info"]["price_list"][0]["type"], "reset");
  bool failing = false;
  // Accumulated over the whole list, so the position of the method does not matter.
  for (auto& m : cart["payment_method"]) failing |= m["name"].get<std::string>().find("失败") != std::string::npos;
  EXPECT_TRUE(failing);
  // One unpaid order at a time.
  Json created = post("order_createOrder", "plan_id=3&price_type=month&coupon_code=", auth);
  ASSERT_EQ(created["status"], 200);
  EXPECT_EQ(get("cart_getData&plan_id=3", auth)["data"]["nopay_trade_no"], created["data"]["trade_no"]);
  // The open order blocks a second one even for another period of the same plan.
  EXPECT_EQ(post("order_createOrder", "plan_id=3&price_type=year&coupon_code=", auth)["status"], 400);
}

TEST_F(ShopAnswers, CouponsOfBothTypesAndAPeriodLimit) {
  std::string auth = sign_in("user%40tolvane.test");
  EXPECT_EQ(get("coupon_check&plan_id=3&code=NOPE", auth)["status"], 400);
  EXPECT_EQ(get("coupon_check&plan_id=3&code=MINUS5", auth)["data"]["type"], 1);
  EXPECT_EQ(get("coupon_check&plan_id=3&code=OFF15", auth)["data"]["value"], 15);
  // Periods are asked for as "year" but answered as "year_price". The check itself passes without
  // a period; the limit takes effect when the order is created.
  EXPECT_EQ(get("coupon_check&plan_id=3&code=YEAR10", auth)["data"]["limit_period"], Json::array({"year_price"}));
  EXPECT_EQ(post("order_createOrder", "plan_id=3&price_type=month&coupon_code=YEAR10", auth)["status"], 400);
  // This succeeds only because the refused YEAR10 order above left no open order behind.
  Json created = post("order_createOrder", "plan_id=3&price_type=month&coupon_code=OFF15", auth);
  Json order = get("order_getDetail&trade_no=" + created["data"]["trade_no"].get<std::string>(), auth)["data"]["order_info"];
  // 15 percent of the monthly 100.00, in hundredths: 10000 * 15 / 100 = 1500.
  EXPECT_EQ(order["discount_amount"], 1500);
  EXPECT_EQ(order["balance_amount"], 0);
}

TEST_F(ShopAnswers, PayingOnTheProvidersPageThenCompletedByTheTestRoute) {
  std::string auth = sign_in("user%40tolvane.test");
  std::string trade = post("order_createOrder", "plan_id=4&price_type=month&coupon_code=", auth)["data"]["trade_no"];
  // A refused payment leaves the order open, so the same trade number can be paid by method 1
  // next.
  EXPECT_EQ(post("order_payOrder", "trade_no=" + trade + "&payment_method=3", auth)["status"], 400);
  Json paid = post("order_payOrder", "trade_no=" + trade + "&payment_method=1", auth)["data"];
  // Choosing the provider only hands out the address of its page, on the port this fixture serves.
  // The order is not paid until the test route below says so.
  EXPECT_EQ(paid["is_paied"], false);
  EXPECT_TRUE(paid["pay_url"].get<std::string>().starts_with("http://127.0.0.1:4101/pay.html?trade_no=" + trade));
  Json detail = get("order_getDetail&trade_no=" + trade, auth)["data"];
  EXPECT_EQ(detail["order_info"]["handling_amount"], 650);  // 3 % of 200 and 0.50
  EXPECT_EQ(detail["order_info"]["payment"]["id"], 1);
  // Status 3 is the paid state. Setting it here also moves the account to the ordered plan, as the
  // subscription's plan 4 shows.
  test("/test/order", Json{{"trade_no", trade}, {"status", 3}, {"update_profile", true}});
  detail = get("order_getDetail&trade_no=" + trade, auth)["data"];
  EXPECT_EQ(detail["order_info"]["status"], 3);
  EXPECT_EQ(detail["update_profile"], true);
  EXPECT_EQ(get("user_getSubscribe", auth)["data"]["plan_id"], 4);
  Json list = get("order_getList", auth)["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  // The list shows what is charged in whole units, fee included: 200.00 + 6.50 = 206.50.
  EXPECT_EQ(list[0]["order_money"], 206.5);
  EXPECT_EQ(list[0]["period"], "month_price");
  // Another account sees none of it.
  std::string other = sign_in("valid95%40tolvane.test");
  EXPECT_EQ(get("order_getList", other)["data"]["list"].size(), 0u);
  // A trade number alone is not enough: the order must belong to the account that signed in.
  EXPECT_EQ(get("order_getDetail&trade_no=" + trade, other)["status"], 400);
}

TEST_F(ShopAnswers, TheBalanceCoversAnOrderAndCancellingEndsAPendingOne) {
  std::string auth = sign_in("valid%40tolvane.test");
  // This route takes JSON, so the address has a plain "@"; in forms and queries it is written as
  // %40.
  test("/test/account", Json{{"email", "valid@tolvane.test"}, {"balance", 12.5}});
  std::string cancelled = post("order_createOrder", "plan_id=3&price_type=month&coupon_code=", auth)["data"]["trade_no"];
  EXPECT_EQ(get("order_cancelOrder&trade_no=" + cancelled, auth)["status"], 200);
  // The first cancel moved the order to status 2, and only a pending order can be cancelled.
  EXPECT_EQ(get("order_cancelOrder&trade_no=" + cancelled, auth)["status"], 400);
  EXPECT_EQ(get("order_getDetail&trade_no=" + cancelled, auth)["data"]["order_info"]["status"], 2);
  // Possible only after the cancel above, since an account may have one unpaid order at a time.
  std::string reset = post("order_createOrder", "plan_id=3&price_type=reset&coupon_code=", auth)["data"]["trade_no"];
  Json order = get("order_getDetail&trade_no=" + reset, auth)["data"]["order_info"];
  // The order records the whole balance of 12.50 as its share of the price, leaving 7.50 to pay.
  EXPECT_EQ(order["balance_amount"], 1250);
  Json paid = post("order_payOrder", "trade_no=" + reset + "&payment_method=1", auth)["data"];
  EXPECT_EQ(paid["is_paied"], false);  // 20.00 less 12.50 is still due
  // Sets the balance to 30 before the open order is cancelled. The final 10.0 also shows that this
  // cancel adds nothing to the balance.
  test("/test/account", Json{{"email", "valid@tolvane.test"}, {"balance", 30}});
  get("order_cancelOrder&trade_no=" + reset, auth);
  std::string covered = post("order_createOrder", "plan_id=3&price_type=reset&coupon_code=", auth)["data"]["trade_no"];
  // With nothing left to pay, an empty payment method is accepted and the order is paid at once.
  EXPECT_EQ(post("order_payOrder", "trade_no=" + covered + "&payment_method=", auth)["data"]["is_paied"], true);
  EXPECT_EQ(get("order_getDetail&trade_no=" + covered, auth)["data"]["order_info"]["status"], 3);
  // 30.00 less the 20.00 reset price.
  EXPECT_EQ(get("cart_getData&plan_id=3", auth)["data"]["user_account_balance"], 10.0);
}

TEST_F(ShopAnswers, ANewSubscriptionTokenReplacesTheOld) {
  std::string auth = sign_in("valid%40tolvane.test");
  std::string old = get("user_getSubscribe", auth)["data"]["token"];
  std::string fresh = test("/test/new-token", Json{{"email", "valid@tolvane.test"}})["data"]["token"];
  EXPECT_NE(old, fresh);
  // The sign-in made before the change still works: only the subscription token is replaced, not
  // the authorization.
  EXPECT_EQ(get("user_getSubscribe", auth)["data"]["token"], fresh);
}

}  // namespace
}  // namespace tolvane::peers::web_api
