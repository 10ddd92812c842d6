// The home page as far as it is built: the traffic statistics card.
import { Box } from "@mui/material";
import SpeedRoundedIcon from "@mui/icons-material/SpeedRounded";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { TrafficErrorBoundary } from "@/components/traffic/TrafficErrorBoundary";
import { EnhancedTrafficStats } from "@/features/home/components/EnhancedTrafficStats";
import { HomeCard } from "@/features/home/components/HomeCard";

export function HomePage() {
  const { t } = useTranslation();
  return (
    <BasePage title={t("home.page.title")}>
      <Box sx={{ display: "grid", gridTemplateColumns: { xs: "repeat(6, minmax(0, 1fr))", md: "repeat(12, minmax(0, 1fr))" }, gap: 1.5 }}>
        <Box sx={{ gridColumn: "1 / -1" }}>
          <HomeCard icon={<SpeedRoundedIcon />} title={t("home.page.cards.trafficStats")}>
            <TrafficErrorBoundary>
              <EnhancedTrafficStats />
            </TrafficErrorBoundary>
          </HomeCard>
        </Box>
      </Box>
    </BasePage>
  );
}
