// "/more": the pages without a navigation tab as tiles, the download page and exit.
import type { ReactNode } from "react";
import AppsRoundedIcon from "@mui/icons-material/AppsRounded";
import DownloadRoundedIcon from "@mui/icons-material/DownloadRounded";
import ExitToAppRoundedIcon from "@mui/icons-material/ExitToAppRounded";
import FolderOpenRoundedIcon from "@mui/icons-material/FolderOpenRounded";
import ForkRightRoundedIcon from "@mui/icons-material/ForkRightRounded";
import LanguageRoundedIcon from "@mui/icons-material/LanguageRounded";
import SettingsRoundedIcon from "@mui/icons-material/SettingsRounded";
import SubjectRoundedIcon from "@mui/icons-material/SubjectRounded";
import WifiTetheringRoundedIcon from "@mui/icons-material/WifiTetheringRounded";
import { Box, Paper, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { BasePage } from "@/components/base";
import { exitApp, openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { siteConfig } from "@/features/account/api/site-config";
import { FixedBox } from "@/features/account/components/FixedBox";

interface Tile {
  label: string;
  icon: ReactNode;
  path?: string;
  run?: () => Promise<void>;
}

const tab = (name: string) => `layout.components.navigation.tabs.${name}`;

const TILES: Tile[] = [
  { label: tab("profiles"), icon: <FolderOpenRoundedIcon />, path: "/profile" },
  { label: tab("connections"), icon: <LanguageRoundedIcon />, path: "/connections" },
  { label: tab("rules"), icon: <ForkRightRoundedIcon />, path: "/rules" },
  { label: tab("logs"), icon: <SubjectRoundedIcon />, path: "/logs" },
  { label: tab("unlock"), icon: <WifiTetheringRoundedIcon />, path: "/unlock" },
  { label: tab("settings"), icon: <SettingsRoundedIcon />, path: "/settings" },
  {
    label: "common.more.btnDownload",
    icon: <DownloadRoundedIcon />,
    run: async () => void (await openWebUrl(await siteConfig.getDownloadUrl()).catch((e) => void showNotice.error(e))),
  },
  {
    label: "common.more.btnExit",
    icon: <ExitToAppRoundedIcon />,
    run: async () => exitApp().catch((e) => console.error("exit app failed:", e)),
  },
];

export function MorePage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <BasePage title={t("common.more.pageTitle")}>
      <Box sx={{ display: "grid", gap: 2, py: 1, gridTemplateColumns: { xs: "1fr", sm: "repeat(2, 1fr)", md: "repeat(4, 1fr)" } }}>
        {TILES.map((tile) => (
          <Paper
            key={tile.label}
            data-testid="more-tile"
            onClick={() => (tile.path ? navigate(tile.path) : void tile.run?.())}
            sx={{
              p: 3, display: "flex", flexDirection: "column", alignItems: "center", gap: 1, cursor: "pointer",
              "& svg": { fontSize: 36, color: "primary.main" }, "&:hover": { boxShadow: 4 },
            }}
          >
            {tile.icon ?? <AppsRoundedIcon />}
            <Typography>{t(tile.label)}</Typography>
          </Paper>
        ))}
      </Box>
      <FixedBox />
    </BasePage>
  );
}
