// The backup history: the local or WebDAV archives, newest first in pages of 8, each to export
// (local only), delete or restore. A WebDAV account that failed last time is not contacted again
// until the refresh button forces it, so an unreachable server does not hold the dialog up.
import { useCallback, useEffect, useState } from "react";
import {
  Box, Button, IconButton, List, ListItem, ListItemText, ListSubheader, Tab, Tabs, Tooltip, Typography,
} from "@mui/material";
import DeleteRoundedIcon from "@mui/icons-material/DeleteRounded";
import FileDownloadRoundedIcon from "@mui/icons-material/FileDownloadRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import RestoreRoundedIcon from "@mui/icons-material/RestoreRounded";
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import { useTranslation } from "react-i18next";

import { BaseDialog, BaseLoadingOverlay } from "@/components/base";
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { chooseSavePath } from "@/features/backup/api/file-dialogs";
import { historyEntries, historyPage, type BackupListItem, type HistoryEntry } from "@/features/backup/api/history";
import { hasWebdavAccount, storedWebdavAccount } from "@/features/backup/api/webdav-status";
import { markWebdavStatus, useWebdavStatus } from "@/features/backup/api/webdav-status-store";

dayjs.extend(relativeTime);

const M = "settings.modals.backup.";
export type HistoryTab = "local" | "webdav";

export interface HistoryDialogProps {
  open: boolean;
  tab: HistoryTab;
  page: number;
  onTab: (tab: HistoryTab) => void;
  onPage: (page: number) => void;
  onClose: () => void;
}

type Confirm = { action: "delete" | "restore"; filename: string } | null;

