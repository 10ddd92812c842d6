// The home page's profile card: the current profile's source, update time, usage and expiry, with
// its update button; without a profile, the way to import one.
import { useState } from "react";
import CloudUploadRoundedIcon from "@mui/icons-material/CloudUploadRounded";
import DnsRoundedIcon from "@mui/icons-material/DnsRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import { Box, Button, IconButton, LinearProgress, Tooltip, Typography } from "@mui/material";
import dayjs from "dayjs";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import * as cmds from "@/services/cmds";
import { useAppRefreshers } from "@/services/app-data";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { formatBytes } from "@/utils/format";
import { useProfiles } from "@/features/profiles";
import { usagePercent } from "@/features/home/api/home-rules";
import { HomeCard } from "@/features/home/components/HomeCard";

const bytes = (n: number) => formatBytes(n).join(" ");

interface Extra {
  upload?: number;
  download?: number;
  total?: number;
  expire?: number;
}

export function ProfileInfoCard() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { current, mutateProfiles } = useProfiles();
  const { refreshAll } = useAppRefreshers();
  const [updating, setUpdating] = useState(false);

  const update = async () => {
    if (!current?.uid || updating) return;
    const uid = current.uid;
    setUpdating(true);
    try {
      await runMutation(() => cmds.updateProfile(uid, current.option), { id: `update-profile:${uid}`, errorNotice: false });
      await mutateProfiles();
      await refreshAll();
    } catch (e) {
      showNotice.error(e, 3000);
    } finally {
      setUpdating(false);
    }
  };

  const action = current ? (
    <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
      <Tooltip title={t("home.components.profileInfo.update")}>
        <IconButton size="small" onClick={() => void update()} data-testid="profile-update">
          <RefreshRoundedIcon />
        </IconButton>
      </Tooltip>
      <Button size="small" variant="outlined" onClick={() => navigate("/profile")}>
        {t("layout.components.navigation.tabs.profiles")}
      </Button>
    </Box>
  ) : undefined;

  let body;
  if (!current)
    body = (
      <Box onClick={() => navigate("/profile")} data-testid="profile-import" sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 1, py: 2, cursor: "pointer" }}>
        <CloudUploadRoundedIcon sx={{ fontSize: 56, color: "primary.main" }} />
        <Typography sx={{ fontWeight: 600, fontSize: 18 }}>
          {t("profiles.page.actions.import")} {t("profiles.page.title")}
        </Typography>
        <Typography sx={{ color: "text.secondary" }}>{t("profiles.components.card.labels.clickToImport")}</Typography>
      </Box>
    );
  else {
    const extra = current.extra as Extra | undefined;
    const used = (extra?.upload ?? 0) + (extra?.download ?? 0);
    const percent = extra ? usagePercent(used, extra.total) : 0;
    body = (
      <Box sx={{ display: "flex", flexDirection: "column", gap: 1 }} data-testid="profile-info">
        <Typography noWrap sx={{ fontWeight: 600, fontSize: 17 }}>
          {current.name}
        </Typography>
        {current.url && (
          <Typography noWrap sx={{ color: "text.secondary" }}>
            {t("shared.labels.from")}: {current.name}
          </Typography>
        )}
        {current.updated ? (
          <Box onClick={() => void update()} sx={{ display: "flex", alignItems: "center", gap: 0.5, cursor: "pointer", color: "text.secondary" }}>
            <RefreshRoundedIcon
              fontSize="small"
              data-testid="profile-spinner"
              sx={updating ? { animation: "profile-spin 1.5s linear infinite", "@keyframes profile-spin": { to: { transform: "rotate(360deg)" } } } : undefined}
            />
            <Typography>
              {t("shared.labels.updateTime")}: {dayjs(current.updated * 1000).format("YYYY-MM-DD HH:mm")}
            </Typography>
          </Box>
        ) : null}
        {extra && (
          <>
            <Typography sx={{ color: "text.secondary" }}>
              <DnsRoundedIcon fontSize="inherit" sx={{ verticalAlign: "middle", mr: 0.5 }} />
              {t("shared.labels.usedTotal")}: {bytes(used)} / {bytes(extra.total ?? 0)}
            </Typography>
            {Number(extra.expire) > 0 && (
              <Typography sx={{ color: "text.secondary" }}>
                {t("shared.labels.expireTime")}: {dayjs(Number(extra.expire) * 1000).format("YYYY-MM-DD")}
              </Typography>
            )}
            <Typography sx={{ fontSize: 13, textAlign: "right" }} data-testid="profile-percent">
              {percent}%
            </Typography>
            <LinearProgress variant="determinate" value={percent} sx={{ height: 6, borderRadius: 3 }} />
          </>
        )}
      </Box>
    );
  }
  return (
    <HomeCard icon={<DnsRoundedIcon />} title={t("home.components.profileInfo.title")} action={action} testId="card-profile">
      {body}
    </HomeCard>
  );
}
