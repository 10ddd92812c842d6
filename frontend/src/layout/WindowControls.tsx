import { IconButton, Box } from "@mui/material";
import RemoveRoundedIcon from "@mui/icons-material/RemoveRounded";
import CropSquareRoundedIcon from "@mui/icons-material/CropSquareRounded";
import FilterNoneRoundedIcon from "@mui/icons-material/FilterNoneRounded";
import CloseRoundedIcon from "@mui/icons-material/CloseRounded";
import { useTranslation } from "react-i18next";

import { useWindow } from "@/services/window-context";

export function WindowControls({ macos }: { macos: boolean }) {
  const { t } = useTranslation();
  const { minimize, toggleMaximize, close, maximized } = useWindow();
  const min = (
    <IconButton key="min" size="small" onClick={() => void minimize()} aria-label={t("shared.window.minimize")}>
      <RemoveRoundedIcon fontSize="small" />
    </IconButton>
  );
  const max = (
    <IconButton key="max" size="small" onClick={() => void toggleMaximize()} aria-label={t("shared.window.maximize")}>
      {maximized ? <FilterNoneRoundedIcon sx={{ fontSize: 14 }} /> : <CropSquareRoundedIcon fontSize="small" />}
    </IconButton>
  );
  const cls = (
    <IconButton
      key="close"
      size="small"
      onClick={() => void close()}
      aria-label={t("shared.actions.close")}
      sx={{ "&:hover": { bgcolor: "#e81123", color: "#fff" } }}
    >
      <CloseRoundedIcon fontSize="small" />
    </IconButton>
  );
  return <Box sx={{ display: "flex", gap: 0.5 }}>{macos ? [cls, min, max] : [min, max, cls]}</Box>;
}
