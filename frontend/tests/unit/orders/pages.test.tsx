import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { beforeAll, beforeEach, afterEach, describe, expect, it, vi } from "vitest";

import { accountStore } from "@/services/prefixed-store";
import { CartPage, OrderDetailPage, OrderIndexPage } from "@/features/account";
import { loadEnglish } from "../settings/page-fixture";
import { stubFetch, type Sent } from "../account/fetch-double";

const HOST = "https://api.example.test";
const PLAN = {
  id: 3, name: "Standard", content_show: "<p>100 GB</p>",
  price_list: [{ type: "month", price_format: "100.00", price_avg: "3.33", price_save: "0" }, { type: "year", price_format: "960.00", price_avg: "2.63", price_save: "240" }],
};
const METHODS = [{ id: 1, name: "Alipay", handling_fee_percent: 3, handling_fee_fixed: 0.5 }, { id: 3, name: "银联（通道失败）" }];

beforeAll(loadEnglish);
beforeEach(() => {
  accountStore.set("api_host", HOST);
  accountStore.set("login_api_auth", "AUTH");
  accountStore.set("login_email", "user@example.test");
});
afterEach(() => vi.unstubAllGlobals());

function service(over: { balance?: number; coupon?: object; list?: object[] } = {}) {
  return stubFetch((req: Sent) => {
    const action = req.url.searchParams.get("_action");
    const ok = (data: unknown) => ({ body: JSON.stringify({ status: 200, message: "", data }) });
    if (action === "cart_getData")
      return ok({ plan_info: PLAN, payment_method: METHODS, user_account_balance: over.balance ?? 20, page_type: "new", nopay_trade_no: "" });
    if (action === "coupon_check") return ok(over.coupon);
    if (action === "order_getList") return ok({ list: over.list ?? [] });
    return { status: 404 };
  });
}

const cart = (state: object) =>
  render(
    <MemoryRouter initialEntries={[{ pathname: "/cart", state }]}>
      <Routes>
        <Route path="/cart" element={<CartPage />} />
      </Routes>
    </MemoryRouter>,
  );

const line = (id: string) => screen.queryByTestId(`cost-${id}`)?.textContent ?? null;

async function enterCoupon(code: string) {
  fireEvent.change(screen.getByTestId("coupon-input"), { target: { value: code } });
  fireEvent.click(screen.getByTestId("coupon-verify"));
}

describe("cart", () => {
  it("a type 2 coupon, the balance and the method's fee make 67.45; the failing method is not offered", async () => {
    const { sent } = service({ coupon: { code: "OFF15", type: 2, value: 15 } });
    cart({ planId: 3, priceType: "month" });
    await screen.findByTestId("cart-cost");
    expect(sent[0].url.searchParams.get("user_email")).toBe("user@example.test");
    await enterCoupon("OFF15");
    await waitFor(() => expect(line("discount")).toBe("Coupon:-￥15.00"));
    expect([line("price"), line("balance"), line("fee")]).toEqual(["Plan:￥100.00", "Balance:-￥20.00", "Fee:+￥2.45"]);
    expect(screen.getByTestId("pay-button").textContent).toBe("Proceed to Pay ¥67.45");
    expect(screen.getByTestId("pay-note").textContent).toBe("The amount due is paid on the payment page, which opens in your browser.");
    expect(screen.getAllByTestId("method-row").map((r) => r.textContent)).toEqual(["Alipay"]);
  });

  it("a balance covering the rest hides the methods and pays with the balance", async () => {
    service({ balance: 500, coupon: { code: "OFF15", type: 2, value: 15 } });
    cart({ planId: 3, priceType: "month" });
    await screen.findByTestId("cart-cost");
    await enterCoupon("OFF15");
    await waitFor(() => expect(line("balance")).toBe("Balance:-￥85.00"));
    expect(line("fee")).toBeNull();
    expect(screen.queryByTestId("cart-methods")).toBeNull();
    expect(screen.getByTestId("pay-button").textContent).toBe("Pay with Balance");
    expect(screen.queryByTestId("pay-note")).toBeNull();
  });

  it("a coupon for the year on the month opens the restriction dialog and takes nothing; the year takes it", async () => {
    service({ balance: 0, coupon: { code: "YEAR10", type: 2, value: 10, limit_period: ["year_price"] } });
    cart({ planId: 3 });
    await screen.findByTestId("cart-cost");
    expect(screen.getAllByTestId("period-row")[0].dataset.selected).toBe("true");
    await enterCoupon("YEAR10");
    const dialog = await screen.findByTestId("shop-dialog");
    expect(within(dialog).getByText("Usage Restrictions")).toBeTruthy();
    expect(within(dialog).getByTestId("shop-dialog-text").textContent).toContain("YEAR10");
    expect(within(dialog).getByTestId("shop-dialog-text").textContent).toContain("Yearly");
    expect(line("discount")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getAllByTestId("period-row")[1]);
    await waitFor(() => expect(line("discount")).toBe("Coupon:-￥96.00"));
  });

  it("a type 1 coupon of 500 takes 5 yuan; an empty code removes it without a request", async () => {
    const { sent } = service({ balance: 0, coupon: { code: "MINUS5", type: 1, value: 500 } });
    cart({ planId: 3, priceType: "month" });
    await screen.findByTestId("cart-cost");
    await enterCoupon("MINUS5");
    await waitFor(() => expect(line("discount")).toBe("Coupon:-￥5.00"));
    const before = sent.length;
    await enterCoupon("   ");
    await waitFor(() => expect(line("discount")).toBeNull());
    expect(sent.length).toBe(before);
  });
});

