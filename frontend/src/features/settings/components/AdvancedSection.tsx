// The advanced section: backup and lightweight-mode dialogs, the runtime configuration, the three
// folders, the update check, developer tools, exit, the diagnostic report and the version.
import { useEffect, useState } from "react";
import { IconButton, Tooltip, Typography } from "@mui/material";
import ContentCopyRoundedIcon from "@mui/icons-material/ContentCopyRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { appVersion } from "@/features/settings/api/update-check";
import { useSettingsDialogs } from "@/features/settings/api/settings-dialogs";
import { useUpdateCheck } from "@/features/settings/hooks/use-update-check";
import { RuntimeConfigRow } from "@/features/settings/components/RuntimeConfigRow";
import { SettingsRow, SettingsSection, TooltipIcon } from "@/features/settings/components/SettingsSection";

export function AdvancedSection({ onError }: { onError: (e: unknown) => void }) {
  const { t } = useTranslation();
  const dialogs = useSettingsDialogs();
  const { checkUpdate } = useUpdateCheck(false);
  const [version, setVersion] = useState("");
  const A = "settings.components.zelto.advanced.";

  useEffect(() => {
    appVersion().then((v) => setVersion(`v${v}`), (e) => console.warn("[settings] reading the version failed:", e));
  }, []);

  const check = async () => {
    try {
      const { data } = await checkUpdate();
      if (data) dialogs.openUpdate(data);
      else showNotice.success(`${A}notifications.latestVersion`);
    } catch (e) {
      console.error("[settings] the update check failed:", e);
      showNotice.warning(e);
    }
  };
  const copy = (run: () => Promise<unknown>, notice: string) =>
    run().then(() => showNotice.success(notice, 1000), onError);

  return (
    <SettingsSection title={t(`${A}title`)}>
      <SettingsRow label={t(`${A}fields.backupSetting`)} extra={<TooltipIcon title={t(`${A}tooltips.backupInfo`)} />} onClick={() => dialogs.openBackup()} />
      <RuntimeConfigRow label={t(`${A}fields.runtimeConfig`)} />
      <SettingsRow label={t(`${A}fields.openConfDir`)} extra={<TooltipIcon title={t(`${A}tooltips.openConfDir`)} />} onClick={() => cmds.openAppDir()} />
      <SettingsRow label={t(`${A}fields.openCoreDir`)} onClick={() => cmds.openCoreDir()} />
      <SettingsRow label={t(`${A}fields.openLogsDir`)} onClick={() => cmds.openLogsDir()} />
      <SettingsRow label={t(`${A}fields.checkUpdates`)} onClick={check} />
      <SettingsRow
        label={t(`${A}fields.openDevTools`)}
        onClick={() => runMutation(() => cmds.openDevtools(), { id: "open-devtools", errorNotice: false }).catch(() => undefined)}
      />
      <SettingsRow label={t(`${A}fields.liteModeSettings`)} extra={<TooltipIcon title={t(`${A}tooltips.liteMode`)} />} onClick={() => dialogs.openLightweight()} />
      <SettingsRow
        label={t(`${A}fields.exit`)}
        onClick={() => runMutation(() => cmds.exitApp(), { id: "exit-app", errorNotice: false }).catch(() => undefined)}
      />
      <SettingsRow
        label={t(`${A}fields.exportDiagnostics`)}
        extra={
          <TooltipIcon
            title={t(`${A}fields.exportDiagnostics`)}
            icon={<ContentCopyRoundedIcon fontSize="inherit" />}
            onClick={() =>
              void copy(() => runMutation(() => cmds.exportDiagnosticInfo(), { id: "export-diagnostic-info" }), "shared.feedback.notifications.common.copySuccess")
            }
          />
        }
      />
      <SettingsRow
        label={t(`${A}fields.zeltoVersion`)}
        extra={
          <Tooltip title={t(`${A}actions.copyVersion`)}>
            <IconButton size="small" onClick={() => void copy(() => cmds.writeClipboardText(version), `${A}notifications.versionCopied`)}>
              <ContentCopyRoundedIcon fontSize="inherit" />
            </IconButton>
          </Tooltip>
        }
      >
        <Typography sx={{ fontSize: 14, color: "text.secondary" }}>{version}</Typography>
      </SettingsRow>
    </SettingsSection>
  );
}
