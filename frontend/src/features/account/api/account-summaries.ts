// What the home page's account card and the user centre show for an account: pure rules from the
// service's subscription summary and user page data to titles, texts and buttons, so that every
// plan state is checked without a page.

export interface SubscribeSummary {
  plan_id?: number;
  plan?: { name?: string };
  is_plan_try?: boolean | number;
  is_plan_expire?: boolean | number;
  is_plan_runout?: boolean | number;
}

export interface UserPageData {
  reg_text?: string;
  plan_id?: number;
  plan_name?: string;
  is_plan_try?: boolean | number;
  is_plan_expire?: boolean | number;
  is_plan_runout?: boolean | number;
  plan_expire_date?: string;
  plan_expire_day?: string | number;
  plan_reset_time?: string;
  plan_used_rate?: number;
  plan_data_used?: string;
  plan_data_total?: string;
  account_balance?: number;
  commission_balance?: number;
}

export interface CardButton {
  /** Translation key of the label. */
  label: string;
  path: string;
  state?: { planId?: number; priceType?: string };
  variant?: "contained" | "outlined";
}

export interface CardRow {
  /** A translation key, or the plan's own name when `titleIsName`. */
  title: string | null;
  titleIsName?: boolean;
  /** Translation key of the red text, or null for the VPN row. */
  text: string | null;
  buttons: CardButton[];
  /** The plan is valid: the card shows the VPN state and its button. */
  vpn?: boolean;
}

/** The home card's row for a signed-in account. */
export function userInfoRow(sub: SubscribeSummary): CardRow {
  const k = "home.components.userInfo.";
  const planId = Number(sub.plan_id ?? 0);
  const name = sub.plan?.name ?? "";
  const buy: CardButton = { label: `${k}btnBuy`, path: "/plans" };
  if (!(planId > 0)) return { title: `${k}titleNoPlan`, text: `${k}textNoPlan`, buttons: [buy] };
  if (sub.is_plan_try && (sub.is_plan_expire || sub.is_plan_runout))
    return { title: name, titleIsName: true, text: sub.is_plan_expire ? `${k}textTryExpire` : `${k}textTryRunout`, buttons: [buy] };
  if (!sub.is_plan_try && sub.is_plan_expire)
    return { title: name, titleIsName: true, text: `${k}textPlanExpire`, buttons: [{ label: `${k}btnRenew`, path: "/cart", state: { planId } }] };
  if (!sub.is_plan_try && sub.is_plan_runout)
    return {
      title: name, titleIsName: true, text: `${k}textPlanRunout`,
      buttons: [{ label: `${k}btnReset`, path: "/cart", state: { planId, priceType: "reset" } }],
    };
  return { title: null, text: null, buttons: [], vpn: true };
}

export interface PlanCard {
  title: string;
  titleIsName?: boolean;
  /** Translation key of the red text in place of the usage block, or null for the usage block. */
  warning: string | null;
  buttons: CardButton[];
  /** The grey note under the buttons. */
  note?: string;
}

/** The user centre's plan card. */
export function planCard(data: UserPageData): PlanCard {
  const k = "user.page.";
  const planId = Number(data.plan_id ?? 0);
  const name = data.plan_name ?? "";
  const buy: CardButton = { label: `${k}btnBuy`, path: "/plans", variant: "contained" };
  if (!(planId > 0)) return { title: `${k}noPlanTitle`, warning: `${k}noPlanText`, buttons: [buy] };
  const expired = !!data.is_plan_expire;
  const runout = !!data.is_plan_runout;
  if (data.is_plan_try)
    return {
      title: name, titleIsName: true,
      warning: expired ? `${k}tryPlanExpire` : runout ? `${k}tryPlanRunout` : null,
      buttons: [buy],
    };
  const reset = !expired && Number(data.plan_used_rate ?? 0) > 90;
  const buttons: CardButton[] = [];
  if (reset) buttons.push({ label: `${k}btnReset`, path: "/cart", state: { planId, priceType: "reset" }, variant: "contained" });
  buttons.push({ label: `${k}btnRenew`, path: "/cart", state: { planId }, variant: reset ? "outlined" : "contained" });
  buttons.push({ label: `${k}btnChange`, path: "/plans", variant: "outlined" });
  return {
    title: name, titleIsName: true,
    warning: expired ? `${k}planExpire` : runout ? `${k}planRunout` : null,
    buttons,
    ...(reset ? { note: `${k}textReset` } : {}),
  };
}

/** The part of the address before the first "@", its first character in upper case. */
export function displayName(email: string): string {
  const head = email.split("@")[0] ?? "";
  return head.charAt(0).toUpperCase() + head.slice(1);
}

/** A balance: the full-width yuan sign and the number above 0, else 0. */
export function balanceText(amount: unknown): string {
  const n = Number(amount);
  return Number.isFinite(n) && n > 0 ? `￥${n}` : "0";
}
