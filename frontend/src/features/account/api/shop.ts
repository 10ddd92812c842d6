// The records of the service's plans, carts and orders, and the pure rules the plans, cart and
// order pages share: which plans and payment methods are shown, the period labels, the two money
// formats and the amounts of an order (discount, balance, fee, total).

export interface PriceEntry {
  type: string;
  type_name?: string;
  price_format?: string | number;
  price_avg?: string | number;
  price_save?: string | number;
}

export interface Plan {
  id: number | string;
  name?: string;
  content_show?: string;
  show?: boolean;
  sell?: boolean;
  price_list?: PriceEntry[];
}

export interface PaymentMethod {
  id: number | string;
  name?: string;
  handling_fee_percent?: number | string;
  handling_fee_fixed?: number | string;
}

export interface CartData {
  plan_info?: Plan;
  payment_method?: PaymentMethod[];
  user_account_balance?: number | string;
  page_type?: string;
  nopay_trade_no?: string;
}

export interface Coupon {
  code: string;
  type: number | string;
  value: number | string;
  limit_period?: string[];
}

export interface Order {
  trade_no: string;
  status: number;
  period?: string;
  order_money?: number | string | null;
  create_time?: string;
  plan_name?: string;
  plan?: { name?: string };
  payment?: { id?: number | string };
  discount_amount?: number | string;
  balance_amount?: number | string;
  handling_amount?: number | string;
}

export interface OrderDetail {
  order_info?: Order;
  plan_info?: Plan;
  price_info?: { type?: string; price_format?: string | number };
  payment_method?: PaymentMethod[];
  update_profile?: boolean;
  show_repair?: boolean;
}

/** The navigation state the cart is opened with. */
export interface CartState {
  planId?: number | string;
  priceType?: string;
}

const num = (value: unknown): number => {
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
};

/** To the nearest hundredth, halves upward; the tiny binary errors of the sums are taken off first. */
export function round2(value: number): number {
  return Math.round(Number((value * 100).toFixed(6))) / 100;
}

/** Plans the service lists: an explicit false in `show` or `sell` hides one. */
export const visiblePlans = (list: Plan[] | null | undefined): Plan[] =>
  (Array.isArray(list) ? list : []).filter((p) => p && p.show !== false && p.sell !== false);

/** Payment methods the client offers: a method whose name says "失败" (failed) never shows. */
export const visibleMethods = (list: PaymentMethod[] | null | undefined): PaymentMethod[] =>
  (Array.isArray(list) ? list : []).filter((m) => !String(m?.name ?? "").includes("失败"));

const PERIOD_NAMES: Record<string, string> = {
  month: "Month",
  quarter: "Quarter",
  half_year: "HalfYear",
  year: "Year",
  two_year: "TwoYear",
  three_year: "ThreeYear",
  onetime: "Onetime",
  reset: "Reset",
};

/** The plans page's label key of a price type, or null when the entry's own `type_name` serves. */
export function plansPeriodKey(type: string): string | null {
  const name = PERIOD_NAMES[type];
  return name && type !== "reset" ? `plans.page.period${name}` : null;
}

/** The cart's and order detail's label key of a price type, or null for a type the client does not know. */
export function orderPeriodKey(type: string): string | null {
  const name = PERIOD_NAMES[type];
  return name ? `orderDetail.page.period${name}` : null;
}

/** The order period key of a price type: the type followed by "_price". */
export const periodOf = (type: string) => `${type}_price`;

/** A price type from an order period key. */
export const typeOfPeriod = (period: string) => period.replace(/_price$/, "");

/** Amounts of the plans page, cart and detail: the full-width yuan sign before the amount. */
export const yuan = (amount: unknown) => `￥${typeof amount === "number" ? amount.toFixed(2) : (amount ?? "")}`;

/** The order list's amount: the yuan sign and two decimals, or a hyphen when it is no number. */
export function listMoney(amount: unknown): string {
  if (amount === null || amount === undefined || amount === "") return "-";
  const n = typeof amount === "number" ? amount : Number(amount);
  return Number.isFinite(n) ? `¥${n.toFixed(2)}` : "-";
}

/** The handling fee on what is left to pay, R; nothing when nothing is left. */
export function handlingFee(rest: number, method: PaymentMethod | null | undefined): number {
  if (!(rest > 0) || !method) return 0;
  return round2((rest * num(method.handling_fee_percent)) / 100 + num(method.handling_fee_fixed));
}

export interface Amounts {
  price: number;
  discount: number;
  balance: number;
  fee: number;
  total: number;
}

/** Whether a coupon fits the period: one without `limit_period` fits every period. */
export const couponFits = (coupon: Coupon, type: string) =>
  !Array.isArray(coupon.limit_period) || coupon.limit_period.includes(periodOf(type));

/** The coupon's discount on price P for the period, 0 when it does not fit it. */
export function couponDiscount(coupon: Coupon | null | undefined, price: number, type: string): number {
  if (!coupon || !couponFits(coupon, type)) return 0;
  const kind = num(coupon.type);
  if (kind === 1) return round2(num(coupon.value) / 100);
  if (kind === 2) return round2((price * num(coupon.value)) / 100);
  return 0;
}

/** The cart's amounts: discount, then the balance up to what is left, then the method's fee. */
export function cartAmounts(input: {
  price: unknown;
  type: string;
  coupon?: Coupon | null;
  accountBalance?: unknown;
  method?: PaymentMethod | null;
}): Amounts {
  const price = num(input.price);
  const discount = couponDiscount(input.coupon, price, input.type);
  const available = num(input.accountBalance);
  const balance = available > 0 ? round2(Math.min(price - discount, available)) : 0;
  return withFee(price, discount, balance, input.method);
}

/** The order detail's amounts: the stored hundredths of discount and balance, the fee of the method. */
export function orderAmounts(input: {
  price: unknown;
  discountHundredths?: unknown;
  balanceHundredths?: unknown;
  feeHundredths?: unknown;
  method?: PaymentMethod | null;
  pending: boolean;
}): Amounts {
  const part = (v: unknown) => (num(v) > 0 ? num(v) / 100 : 0);
  const price = num(input.price);
  const discount = part(input.discountHundredths);
  const balance = part(input.balanceHundredths);
  if (input.pending) return withFee(price, discount, balance, input.method);
  const fee = part(input.feeHundredths);
  return { price, discount, balance, fee, total: round2(price - discount - balance + fee) };
}

function withFee(price: number, discount: number, balance: number, method: PaymentMethod | null | undefined): Amounts {
  const fee = handlingFee(price - discount - balance, method);
  return { price, discount, balance, fee, total: round2(price - discount - balance + fee) };
}

/** The chip colour of an order state in the list. */
export const STATUS_COLOUR: Record<number, "error" | "warning" | "default" | "success" | "primary"> = {
  0: "error",
  1: "warning",
  2: "default",
  3: "success",
  4: "primary",
};