describe("an unpaid order", () => {
  const detail = (balanceHundredths: number) => {
    stubFetch((req: Sent) =>
      req.url.searchParams.get("_action") === "order_getDetail"
        ? { body: JSON.stringify({ status: 200, message: "", data: {
            order_info: { trade_no: "T1", status: 0, balance_amount: balanceHundredths },
            plan_info: PLAN, price_info: { type: "month", price_format: "100.00" }, payment_method: METHODS.slice(0, 1) } }) }
        : { status: 404 });
    render(
      <MemoryRouter initialEntries={[{ pathname: "/order-detail", state: { tradeNo: "T1" } }]}>
        <Routes>
          <Route path="/order-detail" element={<OrderDetailPage />} />
        </Routes>
      </MemoryRouter>,
    );
  };

  it("with an amount due tells where it is paid and offers to pay it", async () => {
    detail(2000);
    expect((await screen.findByTestId("pay-button")).textContent).toBe("Pay ￥82.90");
    expect(screen.getByTestId("pay-note").textContent).toBe("The amount due is paid on the payment page, which opens in your browser.");
  });

  it("covered by the balance offers to pay with it, without the note", async () => {
    detail(10000);
    expect((await screen.findByTestId("pay-button")).textContent).toBe("Pay with Balance");
    expect(screen.queryByTestId("pay-note")).toBeNull();
  });
});

describe("order list", () => {
  it("shows 12.5 as ¥12.50, a missing amount as a hyphen, and each state's label", async () => {
    service({
      list: [
        { trade_no: "T1", status: 0, period: "month_price", order_money: 12.5, create_time: "2026-01-01 10:00:00", plan_name: "Standard" },
        { trade_no: "T2", status: 4, period: "year_price" },
      ],
    });
    render(
      <MemoryRouter initialEntries={["/order-index"]}>
        <Routes>
          <Route path="/order-index" element={<OrderIndexPage />} />
        </Routes>
      </MemoryRouter>,
    );
    await screen.findByTestId("order-table");
    expect(screen.getAllByTestId("order-money").map((c) => c.textContent)).toEqual(["¥12.50", "-"]);
    expect(screen.getAllByTestId("order-status").map((c) => c.textContent)).toEqual(["Pending", "Offset"]);
  });

  it("signed out it goes to the user centre without a request", async () => {
    const { sent } = service();
    accountStore.set("login_api_auth", null);
    render(
      <MemoryRouter initialEntries={["/order-index"]}>
        <Routes>
          <Route path="/order-index" element={<OrderIndexPage />} />
          <Route path="/user" element={<p>user centre</p>} />
        </Routes>
      </MemoryRouter>,
    );
    await screen.findByText("user centre");
    expect(sent).toEqual([]);
  });
});
