// The home page's proxy-mode card: rule, global and direct as three buttons with the description
// of the mode shown. The mode comes from the core's running configuration; only when that reports
// none of the three are the runtime configuration and the mode query asked as well.
import { useState } from "react";
import TuneRoundedIcon from "@mui/icons-material/TuneRounded";
import { Box, Button, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useAppRefreshers, useClashConfigData, useCoreDataStatus } from "@/services/app-data";
import { setCacheData, revalidateKey } from "@/services/cache";
import { useClashModeQuery, useRuntimeConfig } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { knownMode } from "@/features/home/api/home-rules";
import { HomeCard } from "@/features/home/components/HomeCard";

const MODES = ["rule", "global", "direct"] as const;

export function ClashModeCard() {
  const { t } = useTranslation();
  const { clashConfig } = useClashConfigData();
  const { isCoreDataPending } = useCoreDataStatus();
  const { refreshClashConfig } = useAppRefreshers();
  const [setting, setSetting] = useState<string | null>(null);
  const fromCore = knownMode((clashConfig as { mode?: unknown } | undefined)?.mode);
  const fallback = fromCore === null;
  const runtime = useRuntimeConfig(fallback);
  const query = useClashModeQuery(fallback);
  const mode = setting ?? fromCore ?? knownMode(query.data) ?? knownMode((runtime.data as { mode?: unknown } | undefined)?.mode);
  const pending = isCoreDataPending || (fallback && (runtime.isLoading || query.isLoading));

  const choose = async (next: string) => {
    if (next === mode) return;
    setSetting(next);
    try {
      await runMutation(() => cmds.patchClashMode(next), { id: "patch-clash-mode", errorNotice: false });
      await setCacheData<Record<string, unknown>>(["getClashConfig"], (cur) => ({ ...(cur ?? {}), mode: next }));
      await refreshClashConfig();
      await revalidateKey(["getClashMode"]).catch(() => undefined);
    } catch (e) {
      showNotice.error(e);
    } finally {
      setSetting(null);
    }
  };

  const k = "home.components.clashMode.";
  return (
    <HomeCard icon={<TuneRoundedIcon />} title={t("home.page.cards.proxyMode")} testId="card-mode" colour="info">
      <Box sx={{ display: "flex", gap: 1 }}>
        {MODES.map((m) => {
          const selected = m === mode;
          return (
            <Box key={m} sx={{ flex: 1, display: "flex", flexDirection: "column", alignItems: "center" }}>
              <Button
                fullWidth
                data-testid={`mode-${m}`}
                aria-pressed={selected}
                variant={selected ? "contained" : "outlined"}
                onClick={() => void choose(m)}
                sx={{ fontWeight: selected ? 700 : 400, boxShadow: selected ? 3 : 0 }}
              >
                {t(`${k}labels.${m}`)}
              </Button>
              <Box sx={{ width: 2, height: 8, bgcolor: selected ? "primary.main" : "transparent" }} />
            </Box>
          );
        })}
      </Box>
      <Box sx={{ border: "1px solid", borderColor: "divider", borderRadius: 1.5, px: 1.5, py: 1 }}>
        <Typography sx={{ fontSize: 14, color: mode ? "text.secondary" : "error.main" }} data-testid="mode-description">
          {mode ? t(`${k}descriptions.${mode}`) : pending ? "\u00a0" : t(`${k}errors.communication`)}
        </Typography>
      </Box>
    </HomeCard>
  );
}
