// The home page: nine cards in a fixed order on a grid of 6 columns (12 from the medium breakpoint):
// news, account, profile, current node, network, proxy mode, traffic across the width, core and
// system. On its first showing without an API host it runs the host probe, then loads the home data
// (or leads to customer service when no host answers).
import { lazy, Suspense, type ReactNode } from "react";
import AccountCircleRoundedIcon from "@mui/icons-material/AccountCircleRounded";
import HomeRoundedIcon from "@mui/icons-material/HomeRounded";
import ManageAccountsRoundedIcon from "@mui/icons-material/ManageAccountsRounded";
import NewspaperRoundedIcon from "@mui/icons-material/NewspaperRounded";
import SpeedRoundedIcon from "@mui/icons-material/SpeedRounded";
import { Box, IconButton, Skeleton, Tooltip } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { TrafficErrorBoundary } from "@/components/traffic/TrafficErrorBoundary";
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { FixedBox, InitConfigDialog, NewsInfoCard, UserInfoCard, UserInfoCardAction, siteConfig, useHomeData } from "@/features/account";
import { ClashModeCard } from "@/features/home/components/ClashModeCard";
import { CurrentProxyCard } from "@/features/home/components/CurrentProxyCard";
import { EnhancedTrafficStats } from "@/features/home/components/EnhancedTrafficStats";
import { HomeCard } from "@/features/home/components/HomeCard";
import { NetworkSettingsCard } from "@/features/home/components/NetworkSettingsCard";
import { ProfileInfoCard } from "@/features/home/components/ProfileInfoCard";

const loadClashInfo = () => import("@/features/home/components/ClashInfoCard");
const loadSystemInfo = () => import("@/features/home/components/SystemInfoCard");
const ClashInfoCard = lazy(loadClashInfo);
const SystemInfoCard = lazy(loadSystemInfo);

/** Starts loading the two card modules in the background; a failed load is left to the page. */
export function preloadHomeCards(): void {
  for (const load of [loadClashInfo, loadSystemInfo]) void load().catch(() => undefined);
}

const Cell = ({ span, children, name }: { span: 6 | 12; children: ReactNode; name: string }) => (
  <Box sx={{ gridColumn: `span ${span}`, minWidth: 0 }} data-card={name}>
    {children}
  </Box>
);

const Placeholder = () => <Skeleton variant="rectangular" height={200} sx={{ borderRadius: 2 }} />;

const openLink = (address: () => Promise<string>) => () =>
  void address()
    .then((url) => openWebUrl(url))
    .catch((e) => showNotice.error(e));

export function HomePage() {
  const { t } = useTranslation();
  const { data, needsProbe, probeClosed } = useHomeData();
  const header = (
    <Box sx={{ display: "flex", gap: 0.5 }}>
      <Tooltip title={t("home.page.tooltips.homepage")}>
        <IconButton onClick={openLink(siteConfig.getHomeUrl)} data-testid="open-homepage" aria-label={t("home.page.tooltips.homepage")}>
          <HomeRoundedIcon />
        </IconButton>
      </Tooltip>
      <Tooltip title={t("home.page.tooltips.userpage")}>
        <IconButton onClick={openLink(siteConfig.getUserUrl)} data-testid="open-userpage" aria-label={t("home.page.tooltips.userpage")}>
          <ManageAccountsRoundedIcon />
        </IconButton>
      </Tooltip>
    </Box>
  );
  return (
    <BasePage title={t("home.page.title")} header={header}>
      <Box
        data-testid="home-grid"
        sx={{ display: "grid", gridTemplateColumns: { xs: "repeat(6, minmax(0, 1fr))", md: "repeat(12, minmax(0, 1fr))" }, gap: 1.5, p: 1, pb: 12, alignItems: "start" }}
      >
        <Cell span={6} name="news">
          <HomeCard icon={<NewspaperRoundedIcon />} title={t("home.components.newsInfo.title")} testId="card-news">
            <NewsInfoCard data={data} />
          </HomeCard>
        </Cell>
        <Cell span={6} name="user">
          <HomeCard icon={<AccountCircleRoundedIcon />} title={t("home.components.userInfo.title")} action={<UserInfoCardAction />} testId="card-user">
            <UserInfoCard homeData={data} />
          </HomeCard>
        </Cell>
        <Cell span={6} name="profile">
          <ProfileInfoCard />
        </Cell>
        <Cell span={6} name="proxy">
          <CurrentProxyCard />
        </Cell>
        <Cell span={6} name="network">
          <NetworkSettingsCard />
        </Cell>
        <Cell span={6} name="mode">
          <ClashModeCard />
        </Cell>
        <Box sx={{ gridColumn: "1 / -1", minWidth: 0 }} data-card="traffic">
          <HomeCard icon={<SpeedRoundedIcon />} title={t("home.page.cards.trafficStats")} testId="card-traffic">
            <TrafficErrorBoundary>
              <EnhancedTrafficStats />
            </TrafficErrorBoundary>
          </HomeCard>
        </Box>
        <Cell span={6} name="clashinfo">
          <Suspense fallback={<Placeholder />}>
            <ClashInfoCard />
          </Suspense>
        </Cell>
        <Cell span={6} name="systeminfo">
          <Suspense fallback={<Placeholder />}>
            <SystemInfoCard />
          </Suspense>
        </Cell>
      </Box>
      {needsProbe && <InitConfigDialog onClose={probeClosed} />}
      <FixedBox />
    </BasePage>
  );
}
