// "/order-detail": one order with its plan, its state and its amounts; a pending order can be paid
// (balance, or the provider's page in the browser) or closed. A completed order that changed the
// subscription refreshes the service profile, or imports it when there is none.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import CancelRoundedIcon from "@mui/icons-material/CancelRounded";
import CheckCircleRoundedIcon from "@mui/icons-material/CheckCircleRounded";
import HourglassTopRoundedIcon from "@mui/icons-material/HourglassTopRounded";
import SwapHorizRoundedIcon from "@mui/icons-material/SwapHorizRounded";
import { Alert, Box, Button, CircularProgress, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { apiClient } from "@/features/account/api/api-client";
import { orderAmounts, visibleMethods, yuan, type OrderDetail, type PaymentMethod } from "@/features/account/api/shop";
import { subscriptionImporter } from "@/features/account/api/subscription-importer";
import { FixedBox } from "@/features/account/components/FixedBox";
import { InitProfileDialog } from "@/features/account/components/InitProfileDialog";
import { PlanContent } from "@/features/account/components/shop/PlansPage";
import { ShopDialog, type ShopDialogState } from "@/features/account/components/shop/ShopDialog";
import { CostLines, MethodList, ShopCard, ShopLoading } from "@/features/account/components/shop/ShopParts";

const STATE_ICONS: Record<number, JSX.Element> = {
  1: <HourglassTopRoundedIcon color="warning" sx={{ fontSize: 40 }} />,
  2: <CancelRoundedIcon color="disabled" sx={{ fontSize: 40 }} />,
  3: <CheckCircleRoundedIcon color="success" sx={{ fontSize: 40 }} />,
  4: <SwapHorizRoundedIcon color="primary" sx={{ fontSize: 40 }} />,
};

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <Box sx={{ display: "flex", gap: 1 }}>
      <Typography sx={{ color: "text.secondary", minWidth: 110 }}>{label}</Typography>
      <Typography sx={{ wordBreak: "break-all" }}>{children}</Typography>
    </Box>
  );
}

