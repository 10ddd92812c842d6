import { describe, expect, it } from "vitest";

import {
  cartAmounts, couponDiscount, listMoney, orderAmounts, plansPeriodKey, round2, visibleMethods, visiblePlans,
} from "@/features/account/api/shop";

const ALIPAY = { id: 1, name: "支付宝", handling_fee_percent: 3, handling_fee_fixed: 0.5 };

describe("order amounts", () => {
  it("discount, balance, fee and total of the cart", () => {
    const table: [string, Parameters<typeof cartAmounts>[0], { discount: number; balance: number; fee: number; total: number }][] = [
      ["type 2 coupon, balance and a method's fee", { price: "100.00", type: "month", coupon: { code: "OFF15", type: 2, value: 15 }, accountBalance: 20, method: ALIPAY },
        { discount: 15, balance: 20, fee: 2.45, total: 67.45 }],
      ["a balance covering what the coupon leaves", { price: 100, type: "month", coupon: { code: "OFF15", type: 2, value: 15 }, accountBalance: 500, method: ALIPAY },
        { discount: 15, balance: 85, fee: 0, total: 0 }],
      ["type 1 coupon of 500 hundredths", { price: 100, type: "month", coupon: { code: "MINUS5", type: 1, value: 500 }, method: null },
        { discount: 5, balance: 0, fee: 0, total: 95 }],
      ["a coupon limited to the year, on the month", { price: 100, type: "month", coupon: { code: "Y", type: 2, value: 10, limit_period: ["year_price"] }, method: ALIPAY },
        { discount: 0, balance: 0, fee: 3.5, total: 103.5 }],
      ["the same coupon on the year", { price: 960, type: "year", coupon: { code: "Y", type: 2, value: 10, limit_period: ["year_price"] } },
        { discount: 96, balance: 0, fee: 0, total: 864 }],
      ["an unknown coupon type takes nothing, a zero balance neither", { price: 20, type: "reset", coupon: { code: "X", type: 3, value: 50 }, accountBalance: 0 },
        { discount: 0, balance: 0, fee: 0, total: 20 }],
      ["halves of a hundredth go up", { price: 10.05, type: "month", coupon: { code: "H", type: 2, value: 50 } },
        { discount: 5.03, balance: 0, fee: 0, total: 5.02 }],
    ];
    for (const [what, input, want] of table) expect([what, cartAmounts(input)]).toEqual([what, expect.objectContaining(want)]);
  });

  it("the detail takes the stored hundredths and recomputes the fee only while pending", () => {
    const stored = { price: "200.00", discountHundredths: 1500, balanceHundredths: 0, feeHundredths: 650, method: ALIPAY };
    expect(orderAmounts({ ...stored, pending: true })).toEqual({ price: 200, discount: 15, balance: 0, fee: 6.05, total: 191.05 });
    expect(orderAmounts({ ...stored, pending: false })).toEqual({ price: 200, discount: 15, balance: 0, fee: 6.5, total: 191.5 });
    expect(orderAmounts({ price: 20, balanceHundredths: -5, pending: true, method: null }).balance).toBe(0);
  });

  it("rounding, coupon and helpers at their edges", () => {
    expect(round2(1.005)).toBe(1.01);
    expect(round2(2.445)).toBe(2.45);
    expect(couponDiscount(null, 100, "month")).toBe(0);
    expect(couponDiscount({ code: "A", type: 2, value: 15 }, 100, "anything")).toBe(15);
    expect(plansPeriodKey("half_year")).toBe("plans.page.periodHalfYear");
    expect(plansPeriodKey("reset")).toBeNull();
  });
});

describe("lists", () => {
  it("the order list's money: two decimals after ¥, a hyphen for no number", () => {
    const table: [unknown, string][] = [[12.5, "¥12.50"], ["7", "¥7.00"], [0, "¥0.00"], [undefined, "-"], [null, "-"], ["", "-"], ["abc", "-"]];
    for (const [amount, want] of table) expect([amount, listMoney(amount)]).toEqual([amount, want]);
  });

  it("plans without show or sell and methods named with 失败 are left out", () => {
    const plans = visiblePlans([{ id: 1 }, { id: 2, show: false }, { id: 3, sell: false }, { id: 4, show: true, sell: true }]);
    expect(plans.map((p) => p.id)).toEqual([1, 4]);
    expect(visibleMethods([ALIPAY, { id: 3, name: "银联（通道失败）" }, { id: 2, name: "微信支付" }]).map((m) => m.id)).toEqual([1, 2]);
    expect(visiblePlans(null)).toEqual([]);
  });
});
