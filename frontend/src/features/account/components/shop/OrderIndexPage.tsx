// "/order-index": the account's orders as a table, newest as the service lists them, each leading
// to its detail. Signed out it goes to the user centre without a request.
import { useEffect, useState } from "react";
import InboxRoundedIcon from "@mui/icons-material/InboxRounded";
import { Box, Button, Chip, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { showNotice } from "@/services/notice";
import { apiClient } from "@/features/account/api/api-client";
import { loginState } from "@/features/account/api/login-state";
import { listMoney, STATUS_COLOUR, type Order } from "@/features/account/api/shop";
import { ShopLoading } from "@/features/account/components/shop/ShopParts";

export function OrderIndexPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [rows, setRows] = useState<Order[] | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    if (!loginState.isLogin()) {
      navigate("/user", { replace: true });
      return;
    }
    let gone = false;
    void apiClient
      .get<{ list?: Order[] }>("order_getList")
      .then((answer) => {
        if (gone) return;
        if (answer?.status === 200) setRows(Array.isArray(answer.data?.list) ? answer.data.list : []);
        else showNotice.error(answer?.message || t("orderIndex.page.getOrderListFail"));
      })
      .finally(() => !gone && setLoading(false));
    return () => {
      gone = true;
    };
  }, [navigate, t]);

  const th = (key: string, align?: "right") => (
    <TableCell align={align} sx={{ fontWeight: 700, whiteSpace: "nowrap" }}>
      {t(`orderIndex.page.${key}`)}
    </TableCell>
  );
  let body;
  if (loading)
    body = <ShopLoading />;
  else if (!rows || rows.length === 0)
    body = (
      <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 1, py: 8, color: "text.secondary" }} data-testid="no-order">
        <InboxRoundedIcon sx={{ fontSize: 56 }} />
        <Typography>{t("orderIndex.page.noOrder")}</Typography>
      </Box>
    );
  else
    body = (
      <TableContainer component={Paper} sx={{ overflowX: "auto" }}>
        <Table size="small" sx={{ minWidth: 720 }} data-testid="order-table">
          <TableHead>
            <TableRow>
              {th("thOrderNo")}
              {th("thPlan")}
              {th("thPeriod")}
              {th("thMoney", "right")}
              {th("thStatus")}
              {th("thCreate")}
              {th("thOperate")}
            </TableRow>
          </TableHead>
          <TableBody>
            {rows.map((o) => (
              <TableRow key={o.trade_no} data-testid="order-row" data-trade={o.trade_no}>
                <TableCell sx={{ fontFamily: "monospace" }}>{o.trade_no}</TableCell>
                <TableCell>{o.plan_name || o.plan?.name || "-"}</TableCell>
                <TableCell>{o.period ? t(`orderIndex.orderPeriod.${o.period}`) : "-"}</TableCell>
                <TableCell align="right" data-testid="order-money">
                  {listMoney(o.order_money)}
                </TableCell>
                <TableCell>
                  <Chip size="small" data-testid="order-status" color={STATUS_COLOUR[o.status] ?? "default"} label={t(`orderIndex.orderStatus.${o.status}`)} />
                </TableCell>
                <TableCell>{o.create_time || "-"}</TableCell>
                <TableCell>
                  <Button size="small" variant="outlined" onClick={() => navigate("/order-detail", { state: { tradeNo: o.trade_no } })}>
                    {t("orderIndex.page.btnView")}
                  </Button>
                </TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      </TableContainer>
    );
  return (
    <BasePage title={t("orderIndex.page.title")}>
      <Box sx={{ p: 1 }}>{body}</Box>
    </BasePage>
  );
}
