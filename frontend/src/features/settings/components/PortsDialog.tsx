// The ports dialog: the mixed port and the SOCKS and HTTP listeners (redir and tproxy are sent
// disabled with their defaults). The form is checked whole before `save_proxy_ports`; a port the
// back end finds taken keeps the dialog open with the port named.
import { useState } from "react";
import { Box, Button, CircularProgress, Switch, TextField, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import * as cmds from "@/services/cmds";
import { useClashInfo, useEffectiveMixedPort } from "@/services/core-config";
import { runMutation } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import { useZelto } from "@/services/zelto";
import {
  SHOWN_LISTENERS, checkPortForm, portFieldValue, portFormFrom, randomPort, type ProxyPortSettings,
} from "@/features/settings/api/port-form";
import { useFillOnOpen } from "@/features/settings/hooks/use-fill-on-open";
import { SettingsDialog } from "@/features/settings/components/SettingsDialog";

export function PortsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { zelto } = useZelto();
  const { clashInfo } = useClashInfo();
  const effective = useEffectiveMixedPort();
  const [form, setForm] = useState<ProxyPortSettings>(() => portFormFrom(zelto, clashInfo));
  const [saving, setSaving] = useState(false);

  useFillOnOpen(open, zelto && clashInfo ? { zelto, clashInfo } : undefined, (s) => setForm(portFormFrom(s?.zelto ?? zelto, s?.clashInfo ?? clashInfo)));

  const save = async () => {
    const problem = checkPortForm(form);
    if (problem) {
      showNotice.error(problem);
      return;
    }
    setSaving(true);
    try {
      const { ok, value } = await runMutation(() => cmds.saveProxyPorts(form as unknown as Record<string, unknown>), {
        id: "save-proxy-ports",
        errorNotice: false,
        revalidate: [["getZeltoConfig"], ["getClashInfo"], ["getRuntimeConfig"], ["getClashConfig"]],
      });
      if (!ok) return;
      if (value?.status === "conflict") {
        showNotice.error("settings.modals.clashPort.messages.portInUse", { port: value.port });
        return;
      }
      onClose();
      showNotice.success("settings.modals.clashPort.messages.saved");
    } catch (e) {
      showNotice.error("settings.modals.clashPort.messages.saveFailed", { error: e });
    } finally {
      setSaving(false);
    }
  };

  const row = (label: string, port: number, enabled: boolean, onPort: (n: number) => void, onSwitch?: (on: boolean) => void, note?: string) => (
    <Box key={label} sx={{ display: "flex", alignItems: "center", gap: 1, py: 0.5 }} data-testid={`port-row-${label}`}>
      <Box sx={{ flex: 1 }}>
        <Typography sx={{ fontSize: 12 }}>{t(`settings.modals.clashPort.fields.${label}`)}</Typography>
        {note && <Typography sx={{ fontSize: 11, color: "warning.main" }}>{note}</Typography>}
      </Box>
      <TextField
        size="small"
        sx={{ width: 80 }}
        disabled={!enabled}
        value={String(port)}
        inputProps={{ "aria-label": `${label}-port` }}
        onChange={(e) => onPort(portFieldValue(e.target.value))}
      />
      <Button size="small" variant="outlined" disabled={!enabled} onClick={() => onPort(randomPort())}>
        {t("settings.modals.clashPort.actions.random")}
      </Button>
      <Switch size="small" checked={enabled} disabled={!onSwitch} onChange={(_e, v) => onSwitch?.(v)} inputProps={{ "aria-label": `${label}-enabled` }} />
    </Box>
  );

  return (
    <SettingsDialog
      open={open}
      testId="ports-dialog"
      title={t("settings.modals.clashPort.title")}
      width={400}
      okBtn={
        saving ? (
          <Box component="span" sx={{ display: "inline-flex", alignItems: "center", gap: 1 }}>
            <CircularProgress size={14} color="inherit" />
            {t("shared.statuses.saving")}
          </Box>
        ) : (
          t("shared.actions.save")
        )
      }
      cancelBtn={t("shared.actions.cancel")}
      loading={saving}
      onOk={() => void save()}
      onCancel={onClose}
    >
      {row(
        "mixed",
        form.mixedPort,
        true,
        (n) => setForm((f) => ({ ...f, mixedPort: n })),
        undefined,
        effective !== form.mixedPort ? t("settings.modals.clashPort.messages.runningPort", { port: effective }) : undefined,
      )}
      {SHOWN_LISTENERS.map((name) =>
        row(
          name,
          form[name].port,
          form[name].enabled,
          (n) => setForm((f) => ({ ...f, [name]: { ...f[name], port: n } })),
          (on) => setForm((f) => ({ ...f, [name]: { ...f[name], enabled: on } })),
        ),
      )}
    </SettingsDialog>
  );
}
