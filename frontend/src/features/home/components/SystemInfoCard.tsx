// The home page's system card, a module of its own (loaded on demand, preloaded at start): the OS,
// auto launch, the running mode (in Sidecar mode a click installs the service and restarts the
// core), the last update check (a click checks again) and the version. With automatic checks on and
// no check ever made, it checks once 5 s after it first shows.
import { useEffect, useState } from "react";
import ComputerRoundedIcon from "@mui/icons-material/ComputerRounded";
import SettingsRoundedIcon from "@mui/icons-material/SettingsRounded";
import { Box, Chip, IconButton, Tooltip, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import * as cmds from "@/services/cmds";
import { dateLocales } from "@/services/i18n";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { appVersion, useSystemState, useUpdateCheck } from "@/features/settings";
import { osInfoText, runningModeKey } from "@/features/home/api/home-rules";
import { HomeCard } from "@/features/home/components/HomeCard";
import { InfoRows } from "@/features/home/components/ClashInfoCard";

export const FIRST_CHECK_DELAY_MS = 5000;
const LAST_CHECK = "last_check_update";

/** Installs the service, then restarts the core; a fallback to Sidecar is reported instead. */
export async function installServiceAndRestart(): Promise<void> {
  showNotice.info("settings.statuses.clashService.installing");
  let outcome;
  try {
    outcome = await runMutation(() => cmds.installService(), { id: "install-service", errorNotice: false });
  } catch (e) {
    showNotice.error(e);
    return;
  }
  if (!outcome.ok) return;
  if (outcome.value?.status === "sidecar") {
    showNotice.warning("settings.feedback.notifications.clashService.permissionFallback", { reason: outcome.value.reason ?? "" }, 0);
    return;
  }
  showNotice.success("settings.feedback.notifications.clashService.installSuccess");
  showNotice.info("settings.statuses.clash.restarting");
  try {
    await runMutation(() => cmds.restartCore(), { id: "restart-core", errorNotice: false });
    showNotice.success("settings.feedback.notifications.clash.restartSuccess");
  } catch (e) {
    showNotice.error(e);
  }
}

export default function SystemInfoCard() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const { zelto, patchZelto } = useZelto();
  const { runningMode, isAdminMode, isSidecarMode, mutateSystemState } = useSystemState();
  const { checkUpdate, lastCheckUpdate } = useUpdateCheck();
  const [os, setOs] = useState("");
  const [version, setVersion] = useState("");

  useEffect(() => {
    cmds.getSystemInfo().then(
      (info) => {
        const i = (info ?? {}) as { system_name?: unknown; system_version?: unknown };
        setOs(osInfoText(i.system_name, i.system_version));
      },
      (e) => console.warn("[home] reading the system information failed:", e),
    );
    appVersion().then(setVersion, (e) => console.warn("[home] reading the version failed:", e));
  }, []);

  const check = async () => {
    try {
      const { data } = await checkUpdate();
      if (data) {
        showNotice.info("shared.feedback.notifications.updateAvailable", { version: data.version }, 2000);
        navigate("/settings");
      } else showNotice.success("settings.components.zelto.advanced.notifications.latestVersion");
    } catch (e) {
      showNotice.warning(e);
    }
  };
  const checkRef = useState(() => ({ run: check }))[0];
  checkRef.run = check;

  // The first check ever, once the settings say automatic checks are on.
  const auto = zelto?.auto_check_update === true;
  useEffect(() => {
    if (!auto || localStorage.getItem(LAST_CHECK) !== null) return;
    localStorage.setItem(LAST_CHECK, String(Date.now()));
    const timer = setTimeout(() => void checkRef.run(), FIRST_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [auto, checkRef]);

  if (!zelto) return null;
  const launch = zelto.enable_auto_launch === true;
  const toggleLaunch = () =>
    void patchZelto({ enable_auto_launch: !launch }).catch((e) => console.warn("[home] switching auto launch failed:", e));
  const installAndRestart = async () => {
    await installServiceAndRestart();
    await mutateSystemState();
  };
  const f = "home.components.systemInfo.fields.";
  const action = (
    <Tooltip title={t("home.components.systemInfo.actions.settings")}>
      <IconButton size="small" onClick={() => navigate("/settings")}>
        <SettingsRoundedIcon />
      </IconButton>
    </Tooltip>
  );
  return (
    <HomeCard icon={<ComputerRoundedIcon />} title={t("home.components.systemInfo.title")} action={action} testId="card-systeminfo" colour="error">
      <InfoRows
        rows={[
          [t(`${f}osInfo`), os || "-", "os"],
          [
            t(`${f}autoLaunch`),
            <Chip
              key="launch"
              size="small"
              data-testid="auto-launch"
              onClick={toggleLaunch}
              color={launch ? "success" : "default"}
              variant={launch ? "filled" : "outlined"}
              label={t(launch ? "shared.statuses.enabled" : "shared.statuses.disabled")}
            />,
            "auto-launch",
          ],
          [
            t(`${f}runningMode`),
            <Typography
              key="mode"
              component="span"
              data-testid="running-mode"
              onClick={isSidecarMode ? () => void installAndRestart() : undefined}
              sx={{ fontSize: 14, textDecoration: isSidecarMode ? "underline" : "none", cursor: isSidecarMode ? "pointer" : "default" }}
            >
              {t(runningModeKey(runningMode, isAdminMode))}
            </Typography>,
            "running-mode",
          ],
          [
            t(`${f}lastCheckUpdate`),
            <Box key="last" component="span" data-testid="last-check" onClick={() => void check()} sx={{ cursor: "pointer", textDecoration: "underline dotted" }}>
              {lastCheckUpdate ? new Date(lastCheckUpdate).toLocaleString(dateLocales(i18n.language)) : "-"}
            </Box>,
            "last-check",
          ],
          [t(`${f}zeltoVersion`), version ? `v${version}` : "-", "version"],
        ]}
      />
    </HomeCard>
  );
}
