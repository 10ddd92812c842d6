// The backup dialog: automatic backups (schedule, interval, on change), a backup made now locally or
// on WebDAV, the import of an archive, and the openers of the history and of the WebDAV account.
import { useState } from "react";
import {
  Box, Button, CircularProgress, InputAdornment, Stack, Switch, TextField, Typography, useMediaQuery,
} from "@mui/material";
import { useTranslation } from "react-i18next";

import { BaseDialog, BaseFieldset } from "@/components/base";
import * as cmds from "@/services/cmds";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { chooseOneFile } from "@/features/backup/api/file-dialogs";
import { committedInterval } from "@/features/backup/api/history";
import { storedWebdavAccount } from "@/features/backup/api/webdav-status";
import { failNotice } from "@/features/backup/api/fail-notice";
import { markWebdavStatus } from "@/features/backup/api/webdav-status-store";
import { HistoryDialog, type HistoryTab } from "@/features/backup/components/HistoryDialog";
import { WebdavDialog } from "@/features/backup/components/WebdavDialog";

const M = "settings.modals.backup.";

interface AutoValues {
  enable_auto_backup_schedule: boolean;
  auto_backup_interval_hours: number;
  auto_backup_on_change: boolean;
}

function Row({ label, helper, children }: { label: string; helper?: string; children: React.ReactNode }) {
  return (
    <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 2, py: 0.5 }}>
      <Box>
        <Typography sx={{ fontSize: 14 }}>{label}</Typography>
        {helper && <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{helper}</Typography>}
      </Box>
      {children}
    </Box>
  );
}

function AutoBackupBlock() {
  const { t } = useTranslation();
  const { zelto, patchZelto } = useZelto();
  const [pending, setPending] = useState<AutoValues | null>(null);
  const [edit, setEdit] = useState<string | null>(null);
  const stored: AutoValues = {
    enable_auto_backup_schedule: zelto?.enable_auto_backup_schedule === true,
    auto_backup_interval_hours: typeof zelto?.auto_backup_interval_hours === "number" ? zelto.auto_backup_interval_hours : 24,
    auto_backup_on_change: zelto?.auto_backup_on_change !== false,
  };
  const settled = pending !== null && (Object.keys(pending) as (keyof AutoValues)[]).every((k) => pending[k] === stored[k]);
  const shown = pending && !settled ? { ...stored, ...pending } : stored;
  const loaded = zelto !== undefined;

  const send = async (patch: Partial<AutoValues>) => {
    setPending({ ...shown, ...patch });
    try {
      await patchZelto(patch);
    } catch (e) {
      showNotice.error(e);
      setPending(null);
    }
  };
  const commit = () => {
    if (edit === null) return;
    const hours = committedInterval(edit, shown.auto_backup_interval_hours);
    setEdit(null);
    if (hours !== null) void send({ auto_backup_interval_hours: hours });
  };

  return (
    <BaseFieldset label={t(`${M}auto.title`)}>
      <Row label={t(`${M}auto.scheduleLabel`)} helper={t(`${M}auto.scheduleHelper`)}>
        <Switch
          inputProps={{ "aria-label": t(`${M}auto.scheduleLabel`) }}
          disabled={!loaded}
          checked={!!shown.enable_auto_backup_schedule}
          onChange={(_, v) => void send({ enable_auto_backup_schedule: v, auto_backup_interval_hours: shown.auto_backup_interval_hours })}
        />
      </Row>
      <Row label={t(`${M}auto.intervalLabel`)}>
        <TextField
          size="small"
          sx={{ width: 140 }}
          label={t(`${M}auto.intervalLabel`)}
          disabled={!loaded || !shown.enable_auto_backup_schedule}
          value={edit ?? String(shown.auto_backup_interval_hours)}
          onChange={(e) => setEdit(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
          }}
          slotProps={{
            htmlInput: { inputMode: "numeric", min: 1, max: 168, "aria-label": t(`${M}auto.intervalLabel`) },
            input: { endAdornment: <InputAdornment position="end">{t("shared.units.hours")}</InputAdornment> },
          }}
        />
      </Row>
      <Row label={t(`${M}auto.changeLabel`)} helper={t(`${M}auto.changeHelper`)}>
        <Switch
          inputProps={{ "aria-label": t(`${M}auto.changeLabel`) }}
          disabled={!loaded}
          checked={!!shown.auto_backup_on_change}
          onChange={(_, v) => void send({ auto_backup_on_change: v })}
        />
      </Row>
    </BaseFieldset>
  );
}

const spinner = (on: boolean) => (on ? <CircularProgress size={14} /> : undefined);

