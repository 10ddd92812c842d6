// The home page as far as it is built: the account section's news and account cards over the home
// data (after the first-start probe of the API hosts when none is stored), the traffic statistics
// card and the floating help buttons.
import { Box } from "@mui/material";
import AccountCircleRoundedIcon from "@mui/icons-material/AccountCircleRounded";
import NewspaperRoundedIcon from "@mui/icons-material/NewspaperRounded";
import SpeedRoundedIcon from "@mui/icons-material/SpeedRounded";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { TrafficErrorBoundary } from "@/components/traffic/TrafficErrorBoundary";
import { FixedBox, InitConfigDialog, NewsInfoCard, UserInfoCard, UserInfoCardAction, useHomeData } from "@/features/account";
import { EnhancedTrafficStats } from "@/features/home/components/EnhancedTrafficStats";
import { HomeCard } from "@/features/home/components/HomeCard";

export function HomePage() {
  const { t } = useTranslation();
  const { data, needsProbe, probeClosed } = useHomeData();
  return (
    <BasePage title={t("home.page.title")}>
      <Box sx={{ display: "grid", gridTemplateColumns: { xs: "repeat(6, minmax(0, 1fr))", md: "repeat(12, minmax(0, 1fr))" }, gap: 1.5 }}>
        <Box sx={{ gridColumn: "span 6" }}>
          <HomeCard icon={<NewspaperRoundedIcon />} title={t("home.components.newsInfo.title")}>
            <NewsInfoCard data={data} />
          </HomeCard>
        </Box>
        <Box sx={{ gridColumn: "span 6" }}>
          <HomeCard icon={<AccountCircleRoundedIcon />} title={t("home.components.userInfo.title")} action={<UserInfoCardAction />}>
            <UserInfoCard homeData={data} />
          </HomeCard>
        </Box>
        <Box sx={{ gridColumn: "1 / -1" }}>
          <HomeCard icon={<SpeedRoundedIcon />} title={t("home.page.cards.trafficStats")}>
            <TrafficErrorBoundary>
              <EnhancedTrafficStats />
            </TrafficErrorBoundary>
          </HomeCard>
        </Box>
      </Box>
      {needsProbe && <InitConfigDialog onClose={probeClosed} />}
      <FixedBox />
    </BasePage>
  );
}
