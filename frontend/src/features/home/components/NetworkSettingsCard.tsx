// The home page's network card: tabs for the system proxy and TUN mode (the chosen tab kept across
// restarts), each with its state line and the switch row of the settings page.
import { useState } from "react";
import InfoOutlinedIcon from "@mui/icons-material/InfoOutlined";
import LanRoundedIcon from "@mui/icons-material/LanRounded";
import { Badge, Box, Tab, Tabs, Tooltip, Typography } from "@mui/material";
import { alpha } from "@mui/material/styles";
import { useTranslation } from "react-i18next";

import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { ProxyControlBlock, useSystemProxyState, useSystemState } from "@/features/settings";
import { TAB_KEY } from "@/features/home/api/home-rules";
import { HomeCard } from "@/features/home/components/HomeCard";

type TabName = "system" | "tun";

const dot = (on: boolean, label: string) => (
  <Badge color="success" variant="dot" invisible={!on} sx={{ "& .MuiBadge-dot": { right: -6 } }}>
    {label}
  </Badge>
);

export function NetworkSettingsCard() {
  const { t } = useTranslation();
  const [tab, setTab] = useState<TabName>(() => (localStorage.getItem(TAB_KEY) === "tun" ? "tun" : "system"));
  const { indicator } = useSystemProxyState();
  const { zelto } = useZelto();
  const { isTunModeAvailable } = useSystemState();
  const tunOn = zelto?.enable_tun_mode === true;
  const choose = (next: TabName) => {
    setTab(next);
    localStorage.setItem(TAB_KEY, next);
  };
  const k = "home.components.proxyTun.";
  const status =
    tab === "system"
      ? t(indicator ? `${k}status.systemProxyEnabled` : `${k}status.systemProxyDisabled`)
      : isTunModeAvailable
        ? t(tunOn ? `${k}status.tunModeEnabled` : `${k}status.tunModeDisabled`)
        : t(`${k}status.tunModeServiceRequired`);
  return (
    <HomeCard icon={<LanRoundedIcon />} title={t("home.page.cards.networkSettings")} testId="card-network" colour="success">
      <Tabs value={tab} onChange={(_, v: TabName) => choose(v)} variant="fullWidth" sx={{ minHeight: 38, "& .MuiTab-root": { minHeight: 38 } }}>
        <Tab value="system" label={dot(indicator, t("settings.sections.system.toggles.systemProxy"))} data-testid="tab-system" />
        <Tab value="tun" label={dot(tunOn && isTunModeAvailable, t("settings.sections.system.toggles.tunMode"))} data-testid="tab-tun" />
      </Tabs>
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.5, my: 1.5 }}>
        <Typography sx={{ fontWeight: 600 }} data-testid="network-status">
          {status}
        </Typography>
        <Tooltip title={t(tab === "system" ? `${k}tooltips.systemProxy` : `${k}tooltips.tunMode`)}>
          <InfoOutlinedIcon fontSize="small" sx={{ color: "text.secondary" }} />
        </Tooltip>
      </Box>
      <Box sx={{ borderRadius: 1.5, px: 1, bgcolor: (theme) => alpha(theme.palette.primary.main, 0.05) }}>
        <ProxyControlBlock kind={tab} onError={(e) => showNotice.error(e)} />
      </Box>
    </HomeCard>
  );
}
