// "/user": the user centre. Signed out, the invitation to register; signed in, the profile card,
// the two balances, the plan card by the plan's state, the menu and the logout, which turns the
// system proxy and TUN mode off before it clears the sign-in. A valid plan also holds the
// subscription import dialog.
import { useEffect, useState } from "react";
import AccountCircleRoundedIcon from "@mui/icons-material/AccountCircleRounded";
import {
  Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, LinearProgress, Paper, Typography,
} from "@mui/material";
import { Trans, useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { accountStore } from "@/services/prefixed-store";
import { apiClient } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { balanceText, displayName, planCard, type UserPageData } from "@/features/account/api/account-summaries";
import { loginState } from "@/features/account/api/login-state";
import { FixedBox } from "@/features/account/components/FixedBox";
import { InitProfileDialog } from "@/features/account/components/InitProfileDialog";
import { SignedOutInvite } from "@/features/account/components/SignedOutInvite";
import { useVpnSwitch } from "@/features/account/hooks/use-vpn-switch";

const Card = ({ children, testId }: { children: React.ReactNode; testId?: string }) => (
  <Paper data-testid={testId} sx={{ p: 2.5, display: "flex", flexDirection: "column", gap: 1.5 }}>
    {children}
  </Paper>
);

function PlanBlock({ data }: { data: UserPageData }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const card = planCard(data);
  const rate = Number(data.plan_used_rate ?? 0);
  const b = <b />;
  return (
    <Card testId="plan-card">
      <Typography sx={{ color: "text.secondary", fontSize: 14 }}>{t("user.page.textMyPlan")}</Typography>
      <Typography sx={{ fontSize: 20, fontWeight: 700 }} data-testid="plan-title">
        {card.titleIsName ? card.title : t(card.title)}
      </Typography>
      {card.warning ? (
        <Typography sx={{ color: "error.main" }} data-testid="plan-warning">
          {t(card.warning)}
        </Typography>
      ) : (
        <Box data-testid="plan-usage" sx={{ display: "flex", flexDirection: "column", gap: 1 }}>
          <Typography>
            <Trans i18nKey="user.page.textData1" values={{ date: data.plan_expire_date ?? "", day: data.plan_expire_day ?? "" }} components={{ b }} />
          </Typography>
          <Typography>
            <Trans i18nKey="user.page.textData2" values={{ time: data.plan_reset_time ?? "" }} components={{ b }} />
          </Typography>
          <LinearProgress variant="determinate" value={Math.max(0, Math.min(100, rate))} color={rate > 90 ? "error" : "primary"} sx={{ height: 8, borderRadius: 4 }} />
          <Typography>
            <Trans i18nKey="user.page.textData3" values={{ used: data.plan_data_used ?? "", total: data.plan_data_total ?? "" }} components={{ b }} />
          </Typography>
        </Box>
      )}
      <Box sx={{ display: "flex", gap: 1, flexWrap: "wrap" }} data-testid="plan-buttons">
        {card.buttons.map((btn) => (
          <Button key={btn.label} variant={btn.variant ?? "contained"} onClick={() => navigate(btn.path, btn.state ? { state: btn.state } : undefined)}>
            {t(btn.label)}
          </Button>
        ))}
      </Box>
      {card.note && (
        <Typography sx={{ color: "text.secondary", fontSize: 13 }} data-testid="plan-note">
          {t(card.note)}
        </Typography>
      )}
    </Card>
  );
}

export function UserPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [signedIn, setSignedIn] = useState(() => loginState.isLogin());
  const [data, setData] = useState<UserPageData | null>(() => cachedJson<UserPageData>("user_page_data"));
  const [confirming, setConfirming] = useState(false);
  const { switchOff } = useVpnSwitch();
  const email = signedIn ? loginState.getEmail() : "";

  useEffect(() => {
    let gone = false;
    void apiClient.get<UserPageData>("user_getPageData", { is_login: signedIn ? 1 : 0 }).then((answer) => {
      if (gone || answer?.status !== 200) return;
      accountStore.set("user_page_data", JSON.stringify(answer.data ?? {}));
      setData(answer.data ?? {});
    });
    return () => {
      gone = true;
    };
  }, [signedIn]);

  const logout = async () => {
    setConfirming(false);
    try {
      await switchOff();
    } catch (e) {
      console.error("switching the VPN off before the logout failed:", e);
    }
    loginState.logout();
    setSignedIn(false);
  };

  const planValid = signedIn && Number(data?.plan_id ?? 0) > 0 && !data?.is_plan_expire;
  return (
    <BasePage title={t("user.page.title")}>
      <Box sx={{ display: "flex", flexDirection: "column", gap: 2, maxWidth: 900, mx: "auto", py: 1 }}>
        {!signedIn ? (
          <Card testId="user-signed-out">
            <SignedOutInvite text={data?.reg_text} />
          </Card>
        ) : (
          <>
            <Card testId="profile-card">
              <Box sx={{ display: "flex", alignItems: "center", gap: 2, minWidth: 0 }}>
                <AccountCircleRoundedIcon sx={{ fontSize: 56, color: "primary.main" }} />
                <Box sx={{ minWidth: 0, flex: 1 }}>
                  <Typography noWrap sx={{ fontWeight: 700, fontSize: 18 }} data-testid="display-name">
                    {displayName(email)}
                  </Typography>
                  <Typography noWrap sx={{ color: "text.secondary" }}>
                    {email}
                  </Typography>
                </Box>
                <Button variant="outlined" size="small">
                  {t("user.page.btnChangeProfile")}(开发中)
                </Button>
              </Box>
            </Card>
            <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", sm: "1fr 1fr" }, gap: 2 }}>
              <Card testId="balance-card">
                <Typography sx={{ color: "text.secondary", fontSize: 14 }}>{t("user.page.textBalance")}</Typography>
                <Typography sx={{ fontSize: 24, fontWeight: 700 }} data-testid="balance">
                  {balanceText(data?.account_balance)}
                </Typography>
              </Card>
              <Card testId="commission-card">
                <Typography sx={{ color: "text.secondary", fontSize: 14 }}>{t("user.page.textCommission")}</Typography>
                <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
                  <Typography sx={{ fontSize: 24, fontWeight: 700, flex: 1 }} data-testid="commission">
                    {balanceText(data?.commission_balance)}
                  </Typography>
                  {Number(data?.commission_balance) > 0 && (
                    <Button size="small" variant="outlined">
                      {t("user.page.btnWithdraw")}(开发中)
                    </Button>
                  )}
                </Box>
              </Card>
            </Box>
            {data && <PlanBlock data={data} />}
            <Card testId="menu-card">
              <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr 1fr", md: "repeat(4, 1fr)" }, gap: 1 }}>
                <Button variant="outlined" onClick={() => navigate("/order-index")}>
                  {t("user.page.btnOrderList")}
                </Button>
                <Button variant="outlined">邀请赚钱(开发中)</Button>
                <Button variant="outlined">工单留言(开发中)</Button>
                <Button variant="outlined">修改密码(开发中)</Button>
              </Box>
            </Card>
            <Button color="error" variant="outlined" onClick={() => setConfirming(true)} data-testid="logout">
              {t("user.page.btnLogout")}
            </Button>
            <Dialog open={confirming} onClose={() => setConfirming(false)} data-testid="logout-dialog">
              <DialogTitle>{t("user.page.logoutDialogTitle")}</DialogTitle>
              <DialogContent>{t("user.page.logoutDialogText")}</DialogContent>
              <DialogActions>
                <Button onClick={() => setConfirming(false)}>{t("user.page.btnCancel")}</Button>
                <Button variant="contained" onClick={() => void logout()}>
                  {t("user.page.btnConfirm")}
                </Button>
              </DialogActions>
            </Dialog>
            {planValid && <InitProfileDialog />}
          </>
        )}
      </Box>
      <FixedBox />
    </BasePage>
  );
}
