// The WebDAV account: address, user name and password, saved through the back end (which keeps them
// encrypted); once saved, a backup and a check of the account. The account is checked silently
// whenever the dialog opens or the stored account changes, unless it failed last time.
import { useEffect, useRef, useState } from "react";
import { Box, Button, IconButton, InputAdornment, Stack, TextField, useMediaQuery } from "@mui/material";
import VisibilityOffRoundedIcon from "@mui/icons-material/VisibilityOffRounded";
import VisibilityRoundedIcon from "@mui/icons-material/VisibilityRounded";
import { useTranslation } from "react-i18next";

import { BaseDialog, BaseLoadingOverlay } from "@/components/base";
import * as cmds from "@/services/cmds";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import { hasWebdavAccount, storedWebdavAccount, webdavFormProblem, type WebdavAccount, type WebdavField } from "@/features/backup/api/webdav-status";
import { failNotice } from "@/features/backup/api/fail-notice";
import { markWebdavStatus, useWebdavStatus } from "@/features/backup/api/webdav-status-store";

const M = "settings.modals.backup.";
const noCorrection = { autoCorrect: "off", autoCapitalize: "off", spellCheck: false } as const;

export interface WebdavDialogProps {
  open: boolean;
  onClose: () => void;
  onBusy: (busy: boolean) => void;
  onHistory: () => void;
}

export function WebdavDialog({ open, onClose, onBusy, onHistory }: WebdavDialogProps) {
  const { t } = useTranslation();
  const narrow = useMediaQuery("(max-width: 600px)");
  const { zelto, mutateZelto } = useZelto();
  const stored: WebdavAccount = storedWebdavAccount(zelto);
  const status = useWebdavStatus(stored);
  const [form, setForm] = useState({ url: "", username: "", password: "" });
  const [showPassword, setShowPassword] = useState(false);
  const [busy, setBusyState] = useState(false);
  const fields = { url: useRef<HTMLInputElement>(null), username: useRef<HTMLInputElement>(null), password: useRef<HTMLInputElement>(null) };
  const setBusy = (b: boolean) => {
    setBusyState(b);
    onBusy(b);
  };

  useEffect(() => {
    if (open) setForm({ url: stored.url ?? "", username: stored.username ?? "", password: stored.password ?? "" });
  }, [open, stored.url, stored.username, stored.password]);

  const check = async (account: WebdavAccount, silent: boolean) => {
    try {
      await cmds.listWebdavBackup();
      await markWebdavStatus(account, "ready");
      if (!silent) showNotice.success(`${M}messages.webdavRefreshSuccess`);
    } catch (e) {
      await markWebdavStatus(account, "failed");
      failNotice(`${M}messages.webdavRefreshFailed`, e);
    }
  };

  // A save checks the account it wrote itself; the change of the stored account it causes does not
  // start a second check beside that one.
  const saving = useRef(false);
  useEffect(() => {
    if (!open || saving.current || !hasWebdavAccount(stored) || status === "failed") return;
    void check(stored, true);
    // Only an opening or a change of the stored account starts the silent check.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, stored.url, stored.username, stored.password]);

  const valid = () => {
    const problem = webdavFormProblem(form);
    if (!problem) return true;
    fields[problem.field as WebdavField].current?.focus();
    showNotice.error(problem.key);
    return false;
  };

  const save = async () => {
    if (!valid()) return;
    const account = { url: form.url.trim(), username: form.username.trim(), password: form.password };
    setBusy(true);
    saving.current = true;
    try {
      await runMutation(() => cmds.saveWebdavConfig(account.url, account.username, account.password), { id: "save-webdav-config", errorNotice: false });
      await mutateZelto((cur) => ({ ...cur, webdav_url: account.url, webdav_username: account.username, webdav_password: account.password }));
      await markWebdavStatus(account, "unknown");
      showNotice.success(`${M}messages.webdavConfigSaved`);
      await check(account, true);
    } catch (e) {
      failNotice(`${M}messages.webdavConfigSaveFailed`, e, 3000);
    } finally {
      saving.current = false;
      setBusy(false);
    }
  };

  const backup = async () => {
    if (!valid()) return;
    setBusy(true);
    try {
      await runMutation(() => cmds.createWebdavBackup(), { id: "create-webdav-backup", errorNotice: false });
      showNotice.success(`${M}messages.backupCreated`);
      await check(stored, true);
      onHistory();
      await markWebdavStatus(stored, "ready");
    } catch (e) {
      failNotice(`${M}messages.backupFailed`, e);
      await markWebdavStatus(stored, "failed");
    } finally {
      setBusy(false);
    }
  };

  const refresh = async () => {
    setBusy(true);
    try {
      await check(stored, false);
    } finally {
      setBusy(false);
    }
  };

  const changed =
    form.url !== (stored.url ?? "") || form.username !== (stored.username ?? "") || form.password !== (stored.password ?? "") ||
    !stored.url || !stored.username || !stored.password;
  const field = (name: WebdavField) => ({
    inputRef: fields[name],
    value: form[name],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setForm((f) => ({ ...f, [name]: e.target.value })),
  });

  return (
    <BaseDialog
      open={open}
      title={<span data-testid="webdav-dialog">{t(`${M}webdav.title`)}</span>}
      disableOk
      cancelBtn={t("shared.actions.close")}
      onCancel={onClose}
      onClose={onClose}
      contentSx={{ width: narrow ? 360 : 520, maxWidth: "100%", boxSizing: "border-box", position: "relative" }}
    >
      <BaseLoadingOverlay isLoading={busy} />
      <Box sx={{ display: "flex", gap: 1.5, alignItems: "stretch", pt: 1 }}>
        <Stack spacing={1.5} sx={{ flex: 1 }}>
          <TextField size="small" fullWidth label={t(`${M}fields.webdavUrl`)} {...field("url")} slotProps={{ htmlInput: noCorrection }} />
          <Stack direction="row" spacing={1.5}>
            <TextField size="small" label={t(`${M}fields.username`)} {...field("username")} slotProps={{ htmlInput: noCorrection }} />
            <TextField
              size="small"
              type={showPassword ? "text" : "password"}
              label={t("shared.labels.password")}
              {...field("password")}
              slotProps={{
                htmlInput: noCorrection,
                input: {
                  endAdornment: (
                    <InputAdornment position="end">
                      <IconButton size="small" edge="end" onClick={() => setShowPassword((s) => !s)} aria-label="toggle password visibility">
                        {showPassword ? <VisibilityOffRoundedIcon fontSize="small" /> : <VisibilityRoundedIcon fontSize="small" />}
                      </IconButton>
                    </InputAdornment>
                  ),
                },
              }}
            />
          </Stack>
        </Stack>
        {changed ? (
          <Button variant="contained" disabled={busy} onClick={() => void save()} sx={{ minWidth: 80 }}>
            {t("shared.actions.save")}
          </Button>
        ) : (
          <Stack spacing={1} sx={{ minWidth: 80 }}>
            <Button variant="contained" disabled={busy} onClick={() => void backup()} sx={{ flex: 1 }}>
              {t(`${M}actions.backup`)}
            </Button>
            <Button variant="outlined" disabled={busy} onClick={() => void refresh()} sx={{ flex: 1 }}>
              {t("shared.actions.refresh")}
            </Button>
          </Stack>
        )}
      </Box>
    </BaseDialog>
  );
}