export function HistoryDialog({ open, tab, page, onTab, onPage, onClose }: HistoryDialogProps) {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const account = storedWebdavAccount(zelto);
  const status = useWebdavStatus(account);
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [listing, setListing] = useState(false);
  const [acting, setActing] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const busy = listing || acting || restarting;
  const webdavOff = tab === "webdav" && (!hasWebdavAccount(account) || status === "failed");
  const labels = { unknownPlatform: t(`${M}history.unknownPlatform`), unknownTime: t(`${M}history.unknownTime`) };

  const list = useCallback(
    async (force: boolean) => {
      const current = storedWebdavAccount(zelto);
      if (tab === "webdav") {
        if (!hasWebdavAccount(current)) return setEntries([]);
        if (!force && status === "failed") return setEntries([]);
      }
      setListing(true);
      try {
        const items = (tab === "local" ? await cmds.listLocalBackup() : await cmds.listWebdavBackup()) as BackupListItem[];
        if (tab === "webdav") await markWebdavStatus(current, "ready");
        setEntries(historyEntries(items, labels));
      } catch (e) {
        console.error("[backup] listing the backups failed:", e);
        if (tab === "webdav") await markWebdavStatus(current, "failed");
        showNotice.error(e);
        setEntries([]);
      } finally {
        setListing(false);
      }
    },
    // The labels follow the language, which `t` stands for.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tab, account.url, account.username, account.password, status, t],
  );

  // Listed on opening and on each change of tab, not on later changes of the status it wrote itself.
  useEffect(() => {
    if (open) void list(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, tab]);

  const shown = historyPage(entries, page);

  const exportEntry = async (filename: string) => {
    const destination = await chooseSavePath(filename).catch(() => null);
    if (!destination) return;
    try {
      await runMutation(() => cmds.exportLocalBackup(filename, destination), {
        id: "export-local-backup",
        successNotice: `${M}messages.localBackupExported`,
        errorNotice: false,
      });
    } catch (e) {
      console.error("[backup] the export failed:", e);
      showNotice.error(`${M}messages.localBackupExportFailed`, e);
    }
  };

  const runConfirmed = async () => {
    if (!confirm) return;
    const { action, filename } = confirm;
    setActing(true);
    try {
      if (action === "delete") {
        await runMutation(() => (tab === "local" ? cmds.deleteLocalBackup(filename) : cmds.deleteWebdavBackup(filename)), {
          id: tab === "local" ? "delete-local-backup" : "delete-webdav-backup",
          errorNotice: false,
        });
        setConfirm(null);
        setActing(false);
        await list(false);
        return;
      }
      await runMutation(() => (tab === "local" ? cmds.restoreLocalBackup(filename) : cmds.restoreWebdavBackup(filename)), {
        id: tab === "local" ? "restore-local-backup" : "restore-webdav-backup",
        errorNotice: false,
      });
      setConfirm(null);
      showNotice.success(`${M}messages.restoreSuccess`);
      setRestarting(true);
      // A restart that goes ahead never answers (the page loads itself again in the new run); an
      // answer means the program called it off and says why in its own notice.
      setTimeout(() => {
        runMutation(() => cmds.restartApp(), { id: "restart-app", errorNotice: false }).then(
          () => setRestarting(false),
          (e) => {
            setRestarting(false);
            showNotice.error(e);
          },
        );
      }, 1000);
    } catch (e) {
      console.error(`[backup] the ${action} failed:`, e);
      showNotice.error(e);
    } finally {
      setActing(false);
    }
  };

  let summary: string;
  if (webdavOff) summary = t(`${M}manual.webdav`);
  else if (entries.length === 0) summary = t(`${M}history.empty`);
  else {
    const newest = entries[0];
    summary = t(`${M}history.summary`, {
      count: entries.length,
      recent: newest.backup_time ? newest.backup_time.fromNow() : newest.display_time,
    });
  }

  const action = (title: string, icon: JSX.Element, onClick: () => void, disabled: boolean) => (
    <Tooltip title={title}>
      <span>
        <IconButton size="small" aria-label={title} disabled={disabled} onClick={onClick}>
          {icon}
        </IconButton>
      </span>
    </Tooltip>
  );

  return (
    <>
      <BaseDialog
        open={open}
        title={<span data-testid="backup-history">{t(`${M}history.title`)}</span>}
        disableOk
        cancelBtn={t("shared.actions.close")}
        onCancel={onClose}
        onClose={onClose}
        contentSx={{ width: 520, maxWidth: "100%", minHeight: 320, boxSizing: "border-box", position: "relative" }}
      >
        <BaseLoadingOverlay isLoading={busy} />
        <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}>
          <Tabs value={tab} onChange={(_, v: HistoryTab) => onTab(v)}>
            <Tab value="local" label={t(`${M}tabs.local`)} disabled={busy} />
            <Tab value="webdav" label={t(`${M}tabs.webdav`)} disabled={busy} />
          </Tabs>
          <IconButton aria-label={t("shared.actions.refresh")} disabled={busy} onClick={() => void list(true)} data-testid="history-refresh">
            <RefreshRoundedIcon />
          </IconButton>
        </Box>
        <Typography sx={{ fontSize: 13, color: "text.secondary", my: 1 }} data-testid="history-summary">
          {summary}
        </Typography>
        <List dense subheader={<ListSubheader disableSticky sx={{ px: 0, lineHeight: "28px" }}>{t(`${M}history.title`)}</ListSubheader>}>
          {shown.entries.length === 0 ? (
            <Typography sx={{ fontSize: 14, py: 2, textAlign: "center" }}>{t(`${M}history.empty`)}</Typography>
          ) : (
            shown.entries.map((entry) => (
              <ListItem
                key={entry.filename}
                data-testid="history-entry"
                disableGutters
                secondaryAction={
                  <Box sx={{ display: "flex" }}>
                    {tab === "local" &&
                      action(t(`${M}actions.export`), <FileDownloadRoundedIcon fontSize="small" />, () => void exportEntry(entry.filename), busy)}
                    {action(t(`${M}actions.deleteBackup`), <DeleteRoundedIcon fontSize="small" />, () => setConfirm({ action: "delete", filename: entry.filename }), busy)}
                    {action(t(`${M}actions.restoreBackup`), <RestoreRoundedIcon fontSize="small" />, () => setConfirm({ action: "restore", filename: entry.filename }), busy)}
                  </Box>
                }
                sx={{ pr: tab === "local" ? 15 : 10 }}
              >
                <ListItemText
                  primary={entry.filename}
                  secondary={`${entry.platform} · ${entry.display_time}`}
                  slotProps={{ primary: { sx: { wordBreak: "break-all", fontSize: 14 } } }}
                />
              </ListItem>
            ))
          )}
        </List>
        {shown.pages > 1 && (
          <Box sx={{ display: "flex", alignItems: "center", justifyContent: "flex-end", gap: 1 }}>
            <Typography sx={{ fontSize: 13 }} data-testid="history-pages">{`${shown.page} / ${shown.pages}`}</Typography>
            <Button size="small" disabled={busy || shown.page <= 1} onClick={() => onPage(shown.page - 1)}>
              {t("shared.actions.previous")}
            </Button>
            <Button size="small" disabled={busy || shown.page >= shown.pages} onClick={() => onPage(shown.page + 1)}>
              {t("shared.actions.next")}
            </Button>
          </Box>
        )}
      </BaseDialog>
      <BaseDialog
        open={confirm !== null}
        title={t(confirm?.action === "restore" ? `${M}actions.restoreBackup` : `${M}actions.deleteBackup`)}
        okBtn={t("shared.actions.confirm")}
        cancelBtn={t("shared.actions.cancel")}
        loading={acting}
        onOk={() => void runConfirmed()}
        onCancel={() => !acting && setConfirm(null)}
        onClose={() => !acting && setConfirm(null)}
        contentSx={{ width: confirm?.action === "restore" ? 420 : 320, maxWidth: "100%", boxSizing: "border-box" }}
      >
        <Typography sx={{ fontSize: 14 }}>{t(confirm?.action === "restore" ? `${M}messages.confirmRestore` : `${M}messages.confirmDelete`)}</Typography>
        <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 1, wordBreak: "break-all" }}>{confirm?.filename}</Typography>
      </BaseDialog>
    </>
  );
}
