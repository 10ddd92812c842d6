// The controller's CORS dialog: private-network access and the allowed origins; the program's own
// origins are always added. Save patches the core configuration and restarts the core.
import { useState } from "react";
import { Box, Button, Divider, IconButton, Switch, TextField, Typography } from "@mui/material";
import DeleteRoundedIcon from "@mui/icons-material/DeleteRounded";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useClash } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { ALWAYS_INCLUDED_ORIGINS, corsFormFrom, corsPatch, type CorsForm } from "@/features/settings/api/cors";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";
import { SettingsRow } from "@/features/settings/components/SettingsSection";

export function ExternalCorsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { clash, mutateClash, patchClash } = useClash();
  const [form, setForm] = useState<CorsForm>({ allowPrivateNetwork: true, origins: [] });
  const [saving, setSaving] = useState(false);

  useFillOnOpen(open, clash, (c) => setForm(corsFormFrom(c)));

  const save = async () => {
    setSaving(true);
    try {
      await patchClash(corsPatch(form));
      await runMutation(() => cmds.restartCore(), { id: "restart-core", errorNotice: false });
      await mutateClash();
      onClose();
      showNotice.success("shared.feedback.notifications.common.saveSuccess");
    } catch (e) {
      showNotice.error("shared.feedback.notifications.common.saveFailed", { error: e });
    } finally {
      setSaving(false);
    }
  };
  const setOrigin = (i: number, v: string) => setForm((f) => ({ ...f, origins: f.origins.map((o, j) => (j === i ? v : o)) }));

  return (
    <SettingsDialog
      open={open}
      testId="cors-dialog"
      title={t("settings.sections.externalCors.title")}
      width={500}
      okBtn={saving ? t("shared.statuses.saving") : t("shared.actions.save")}
      cancelBtn={t("shared.actions.cancel")}
      loading={saving}
      onOk={() => void save()}
      onCancel={onClose}
    >
      <SettingsRow label={t("settings.sections.externalCors.fields.allowPrivateNetwork")}>
        <Switch checked={form.allowPrivateNetwork} onChange={(_e, v) => setForm((f) => ({ ...f, allowPrivateNetwork: v }))} />
      </SettingsRow>
      <Divider sx={{ my: 1 }} />
      <Typography sx={{ fontSize: 14, fontWeight: 500, mb: 1 }}>{t("settings.sections.externalCors.fields.allowedOrigins")}</Typography>
      {form.origins.map((o, i) => (
        <Box key={i} sx={{ display: "flex", gap: 1, mb: 1 }}>
          <TextField
            fullWidth
            size="small"
            value={o}
            placeholder={t("settings.sections.externalCors.placeholders.origin")}
            inputProps={{ "aria-label": `origin-${i}` }}
            onChange={(e) => setOrigin(i, e.target.value)}
          />
          <IconButton color="error" onClick={() => setForm((f) => ({ ...f, origins: f.origins.filter((_, j) => j !== i) }))}>
            <DeleteRoundedIcon fontSize="small" />
          </IconButton>
        </Box>
      ))}
      <Button variant="contained" color="success" size="small" onClick={() => setForm((f) => ({ ...f, origins: [...f.origins, ""] }))}>
        {t("settings.sections.externalCors.actions.add")}
      </Button>
      <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 1 }}>
        {t("settings.sections.externalCors.messages.alwaysIncluded", { urls: ALWAYS_INCLUDED_ORIGINS.join(", ") })}
      </Typography>
    </SettingsDialog>
  );
}
