// The update dialog: the offered version, its release notes (in Chinese only the notes as Markdown,
// otherwise a generic line), the download with its progress, and the restart once it is installed.
// Notes that announce a breaking change are not installed from here.
import { useMemo, useState } from "react";
import { Box, Button, LinearProgress, Typography, alpha, useMediaQuery, useTheme } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useUpdateState } from "@/services/window-context";
import { SettingsDialog, type UpdateInfo } from "@/features/settings";
import { NO_PROGRESS, nextProgress, progressPercent, type DownloadProgress } from "@/features/app-dialogs/api/download-progress";
import { ALERT_COLORS, ALERT_KINDS, hasBreakChange, renderReleaseNotes } from "@/features/app-dialogs/api/release-notes";

const U = "settings.modals.update.";
// The service's download page for the Windows client.
const DOWNLOAD_PAGE = "https://www.tolvanevpn.com/download-windows.html";

export const releasePageUrl = (version: string) => `${DOWNLOAD_PAGE}?from=tolvanevpn-windows&version=v${encodeURIComponent(version)}`;

const notesOf = (update: UpdateInfo | null) => (typeof update?.body === "string" ? update.body : typeof update?.notes === "string" ? update.notes : "");

export function UpdateDialog({ open, update, onClose }: { open: boolean; update: UpdateInfo | null; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const theme = useTheme();
  const dark = theme.palette.mode === "dark";
  const narrow = useMediaQuery("(max-width: 616px)");
  const [downloading, setDownloading] = useUpdateState();
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const notes = notesOf(update);
  const version = update?.version ?? "";
  const html = useMemo(
    () => (notes ? renderReleaseNotes(notes, (kind) => t(`${U}alerts.${kind}`)) : ""),
    [notes, t],
  );

  const install = async () => {
    if (!notes) return;
    if (hasBreakChange(notes)) {
      showNotice.error(`${U}messages.breakChangeError`);
      return;
    }
    if (downloading) return;
    setDownloading(true);
    let p = NO_PROGRESS;
    setProgress(p);
    try {
      const { ok, value } = await runMutation(
        () =>
          cmds.installUpdate(version, (message) => {
            p = nextProgress(p, message);
            setProgress(p);
          }),
        { id: "install-app-update", errorNotice: false },
      );
      if (ok && value === true) await runMutation(() => cmds.restartApp(), { id: "restart-app", errorNotice: false });
    } catch (e) {
      showNotice.error(e);
    } finally {
      setDownloading(false);
      setProgress(null);
    }
  };

  const cancel = async () => {
    if (downloading) {
      try {
        await runMutation(() => cmds.cancelUpdateDownload(), { id: "cancel-update-download", errorNotice: false });
      } catch (e) {
        showNotice.error(e);
      }
    }
    onClose();
  };

  const onNotesClick = (e: React.MouseEvent<HTMLDivElement>) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href") ?? "";
    if (href.startsWith("#")) {
      if (e.button !== 0) return;
      const target = e.currentTarget.querySelector(`[id="${CSS.escape(href.slice(1))}"], [name="${CSS.escape(href.slice(1))}"]`);
      target?.scrollIntoView({ behavior: "smooth", block: "start" });
      return;
    }
    if (e.button === 0 || e.button === 1) void cmds.openWebUrl(a.href).catch((err) => showNotice.error(err));
  };

  const percent = progress ? progressPercent(progress) : null;
  const alertSx = Object.fromEntries(
    ALERT_KINDS.map((kind) => [
      `& .markdown-alert-${kind}`,
      { borderLeft: `4px solid ${ALERT_COLORS[kind]}`, bgcolor: alpha(ALERT_COLORS[kind], dark ? 0.16 : 0.08) },
    ]),
  );

  return (
    <SettingsDialog
      open={open}
      testId="update-dialog"
      title={t(`${U}title`, { version })}
      width={narrow ? window.innerWidth - 56 : 560}
      onOk={() => void install()}
      onCancel={() => void cancel()}
      okBtn={t(`${U}actions.update`)}
      cancelBtn={t("shared.actions.cancel")}
      loading={downloading}
      titleActions={
        <Button size="small" variant="contained" onClick={() => void cmds.openWebUrl(releasePageUrl(version)).catch((e) => showNotice.error(e))}>
          {t(`${U}actions.goToRelease`)}
        </Button>
      }
    >
      <Box sx={{ height: "min(64vh, 680px)", overflowY: "auto" }}>
        {i18n.language === "zh" && notes ? (
          <Box
            data-testid="update-notes"
            onClick={onNotesClick}
            onAuxClick={onNotesClick}
            sx={{
              fontSize: 14,
              "& img": { maxWidth: "100%" },
              "& blockquote": { m: 0, my: 1, px: 1.5, py: 0.5, borderLeft: 4, borderColor: "divider" },
              "& .markdown-alert-title": { fontWeight: 600, m: 0, mb: 0.5 },
              ...alertSx,
            }}
            dangerouslySetInnerHTML={{ __html: html }}
          />
        ) : (
          <Typography data-testid="update-notes-generic">{t(`${U}messages.available`)}</Typography>
        )}
      </Box>
      {progress && (
        <LinearProgress
          data-testid="update-progress"
          variant={percent === null ? "indeterminate" : "determinate"}
          value={percent ?? undefined}
          sx={{ mt: 1 }}
        />
      )}
    </SettingsDialog>
  );
}
