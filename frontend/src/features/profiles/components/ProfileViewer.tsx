// The New / Edit Info form of a profile. `create` opens an empty form, `edit` one filled from an
// item. A remote profile whose create (or patch) fails is tried once more through the core's proxy;
// in edit mode the user's own proxy choices are then written back.
import { forwardRef, useImperativeHandle, useRef, useState } from "react";
import {
  Box, Button, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle, FormControlLabel, InputAdornment, MenuItem, Switch, TextField,
  Typography,
} from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { runMutation, useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import type { PrfItem, PrfOption } from "@/services/types";
import { FREQUENT_UPDATE_MINUTES, normaliseOption, warnsFrequentUpdate } from "@/features/profiles/api/profile-rules";

export interface ProfileViewerRef {
  create: () => void;
  edit: (item: PrfItem) => void;
}

const EMPTY: PrfItem = { type: "remote", name: "", desc: "", url: "", option: { with_proxy: false, self_proxy: false } };
const RESET_DELAY_MS = 500;

export async function saveProfileForm(
  mode: "create" | "edit",
  form: PrfItem,
  fileData: string | null,
  retryNotice: () => void,
): Promise<{ retried: boolean }> {
  if (!form.type) throw new Error("profiles.modals.profileForm.errors.typeRequired");
  if (form.type === "remote" && !form.url) throw new Error("profiles.modals.profileForm.errors.urlRequired");
  const option = normaliseOption(form.option);
  const item: PrfItem = { ...form, option, name: form.name || `${form.type} file` };
  const uid = item.uid;
  if (mode === "edit" && !uid) throw new Error("profiles.modals.profileForm.errors.uidMissing");
  const call = (it: PrfItem) =>
    mode === "create"
      ? runMutation(() => cmds.createProfile(it, fileData), { id: "create-profile", errorNotice: false })
      : runMutation(() => cmds.patchProfile(uid!, it), { id: "patch-profile", errorNotice: false });
  if (form.type !== "remote") {
    await call(item);
    return { retried: false };
  }
  try {
    await call(item);
    return { retried: false };
  } catch (e) {
    console.warn("[ProfileViewer] save failed, retrying through the core's proxy:", e);
    retryNotice();
    await call({ ...item, option: { ...option, with_proxy: false, self_proxy: true } });
    if (mode === "edit") {
      const mine = { with_proxy: option.with_proxy, self_proxy: option.self_proxy };
      await runMutation(() => cmds.patchProfile(uid!, { option: mine }), { id: "patch-profile", errorNotice: false });
    }
    return { retried: true };
  }
}

export const ProfileViewer = forwardRef<ProfileViewerRef, { current?: string | null; onChange: (editedCurrent: boolean) => void }>(function ProfileViewer(
  { current, onChange },
  ref,
) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<"create" | "edit">("create");
  const [form, setForm] = useState<PrfItem>(EMPTY);
  const [saving, setSaving] = useState(false);
  const [fileName, setFileName] = useState<string | null>(null);
  const fileData = useRef<string | null>(null);

  useImperativeHandle(ref, () => ({
    create: () => {
      setMode("create");
      setOpen(true);
    },
    edit: (item) => {
      setMode("edit");
      setForm({ ...item, option: { ...item.option } });
      setOpen(true);
    },
  }));

  const reset = () =>
    setTimeout(() => {
      setForm(EMPTY);
      setFileName(null);
    }, RESET_DELAY_MS);
  const close = () => {
    setOpen(false);
    fileData.current = null;
    reset();
  };
  const setField = (patch: Partial<PrfItem>) => setForm((f) => ({ ...f, ...patch }));
  const setOption = (patch: Partial<PrfOption>) => setForm((f) => ({ ...f, option: { ...f.option, ...patch } }));

  const save = useLockFn(async () => {
    setSaving(true);
    try {
      const { retried } = await saveProfileForm(mode, form, fileData.current, () =>
        showNotice.info("profiles.modals.profileForm.feedback.notifications.creationRetry"),
      );
      if (retried) showNotice.success("profiles.modals.profileForm.feedback.notifications.creationSuccess");
      const editedCurrent = mode === "edit" && !!form.uid && form.uid === current;
      close();
      setTimeout(() => onChange(editedCurrent), 0);
    } catch (e) {
      const text = e instanceof Error && e.message.startsWith("profiles.") ? t(e.message) : e;
      showNotice.error("profiles.modals.profileForm.errors.saveFailed", text);
    } finally {
      setSaving(false);
    }
  });

  const remote = form.type === "remote";
  const option = form.option ?? {};
  const chooseFile = async (file: File | undefined) => {
    if (!file) return;
    setFileName(t("shared.statuses.loading"));
    const text = await file.text();
    fileData.current = text;
    setFileName(file.name);
    setForm((f) => ({ ...f, name: f.name || file.name }));
  };

  return (
    <Dialog open={open} onClose={close}>
      <DialogTitle>{t(mode === "create" ? "profiles.modals.profileForm.title.create" : "profiles.modals.profileForm.title.edit")}</DialogTitle>
      <DialogContent sx={{ width: 375, display: "flex", flexDirection: "column", gap: 1.5, pt: "8px !important" }} data-testid="profile-form">
        <TextField select size="small" autoFocus label={t("profiles.modals.profileForm.fields.type")} value={form.type ?? ""} onChange={(e) => setField({ type: e.target.value })}>
          <MenuItem value="remote">{t("profiles.modals.profileForm.types.remote")}</MenuItem>
          <MenuItem value="local">{t("profiles.modals.profileForm.types.local")}</MenuItem>
        </TextField>
        <TextField size="small" label={t("shared.labels.name")} value={form.name ?? ""} onChange={(e) => setField({ name: e.target.value })} />
        <TextField size="small" label={t("profiles.modals.profileForm.fields.description")} value={form.desc ?? ""} onChange={(e) => setField({ desc: e.target.value })} />
        {!remote && mode === "create" && (
          <Button variant="outlined" component="label">
            {fileName ?? t("profiles.components.fileInput.chooseFile")}
            <input hidden type="file" accept=".yaml,.yml" onChange={(e) => void chooseFile(e.target.files?.[0])} />
          </Button>
        )}
        {remote && (
          <>
            <TextField size="small" multiline minRows={2} label={t("profiles.modals.profileForm.fields.subscriptionUrl")} value={form.url ?? ""}
              onChange={(e) => setField({ url: e.target.value })} />
            <TextField size="small" label={t("profiles.modals.profileForm.fields.userAgent")} placeholder="clash-zelto/v2.0.2" value={option.user_agent ?? ""}
              onChange={(e) => setOption({ user_agent: e.target.value })} />
            <TextField size="small" type="number" label={t("profiles.modals.profileForm.fields.httpTimeout")} placeholder="60" value={option.timeout_seconds ?? ""}
              onChange={(e) => setOption({ timeout_seconds: e.target.value as unknown as number })}
              InputProps={{ endAdornment: <InputAdornment position="end">{t("shared.units.seconds")}</InputAdornment> }} />
            <Box>
              <TextField fullWidth size="small" type="number" label={t("profiles.modals.profileForm.fields.updateInterval")} value={option.update_interval ?? ""}
                onChange={(e) => setOption({ update_interval: e.target.value as unknown as number })}
                InputProps={{ endAdornment: <InputAdornment position="end">{t("shared.units.minutes")}</InputAdornment> }} />
              {warnsFrequentUpdate(option.update_interval) && (
                <Typography data-testid="frequent-update" sx={{ color: "warning.main", fontSize: 12, mt: 0.5 }}>
                  {t("profiles.modals.profileForm.warnings.frequentUpdate", { minutes: FREQUENT_UPDATE_MINUTES })}
                </Typography>
              )}
            </Box>
            <FormControlLabel label={t("profiles.modals.profileForm.fields.useSystemProxy")}
              control={<Switch checked={!!option.with_proxy} onChange={(_, v) => setOption(v ? { with_proxy: true, self_proxy: false } : { with_proxy: false })} />} />
            <FormControlLabel label={t("profiles.modals.profileForm.fields.useClashProxy")}
              control={<Switch checked={!!option.self_proxy} onChange={(_, v) => setOption(v ? { self_proxy: true, with_proxy: false } : { self_proxy: false })} />} />
            <FormControlLabel label={t("profiles.modals.profileForm.fields.acceptInvalidCerts")}
              control={<Switch checked={!!option.danger_accept_invalid_certs} onChange={(_, v) => setOption({ danger_accept_invalid_certs: v })} />} />
            <FormControlLabel label={t("profiles.modals.profileForm.fields.allowAutoUpdate")}
              control={<Switch checked={option.allow_auto_update ?? true} onChange={(_, v) => setOption({ allow_auto_update: v })} />} />
          </>
        )}
      </DialogContent>
      <DialogActions>
        <Button variant="outlined" onClick={close}>{t("shared.actions.cancel")}</Button>
        <Button variant="contained" onClick={() => void save()} disabled={saving} startIcon={saving ? <CircularProgress size={14} /> : undefined}>
          {t("shared.actions.save")}
        </Button>
      </DialogActions>
    </Dialog>
  );
});
