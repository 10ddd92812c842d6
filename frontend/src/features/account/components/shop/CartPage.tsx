// "/cart": one plan bought, renewed or its data reset for a chosen period, with an optional coupon,
// the account balance and a payment method. Placing creates the order, then pays it: with the
// balance alone, or on the provider's page, which opens in the browser. While the account has an
// unpaid order the cart can only lead to it.
import { useEffect, useMemo, useRef, useState } from "react";
import { Alert, Box, Button, Chip, CircularProgress, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { apiClient } from "@/features/account/api/api-client";
import { loginState } from "@/features/account/api/login-state";
import {
  cartAmounts, couponFits, orderPeriodKey, typeOfPeriod, visibleMethods, yuan,
  type CartData, type CartState, type Coupon, type PaymentMethod, type PriceEntry,
} from "@/features/account/api/shop";
import { FixedBox } from "@/features/account/components/FixedBox";
import { PlanContent } from "@/features/account/components/shop/PlansPage";
import { ShopDialog, type ShopDialogState } from "@/features/account/components/shop/ShopDialog";
import { CostLines, MethodList, SelectRow, ShopCard, ShopLoading } from "@/features/account/components/shop/ShopParts";

const openPayPage = (url: unknown) => {
  if (typeof url === "string" && url) void openWebUrl(url).catch((e) => showNotice.error(e));
};

export function CartPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const state = (useLocation().state ?? {}) as CartState;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [cart, setCart] = useState<CartData | null>(null);
  const [type, setType] = useState<string | undefined>(state.priceType);
  const [method, setMethod] = useState<PaymentMethod | null>(null);
  const [coupon, setCoupon] = useState<Coupon | null>(null);
  const [code, setCode] = useState("");
  const [checking, setChecking] = useState(false);
  const [placing, setPlacing] = useState(false);
  const [dialog, setDialog] = useState<ShopDialogState | null>(null);
  const tradeNo = useRef<string>("");

  const closeOrLead = () => {
    setDialog(null);
    if (tradeNo.current) navigate("/order-detail", { state: { tradeNo: tradeNo.current } });
  };
  const say = (title: string, text: string, label: string) => setDialog({ title, text, buttons: [{ label, onClick: closeOrLead }] });

  useEffect(() => {
    let gone = false;
    void apiClient
      .get<CartData>("cart_getData", { plan_id: state.planId, price_type: state.priceType, user_email: loginState.getEmail() })
      .then((answer) => {
        if (gone) return;
        if (answer?.status === 200 && answer.data) {
          const data = answer.data;
          setCart(data);
          if (!state.priceType) setType(data.plan_info?.price_list?.[0]?.type);
          setMethod(visibleMethods(data.payment_method)[0] ?? null);
          if (data.nopay_trade_no) {
            tradeNo.current = data.nopay_trade_no;
            say(t("cart.page.nopayDialogTitle"), t("cart.page.nopayDialogContent"), t("cart.page.dialogBtnView"));
          }
        } else setError(answer ? answer.message || t("cart.page.getCartDataFail") : t("cart.page.networkError"));
      })
      .finally(() => !gone && setLoading(false));
    return () => {
      gone = true;
    };
    // The cart is read once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const entries: PriceEntry[] = cart?.plan_info?.price_list ?? [];
  const entry = entries.find((e) => e.type === type);
  const amounts = useMemo(
    () => cartAmounts({ price: entry?.price_format, type: type ?? "", coupon, accountBalance: cart?.user_account_balance, method }),
    [entry, type, coupon, cart, method],
  );

  // A coupon that does not fit the period takes nothing and says for which periods it holds.
  useEffect(() => {
    if (!coupon || !type || couponFits(coupon, type)) return;
    const periods = (coupon.limit_period ?? []).map((p) => {
      const key = orderPeriodKey(typeOfPeriod(p));
      return key ? t(key) : p;
    });
    say(t("cart.page.couponLimitDialogTitle"), [t("cart.page.couponLimitDialogContent", { code: coupon.code }), ...periods].join("\n"), t("cart.page.dialogBtnClose"));
    // Only a new coupon or period asks again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [coupon, type]);

  const verify = async () => {
    if (code.trim() === "") {
      setCoupon(null);
      return;
    }
    if (checking) return;
    setChecking(true);
    try {
      const answer = await apiClient.get<Coupon>("coupon_check", { plan_id: state.planId, code });
      if (answer?.status === 200) setCoupon(answer.data ?? null);
      else if (answer) say(t("cart.page.couponDialogTitle"), answer.message, t("cart.page.dialogBtnClose"));
      else say(t("cart.page.requestFail"), t("cart.page.networkError"), t("cart.page.dialogBtnClose"));
    } finally {
      setChecking(false);
    }
  };

  const pay = async () => {
    if (placing || !type) return;
    setPlacing(true);
    const created = await apiClient.post<{ trade_no?: string }>("order_createOrder", { plan_id: state.planId, price_type: type, coupon_code: coupon?.code ?? "" });
    if (!created || created.status !== 200) {
      if (created) say(t("cart.page.createDialogTitle"), created.message, t("cart.page.dialogBtnClose"));
      else say(t("cart.page.requestFail"), t("cart.page.networkError"), t("cart.page.dialogBtnClose"));
      setPlacing(false);
      return;
    }
    tradeNo.current = String(created.data?.trade_no ?? "");
    // From here on an order exists: the page stays busy and is left through the dialog.
    const paid = await apiClient.post<{ is_paied?: boolean; pay_url?: string }>("order_payOrder", { trade_no: tradeNo.current, payment_method: method?.id ?? "" });
    if (paid?.status === 200 && paid.data?.is_paied) {
      showNotice.success(t("cart.page.balancePaySuccess"));
      navigate("/order-detail", { state: { tradeNo: tradeNo.current } });
    } else if (paid?.status === 200) {
      say(t("cart.page.payDialogTitle"), t("cart.page.payDialogContent"), t("cart.page.payDialogBtn"));
      openPayPage(paid.data?.pay_url);
    } else say(t("cart.page.payFailDialogTitle"), paid ? paid.message : t("cart.page.networkError"), t("cart.page.dialogBtnView"));
  };

  const title = state.priceType === "reset" ? t("cart.page.titleReset") : cart?.page_type === "renew" ? t("cart.page.titleRenew") : t("cart.page.titleNew");
  const methods = visibleMethods(cart?.payment_method);
  let body;
  if (loading)
    body = <ShopLoading />;
  else if (!cart)
    body = (
      <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 2, py: 6 }} data-testid="cart-error">
        <Alert severity="error">{error || t("cart.page.dataLoadFail")}</Alert>
        <Button variant="contained" onClick={() => navigate(-1)}>
          {t("cart.page.returnBack")}
        </Button>
      </Box>
    );
  else
    body = (
      <Box sx={{ display: "grid", gridTemplateColumns: { xs: "minmax(0, 1fr)", md: "minmax(0, 3fr) minmax(0, 2fr)" }, gap: 2, p: 1, pb: 12, alignItems: "start" }}>
        <Box sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
          <ShopCard title={cart.plan_info?.name} testId="cart-plan">
            <PlanContent markup={cart.plan_info?.content_show} />
          </ShopCard>
          <ShopCard title={t("cart.page.orderPeroid")} testId="cart-periods">
            {entries.map((e) => {
              const key = orderPeriodKey(e.type);
              const chip = Number(e.price_save) > 0 ? t("cart.page.priceSaveText", { money: e.price_save }) : Number(e.price_avg) > 0 ? t("cart.page.priceAvgText", { price: e.price_avg }) : null;
              return (
                <SelectRow key={e.type} testId="period-row" selected={e.type === type} onClick={() => setType(e.type)}>
                  <Typography sx={{ flex: 1 }}>{key ? t(key) : e.type_name}</Typography>
                  {chip && <Chip size="small" color="warning" label={chip} />}
                  <Typography sx={{ fontWeight: 700 }}>{yuan(e.price_format)}</Typography>
                </SelectRow>
              );
            })}
            {type === "reset" && <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{t("cart.page.resetText")}</Typography>}
          </ShopCard>
        </Box>
        <Box sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
          <ShopCard>
            <Box sx={{ display: "flex", gap: 1 }}>
              <TextField
                size="small"
                fullWidth
                value={code}
                disabled={checking}
                placeholder={t("cart.page.haveCoupon")}
                onChange={(e) => setCode(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && void verify()}
                inputProps={{ "data-testid": "coupon-input" }}
              />
              <Button variant="outlined" disabled={checking} onClick={() => void verify()} data-testid="coupon-verify" sx={{ whiteSpace: "nowrap" }}>
                {checking ? t("cart.page.verifing") : t("cart.page.verify")}
              </Button>
            </Box>
          </ShopCard>
          {amounts.total > 0 && (
            <ShopCard title={t("cart.page.paymentMethod")} testId="cart-methods">
              <MethodList methods={methods} selected={method} onSelect={setMethod} note={t("cart.page.paymentMethodText")} />
            </ShopCard>
          )}
          <ShopCard title={t("cart.page.moneyDetail")} testId="cart-cost">
            <CostLines amounts={amounts} prefix="cart.page" />
            {amounts.total > 0 && <Typography sx={{ color: "#ff9800", fontSize: 13 }} data-testid="pay-note">{t("cart.page.payFailText")}</Typography>}
            <Button variant="contained" size="large" onClick={() => void pay()} data-testid="pay-button" disabled={!entry}>
              {placing ? <CircularProgress size={22} color="inherit" /> : amounts.total > 0 ? t("cart.page.gotoPay", { money: amounts.total.toFixed(2) }) : t("cart.page.balancePay")}
            </Button>
          </ShopCard>
        </Box>
      </Box>
    );
  return (
    <BasePage title={title}>
      {body}
      <ShopDialog state={dialog} />
      <FixedBox />
    </BasePage>
  );
}
