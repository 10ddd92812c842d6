// The home page's account card: signed out, the invitation to register with the two buttons;
// signed in, the subscription summary's row (no plan, trial or paid plan expired or used up) or,
// for a valid plan, the VPN state and its button.
import { useEffect, useState } from "react";
import { Box, Button, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { accountStore } from "@/services/prefixed-store";
import { apiClient } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { userInfoRow, type SubscribeSummary } from "@/features/account/api/account-summaries";
import type { HomeData } from "@/features/account/api/home-data";
import { loginState } from "@/features/account/api/login-state";
import { SignedOutInvite } from "@/features/account/components/SignedOutInvite";
import { useVpnSwitch } from "@/features/account/hooks/use-vpn-switch";

/** The card header's button to the user centre. */
export function UserInfoCardAction() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <Button size="small" onClick={() => navigate("/user")}>
      {t("home.components.userInfo.userIndex")}
    </Button>
  );
}

function VpnRow() {
  const { t } = useTranslation();
  const { on, busy, press } = useVpnSwitch();
  return (
    <Box sx={{ display: "flex", flexDirection: "column", alignItems: "flex-start", gap: 1.5 }}>
      <Typography sx={{ color: "text.secondary" }} data-testid="vpn-state">
        {t(on ? "home.components.userInfo.textVpnOpened" : "home.components.userInfo.textVpnClosed")}
      </Typography>
      <Button
        variant="contained"
        data-testid="vpn-button"
        aria-busy={busy}
        onClick={() => void press()}
        sx={on ? { bgcolor: "#e53935", "&:hover": { bgcolor: "#b71c1c" } } : undefined}
      >
        {t(on ? "home.components.userInfo.btnCloseVpn" : "home.components.userInfo.btnOpenVpn")}
      </Button>
    </Box>
  );
}

export function UserInfoCard({ homeData }: { homeData: HomeData | null }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const signedIn = loginState.isLogin();
  const [summary, setSummary] = useState<SubscribeSummary | null>(() => (signedIn ? cachedJson<SubscribeSummary>("userInfoCard_subData") : null));

  useEffect(() => {
    if (!signedIn) return;
    let gone = false;
    void apiClient.get<SubscribeSummary>("user_getSubscribe").then((answer) => {
      if (gone || answer?.status !== 200) return;
      accountStore.set("userInfoCard_subData", JSON.stringify(answer.data ?? {}));
      setSummary(answer.data ?? {});
    });
    return () => {
      gone = true;
    };
  }, [signedIn]);

  if (!signedIn)
    return (
      <Box data-testid="user-card" sx={{ display: "flex", flexDirection: "column", gap: 1.5 }}>
        <SignedOutInvite text={homeData?.reg_text} />
      </Box>
    );
  if (!summary) return <Box data-testid="user-card" />;
  const row = userInfoRow(summary);
  return (
    <Box data-testid="user-card" sx={{ display: "flex", flexDirection: "column", gap: 1.5 }}>
      {row.title !== null && (
        <Typography sx={{ fontSize: 18, fontWeight: 600 }} data-testid="user-card-title">
          {row.titleIsName ? row.title : t(row.title)}
        </Typography>
      )}
      {row.text && (
        <Typography sx={{ color: "error.main" }} data-testid="user-card-text">
          {t(row.text)}
        </Typography>
      )}
      {row.vpn && <VpnRow />}
      {row.buttons.length > 0 && (
        <Box sx={{ display: "flex", gap: 1 }}>
          {row.buttons.map((b) => (
            <Button key={b.label} variant="contained" onClick={() => navigate(b.path, b.state ? { state: b.state } : undefined)}>
              {t(b.label)}
            </Button>
          ))}
        </Box>
      )}
    </Box>
  );
}