export function BackupDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const narrow = useMediaQuery("(max-width: 600px)");
  const { zelto } = useZelto();
  const [running, setRunning] = useState<"local" | "webdav" | null>(null);
  const [importing, setImporting] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [historyTab, setHistoryTab] = useState<HistoryTab>("local");
  const [historyPage, setHistoryPage] = useState(1);
  const [webdavOpen, setWebdavOpen] = useState(false);
  const [webdavBusy, setWebdavBusy] = useState(false);
  const account = storedWebdavAccount(zelto);

  const openHistory = (tab: HistoryTab) => {
    if (tab !== historyTab) setHistoryPage(1);
    setHistoryTab(tab);
    setHistoryOpen(true);
  };

  const backup = useLockFn(async (kind: "local" | "webdav") => {
    setRunning(kind);
    try {
      if (kind === "local") {
        await runMutation(() => cmds.createLocalBackup(), { id: "create-local-backup", successNotice: `${M}messages.localBackupCreated`, errorNotice: false });
      } else {
        await runMutation(() => cmds.createWebdavBackup(), { id: "create-webdav-backup", successNotice: `${M}messages.backupCreated`, errorNotice: false });
        await markWebdavStatus(account, "ready");
      }
    } catch (e) {
      if (kind === "local") {
        console.error("[backup] the local backup failed:", e);
        showNotice.error(`${M}messages.localBackupFailed`, e);
      } else {
        failNotice(`${M}messages.backupFailed`, e);
        await markWebdavStatus(account, "failed");
      }
    } finally {
      setRunning(null);
    }
  });

  const importBackup = async () => {
    const path = await chooseOneFile("Backup File", ["zip"]).catch(() => null);
    if (!path) return;
    setImporting(true);
    try {
      await runMutation(() => cmds.importLocalBackup(path), { id: "import-local-backup", successNotice: `${M}messages.localBackupImported`, errorNotice: false });
      openHistory("local");
    } catch (e) {
      console.error("[backup] the import failed:", e);
      failNotice(`${M}messages.localBackupImportFailed`, e);
    } finally {
      setImporting(false);
    }
  };

  const entry = (label: string, description: string, buttons: React.ReactNode, testId: string) => (
    <Box data-testid={testId} sx={{ py: 1 }}>
      <Typography sx={{ fontSize: 14, fontWeight: 600 }}>{label}</Typography>
      <Typography sx={{ fontSize: 12, color: "text.secondary", mb: 1 }}>{description}</Typography>
      <Stack direction="row" spacing={1} useFlexGap flexWrap="wrap">{buttons}</Stack>
    </Box>
  );

  return (
    <>
      <BaseDialog
        open={open}
        title={<span data-testid="backup-dialog">{t(`${M}title`)}</span>}
        disableOk
        cancelBtn={t("shared.actions.close")}
        onCancel={onClose}
        onClose={onClose}
        contentSx={{ width: narrow ? 360 : 520, maxWidth: "100%", boxSizing: "border-box" }}
      >
        <AutoBackupBlock />
        <BaseFieldset label={t(`${M}manual.title`)}>
          {entry(
            t(`${M}tabs.local`),
            t(`${M}manual.local`),
            <>
              <Button variant="contained" size="small" disabled={importing} startIcon={spinner(running === "local")} onClick={() => void backup("local")}>
                {t(`${M}actions.backup`)}
              </Button>
              <Button variant="outlined" size="small" disabled={running === "local" || importing} onClick={() => openHistory("local")}>
                {t(`${M}actions.viewHistory`)}
              </Button>
              <Button variant="outlined" size="small" disabled={running === "local"} startIcon={spinner(importing)} onClick={() => void importBackup()}>
                {t(`${M}actions.importBackup`)}
              </Button>
            </>,
            "backup-local",
          )}
          {entry(
            t(`${M}tabs.webdav`),
            t(`${M}manual.webdav`),
            <>
              <Button variant="contained" size="small" startIcon={spinner(running === "webdav" || webdavBusy)} onClick={() => void backup("webdav")}>
                {t(`${M}actions.backup`)}
              </Button>
              <Button variant="outlined" size="small" onClick={() => openHistory("webdav")}>
                {t(`${M}actions.viewHistory`)}
              </Button>
              <Button variant="outlined" size="small" onClick={() => setWebdavOpen(true)}>
                {t(`${M}manual.configureWebdav`)}
              </Button>
            </>,
            "backup-webdav",
          )}
        </BaseFieldset>
      </BaseDialog>
      <HistoryDialog
        open={historyOpen}
        tab={historyTab}
        page={historyPage}
        onTab={(tab) => {
          setHistoryTab(tab);
          setHistoryPage(1);
        }}
        onPage={setHistoryPage}
        onClose={() => setHistoryOpen(false)}
      />
      <WebdavDialog
        open={webdavOpen}
        onClose={() => setWebdavOpen(false)}
        onBusy={setWebdavBusy}
        onHistory={() => openHistory("webdav")}
      />
    </>
  );
}
