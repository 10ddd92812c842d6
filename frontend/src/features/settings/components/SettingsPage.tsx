// The settings page: four sections on two columns (system and runtime on the left, basic and
// advanced on the right), each on its card; every section shows its failures as error notices.
import { Box, Grid, Paper, useTheme } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { showNotice } from "@/services/notice";
import { AdvancedSection } from "@/features/settings/components/AdvancedSection";
import { BasicSection, type StartPage } from "@/features/settings/components/BasicSection";
import { RuntimeSection } from "@/features/settings/components/RuntimeSection";
import { SystemSection } from "@/features/settings/components/SystemSection";

const onError = (e: unknown) => showNotice.error(e);

export function SettingsPage({ startPages }: { startPages: StartPage[] }) {
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === "dark";
  const card = (children: React.ReactNode) => (
    <Paper elevation={0} sx={{ borderRadius: 2, bgcolor: dark ? "#282a36" : "#ffffff", mb: 1.5 }}>
      {children}
    </Paper>
  );
  return (
    <BasePage title={t("settings.page.title")}>
      <Box data-testid="settings-page">
        <Grid container spacing={1.5} columns={{ xs: 6, sm: 6, md: 12 }}>
          <Grid item xs={6}>
            {card(<SystemSection onError={onError} />)}
            {card(<RuntimeSection onError={onError} />)}
          </Grid>
          <Grid item xs={6}>
            {card(<BasicSection onError={onError} startPages={startPages} />)}
            {card(<AdvancedSection onError={onError} />)}
          </Grid>
        </Grid>
      </Box>
    </BasePage>
  );
}
