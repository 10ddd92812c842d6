// The plans list of the plan menu tab: the cached list at once, the service's list when it comes;
// each plan a card with its sanitised description and one row per billing period with its buy
// button. Buying needs a sign-in.
import { useEffect, useState } from "react";
import { Box, Button, Chip, Paper, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { accountStore } from "@/services/prefixed-store";
import { apiClient } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { loginState } from "@/features/account/api/login-state";
import { sanitizeHtml } from "@/features/account/api/sanitize-html";
import { plansPeriodKey, visiblePlans, type Plan, type PriceEntry } from "@/features/account/api/shop";
import { FixedBox } from "@/features/account/components/FixedBox";
import { ShopLoading } from "@/features/account/components/shop/ShopParts";

function cachedPlans(): Plan[] | null {
  const list = cachedJson<Plan[]>("plan_list");
  return Array.isArray(list) ? list : null;
}

/** The description markup of the service, sanitised before it is rendered. */
export function PlanContent({ markup }: { markup?: string }) {
  return (
    <Box
      data-testid="plan-content"
      sx={{ color: "text.secondary", fontSize: 14, "& p": { my: 0.5 }, "& ul": { my: 0.5, pl: 2.5 } }}
      dangerouslySetInnerHTML={{ __html: sanitizeHtml(String(markup ?? "")) }}
    />
  );
}

function PriceRow({ plan, entry }: { plan: Plan; entry: PriceEntry }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const key = plansPeriodKey(entry.type);
  const save = Number(entry.price_save) > 0;
  const buy = () => {
    if (!loginState.isLogin()) navigate("/login");
    else navigate("/cart", { state: { planId: plan.id, priceType: entry.type } });
  };
  return (
    <Box data-testid="price-row" data-type={entry.type} sx={{ display: "flex", flexDirection: "column", gap: 0.75, py: 1, borderTop: "1px solid", borderColor: "divider" }}>
      <Box sx={{ display: "flex", alignItems: "baseline", gap: 0.5, whiteSpace: "nowrap", minWidth: 0 }}>
        <Typography component="span">￥</Typography>
        <Typography component="span" sx={{ fontSize: 24, fontWeight: 700 }}>
          {String(entry.price_format ?? "")}
        </Typography>
        <Typography component="span" noWrap sx={{ color: "text.secondary" }}>
          / {key ? t(key) : entry.type_name}
        </Typography>
      </Box>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 1 }}>
        <Chip
          size="small"
          color={save ? "error" : "warning"}
          label={save ? t("plans.page.priceSave", { price: entry.price_save }) : t("plans.page.priceAvg", { price: entry.price_avg })}
        />
        <Button variant="contained" size="small" onClick={buy} data-testid="buy">
          {t("plans.page.btnBuy")}
        </Button>
      </Box>
    </Box>
  );
}

export function PlansPage() {
  const { t } = useTranslation();
  const [plans, setPlans] = useState<Plan[] | null>(cachedPlans);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let gone = false;
    void apiClient
      .get<{ list?: Plan[] }>("plan_getList")
      .then((answer) => {
        if (gone || answer?.status !== 200) return;
        const kept = visiblePlans(answer.data?.list);
        if (kept.length === 0) return;
        accountStore.set("plan_list", JSON.stringify(kept));
        setPlans(kept);
      })
      .finally(() => !gone && setLoading(false));
    return () => {
      gone = true;
    };
  }, []);

  return (
    <BasePage title={t("plans.page.title")}>
      {plans === null && loading ? <ShopLoading /> : !plans || plans.length === 0 ? (
        <Typography sx={{ textAlign: "center", py: 8, color: "text.secondary" }} data-testid="no-plan">
          {t("plans.page.noPlan")}
        </Typography>
      ) : (
        <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", md: "1fr 1fr", lg: "1fr 1fr 1fr" }, gap: 2, p: 1, pb: 12 }}>
          {plans.map((plan) => (
            <Paper key={String(plan.id)} data-testid="plan-card" data-plan={String(plan.id)} sx={{ p: 2.5, display: "flex", flexDirection: "column", gap: 1.5 }}>
              <Typography sx={{ textAlign: "center", fontWeight: 700, fontSize: 20 }}>{plan.name}</Typography>
              <PlanContent markup={plan.content_show} />
              <Box>
                {(plan.price_list ?? []).map((entry) => (
                  <PriceRow key={entry.type} plan={plan} entry={entry} />
                ))}
              </Box>
            </Paper>
          ))}
        </Box>
      )}
      <FixedBox />
    </BasePage>
  );
}