export function OrderDetailPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const tradeNo = String(((useLocation().state ?? {}) as { tradeNo?: string }).tradeNo ?? "");
  const [detail, setDetail] = useState<OrderDetail | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [method, setMethod] = useState<PaymentMethod | null>(null);
  const [paying, setPaying] = useState(false);
  const [dialog, setDialog] = useState<ShopDialogState | null>(null);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    const answer = await apiClient.get<OrderDetail>("order_getDetail", { trade_no: tradeNo });
    if (!mounted.current) return;
    setLoaded(true);
    if (answer?.status === 200 && answer.data) {
      const data = answer.data;
      setDetail(data);
      const order = data.order_info;
      const methods = visibleMethods(data.payment_method);
      if (order?.status === 0 && methods.length > 0) setMethod(methods.find((m) => m.id === order.payment?.id) ?? methods[0]);
      if (order?.status === 3 && data.update_profile) {
        try {
          if (await subscriptionImporter.isInit()) await subscriptionImporter.updateCurrentProfile();
        } catch (e) {
          console.error("refreshing the service profile failed:", e);
        }
      }
    } else showNotice.error(answer ? answer.message || t("orderDetail.page.getDetailFail") : t("orderDetail.page.newworkError"));
  }, [tradeNo, t]);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const order = detail?.order_info;
  const pending = order?.status === 0;
  const amounts = useMemo(
    () => orderAmounts({
      price: detail?.price_info?.price_format,
      discountHundredths: order?.discount_amount,
      balanceHundredths: order?.balance_amount,
      feeHundredths: order?.handling_amount,
      method,
      pending,
    }),
    [detail, order, method, pending],
  );

  const pay = async () => {
    if (paying) return;
    setPaying(true);
    try {
      const answer = await apiClient.post<{ is_paied?: boolean; pay_url?: string }>("order_payOrder", { trade_no: tradeNo, payment_method: method?.id ?? "" });
      const reload = () => {
        setDialog(null);
        void load();
      };
      if (answer?.status === 200 && answer.data?.is_paied) {
        showNotice.success(t("orderDetail.page.balancePaySuccess"));
        void load();
      } else if (answer?.status === 200) {
        setDialog({ title: t("orderDetail.page.payDialogTitle"), text: t("orderDetail.page.payDialogContent"), buttons: [{ label: t("orderDetail.page.payDialogBtnConfirm"), onClick: reload }] });
        const url = answer.data?.pay_url;
        if (typeof url === "string" && url) void openWebUrl(url).catch((e) => showNotice.error(e));
      } else
        setDialog({
          title: t("orderDetail.page.payFailDialogTitle"),
          text: answer ? answer.message : t("orderDetail.page.newworkError"),
          buttons: [{ label: t("orderDetail.page.payFailDialogBtnConfirm"), onClick: () => setDialog(null) }],
        });
    } finally {
      setPaying(false);
    }
  };

  const cancel = async () => {
    setDialog(null);
    const answer = await apiClient.get("order_cancelOrder", { trade_no: tradeNo });
    if (answer?.status === 200 && answer.data) void load();
    else showNotice.error(answer ? answer.message || t("orderDetail.page.cancelOrderFail") : t("orderDetail.page.newworkError"));
  };
  const askCancel = () =>
    setDialog({
      title: t("orderDetail.page.cancelDialogTitle"),
      text: t("orderDetail.page.cancelDialogContent"),
      buttons: [
        { label: t("orderDetail.page.cancelDialogBtnCancel"), onClick: () => setDialog(null), variant: "outlined" },
        { label: t("orderDetail.page.cancelDialogBtnConfirm"), onClick: () => void cancel(), color: "error" },
      ],
    });

  const methods = visibleMethods(detail?.payment_method);
  const status = order?.status ?? -1;
  let body;
  if (!loaded)
    body = <ShopLoading />;
  else if (!detail || !order) body = null;
  else
    body = (
      <Box sx={{ display: "flex", flexDirection: "column", gap: 2, p: 1, pb: 12 }}>
        {detail.show_repair && (
          <Alert severity="warning" variant="filled" data-testid="repair-banner">
            {t("orderDetail.page.topTipSuccess")}
          </Alert>
        )}
        <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", md: "3fr 2fr" }, gap: 2, alignItems: "start" }}>
          <Box sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
            <ShopCard title={detail.plan_info?.name} testId="detail-plan">
              <PlanContent markup={detail.plan_info?.content_show} />
            </ShopCard>
            <ShopCard title={t("orderDetail.page.orderInfo")} testId="detail-order">
              <Row label={t("orderDetail.page.orderNo")}>
                <Box component="span" sx={{ fontFamily: "monospace" }}>
                  {order.trade_no}
                </Box>
              </Row>
              <Row label={t("orderDetail.page.planName")}>{detail.plan_info?.name ?? "-"}</Row>
              <Row label={t("orderDetail.page.planPeriod")}>{t(`orderIndex.orderPeriod.${detail.price_info?.type ?? ""}_price`)}</Row>
              <Row label={t("orderDetail.page.createTime")}>{order.create_time ?? "-"}</Row>
              {pending && (
                <Button variant="contained" color="error" onClick={askCancel} data-testid="close-order" sx={{ alignSelf: "flex-start" }}>
                  {t("orderDetail.page.btnClose")}
                </Button>
              )}
            </ShopCard>
            {status > 0 && (
              <ShopCard title={t("orderDetail.page.orderStatus")} testId="detail-state">
                <Box sx={{ display: "flex", alignItems: "center", gap: 2 }} data-status={status}>
                  {STATE_ICONS[status]}
                  <Box>
                    <Typography sx={{ fontWeight: 700, fontSize: 18 }} data-testid="state-name">
                      {t(`orderDetail.page.status${status}Name`)}
                    </Typography>
                    <Typography sx={{ color: "text.secondary" }}>{t(`orderDetail.page.status${status}Text`)}</Typography>
                  </Box>
                </Box>
              </ShopCard>
            )}
          </Box>
          <Box sx={{ display: "flex", flexDirection: "column", gap: 2 }}>
            {pending && methods.length > 0 && amounts.total > 0 && (
              <ShopCard title={t("orderDetail.page.paymentMethod")} testId="detail-methods">
                <MethodList methods={methods} selected={method} onSelect={setMethod} note={t("orderDetail.page.paymentMethodText")} />
              </ShopCard>
            )}
            <ShopCard title={t("orderDetail.page.moneyDetail")} testId="detail-cost">
              <CostLines amounts={amounts} prefix="orderDetail.page" />
              {status > 0 && (
                <Typography sx={{ fontWeight: 700 }} data-testid="cost-total">
                  {t(status === 3 ? "orderDetail.page.paiedMoney" : "orderDetail.page.payMoney")}：{yuan(amounts.total)}
                </Typography>
              )}
              {pending && (
                <>
                  {/* As in the cart: the note tells where an amount due is paid, so it needs one. */}
                  {amounts.total > 0 && <Typography sx={{ color: "#ff9800", fontSize: 13 }} data-testid="pay-note">{t("orderDetail.page.payFailText")}</Typography>}
                  <Button variant="contained" size="large" onClick={() => void pay()} data-testid="pay-button">
                    {paying ? (
                      <CircularProgress size={22} color="inherit" />
                    ) : amounts.total > 0 ? (
                      `${t("orderDetail.page.toPayMoney")} ${yuan(amounts.total)}`
                    ) : (
                      t("orderDetail.page.balancePayMoney")
                    )}
                  </Button>
                </>
              )}
            </ShopCard>
          </Box>
        </Box>
        {status === 3 && detail.update_profile && <InitProfileDialog />}
      </Box>
    );
  return (
    <BasePage
      title={t("orderDetail.page.title")}
      header={
        <Button variant="outlined" size="small" onClick={() => navigate("/order-index")}>
          {t("orderDetail.page.btnOrderList")}
        </Button>
      }
    >
      {body}
      <ShopDialog state={dialog} />
      <FixedBox />
    </BasePage>
  );
}
